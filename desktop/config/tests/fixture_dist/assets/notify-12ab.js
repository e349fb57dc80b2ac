import { rows } from "./app-3f9a.js";
export const count = rows.length;
