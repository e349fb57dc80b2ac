// Checks against the workspace server: is it one, is the session still good, whose account is it.
import { rememberWorkspaceUrl, normalizeServerUrl, setPendingServerUrl, stripTrailingSlashes } from './address';
import { disconnect, getConnection } from './connection';
import {
  ACCOUNT_TIMEOUT_MS,
  HEALTH_TIMEOUT_MS,
  InsecureServerError,
  bearer,
  credentialedFetch,
  fetchWithTimeout,
} from './fetchWithTimeout';
import { isUuid, jsonOrEmpty, readErrorText } from './responseFields';

export async function validateServer(address: string): Promise<boolean> {
  const url = stripTrailingSlashes(address.trim());
  setPendingServerUrl(url);
  try {
    const response = await fetchWithTimeout(`${url}/v1/health`, { method: 'GET' }, HEALTH_TIMEOUT_MS);
    if (!response.ok) return false;
    const body = await jsonOrEmpty(response);
    if (body.ok !== true) return false;
    rememberWorkspaceUrl(url);
    return true;
  } catch {
    return false;
  }
}

export type ConnectionCheck = 'missing' | 'connected' | 'expired';

export async function checkConnection(): Promise<ConnectionCheck> {
  const connection = getConnection();
  if (!connection?.jwt || !connection.serverUrl) return 'missing';
  const url = stripTrailingSlashes(connection.serverUrl);
  let response: Response;
  try {
    response = await credentialedFetch(`${url}/v1/auth/me`, { headers: bearer(connection.jwt) }, ACCOUNT_TIMEOUT_MS);
  } catch (err) {
    // The token is not sent in the clear, so there is no usable connection.
    if (err instanceof InsecureServerError) return 'missing';
    // Offline starts keep the user signed in.
    return 'connected';
  }
  if (response.ok) return 'connected';
  if (response.status === 401 || response.status === 403) {
    disconnect();
    return 'expired';
  }
  return 'connected';
}

export async function fetchAuthenticatedAccount(address: string, token: string): Promise<{ id: string; email: string }> {
  const url = normalizeServerUrl(address);
  const response = await credentialedFetch(`${url}/v1/auth/me`, { headers: bearer(token) }, ACCOUNT_TIMEOUT_MS);
  if (!response.ok) throw new Error(await readErrorText(response, 'Invalid or expired token'));
  const body = await jsonOrEmpty(response);
  const account = (body.account ?? null) as { id?: unknown; email?: unknown } | null;
  if (!account || !isUuid(account.id) || typeof account.email !== 'string') {
    throw new Error('Server did not return a valid account');
  }
  return { id: account.id as string, email: account.email };
}
