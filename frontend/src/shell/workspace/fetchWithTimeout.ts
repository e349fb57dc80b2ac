// Requests to the workspace server: each with a time-out, and those that carry a password or the
// token only to a server that keeps them private.
import { credentialsAllowed } from './address';

export const TIMEOUT_TEXT = 'Request timed out. Check your connection and try again.';

export const INSECURE_SERVER_TEXT =
  'This workspace server address uses plain http, so your sign-in would travel unencrypted. Use its https address instead.';

export const DEFAULT_TIMEOUT_MS = 20_000;
export const ACCOUNT_TIMEOUT_MS = 10_000;
export const HEALTH_TIMEOUT_MS = 8_000;

export class InsecureServerError extends Error {
  constructor() {
    super(INSECURE_SERVER_TEXT);
    this.name = 'InsecureServerError';
  }
}

export async function fetchWithTimeout(address: string, init: RequestInit = {}, ms = DEFAULT_TIMEOUT_MS): Promise<Response> {
  const own = init.signal ?? null;
  const abort = own ? null : new AbortController();
  const timer = abort ? setTimeout(() => abort.abort(), ms) : undefined;
  try {
    return await fetch(address, { ...init, signal: own ?? abort!.signal });
  } catch (err) {
    if (err instanceof Error && err.name === 'AbortError') throw new Error(TIMEOUT_TEXT);
    if ((own ?? abort!.signal).aborted) throw new Error(TIMEOUT_TEXT);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

// Every request that carries a password or the token.
export function credentialedFetch(address: string, init: RequestInit, ms?: number): Promise<Response> {
  if (!credentialsAllowed(address)) return Promise.reject(new InsecureServerError());
  return fetchWithTimeout(address, init, ms);
}

export function bearer(token: string, extra: Record<string, string> = {}): Record<string, string> {
  return { ...extra, Authorization: `Bearer ${token}` };
}
