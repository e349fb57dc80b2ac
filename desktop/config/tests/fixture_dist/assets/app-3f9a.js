// A script module with enough repetition to compress well, and a byte beyond ASCII: é.
export const rows = ["alpha", "beta", "gamma", "alpha", "beta", "gamma", "alpha", "beta", "gamma"];
export function lazy() { return import("./notify-12ab.js"); }
