// The main window's own requests to the local backend service, at the address and with the
// shared secret the core hands out. Every request fails quietly: no endpoint, no connection or
// a bad status all give null, and callers carry on.
import { getBackendEndpoint } from './commandWrappers';

export interface LocalFetchOptions {
  // Logs a failed request with this line (the workspace client's requests do).
  failureLog?: string;
}

export async function localBackendFetch(
  path: string,
  init: RequestInit = {},
  options: LocalFetchOptions = {},
): Promise<Response | null> {
  try {
    const endpoint = await getBackendEndpoint();
    if (!endpoint || !endpoint.url || !endpoint.secret) return null;
    const headers = new Headers(init.headers);
    headers.set('Authorization', `Bearer ${endpoint.secret}`);
    if (init.body !== undefined && init.body !== null && !headers.has('Content-Type')) {
      headers.set('Content-Type', 'application/json');
    }
    return await fetch(`${endpoint.url}${path}`, { ...init, headers });
  } catch (err) {
    if (options.failureLog) console.warn(options.failureLog, err);
    return null;
  }
}

async function parsedBody(response: Response | null): Promise<unknown> {
  if (!response) return null;
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// A read whose body counts only on a success status.
async function readOnSuccess(path: string, options?: LocalFetchOptions): Promise<unknown> {
  const response = await localBackendFetch(path, { method: 'GET' }, options);
  if (!response || !response.ok) return null;
  return parsedBody(response);
}

// A request whose body counts whatever the status: the caller reads the failure from it.
async function postForBody(path: string, body: unknown): Promise<unknown> {
  return parsedBody(await localBackendFetch(path, { method: 'POST', body: JSON.stringify(body) }));
}

export interface MigrationStatus {
  status?: 'running' | 'completed' | 'failed' | 'partial' | string;
  signed_in?: boolean;
  uploaded_credentials_count?: number;
  uploaded_history_count?: number;
  uploaded_vocab_count?: number;
  uploaded_alias_count?: number;
  uploaded_email_count?: number;
  [key: string]: unknown;
}

export function getMigrationStatus(): Promise<MigrationStatus | null> {
  return readOnSuccess('/v1/server-migration/status') as Promise<MigrationStatus | null>;
}

export function runMigration(): Promise<MigrationStatus | null> {
  return postForBody('/v1/server-migration/run', {}) as Promise<MigrationStatus | null>;
}

export function syncServerSettings(): Promise<Record<string, unknown> | null> {
  return postForBody('/v1/server-settings/sync', {}) as Promise<Record<string, unknown> | null>;
}

export function syncCredentialVault(): Promise<Record<string, unknown> | null> {
  return postForBody('/v1/runtime/credentials/sync', {}) as Promise<Record<string, unknown> | null>;
}

// --- company vocabulary (used by the workspace client) -----------------------------------------

export const WORKSPACE_FETCH_FAILED = '[enterprise] local backend fetch failed';

export interface CompanyVocabStatus {
  bucket?: { version?: unknown; last_synced_at?: unknown; term_count?: unknown; alias_count?: unknown } | null;
  [key: string]: unknown;
}

export function companyVocabStatus(): Promise<CompanyVocabStatus | null> {
  return readOnSuccess('/v1/company-vocab/status', { failureLog: WORKSPACE_FETCH_FAILED }) as Promise<CompanyVocabStatus | null>;
}

export async function syncCompanyVocab(force = false): Promise<void> {
  const response = await localBackendFetch(
    '/v1/company-vocab/sync',
    { method: 'POST', body: JSON.stringify({ force }) },
    { failureLog: WORKSPACE_FETCH_FAILED },
  );
  if (!response || !response.ok) return;
  const body = (await parsedBody(response)) as { changed?: unknown; bucket?: unknown } | null;
  if (body?.changed === true) console.info('[enterprise] company vocabulary synced', body.bucket);
}

export async function postUserVocabSummary(deviceId: string, force = false): Promise<void> {
  const response = await localBackendFetch(
    '/v1/company-vocab/upload-user-summary',
    { method: 'POST', body: JSON.stringify({ device_id: deviceId, force }) },
    { failureLog: WORKSPACE_FETCH_FAILED },
  );
  if (!response || !response.ok) return;
  const body = (await parsedBody(response)) as { ok?: unknown } | null;
  if (body?.ok === true) console.info('[enterprise] uploaded vocab summary', body);
}
