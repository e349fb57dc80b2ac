// Registering this desktop with the workspace server, and its heartbeat.
import { shellCall } from '../bridge';
import { invoke } from '../commandWrappers';
import { BUILD_PLATFORM } from '../platform';
import { companyVocabStatus, postUserVocabSummary, type CompanyVocabStatus } from '../localBackend';
import { readStored, writeStored } from '../storage';
import { stripTrailingSlashes } from './address';
import { ACCOUNT_TIMEOUT_MS, bearer, credentialedFetch } from './fetchWithTimeout';
import { KEYS } from './keys';

// The machine the program runs on, not the browser that shows the page: a window served through the
// bridge may be open in any browser.
const CLIENT_PLATFORM = BUILD_PLATFORM;

function fallbackDeviceId(): string {
  const stored = readStored(KEYS.deviceId);
  if (stored) return stored;
  try {
    const made = crypto.randomUUID();
    localStorage.setItem(KEYS.deviceId, made);
    return made;
  } catch {
    return 'unknown-device';
  }
}

export type ClientPayload = Record<string, string | number>;

export async function clientPayload(): Promise<ClientPayload> {
  const platform = CLIENT_PLATFORM;
  let deviceId: string;
  let version: string;
  try {
    const id = await invoke<unknown>('get_device_id', {});
    const appVersion = await shellCall('app:version');
    if (typeof id !== 'string' || id === '' || typeof appVersion !== 'string' || appVersion === '') {
      throw new Error('no device id or version');
    }
    deviceId = id;
    version = appVersion;
  } catch (err) {
    console.warn('[enterprise] clientPayload fallback', err);
    return { device_id: fallbackDeviceId(), platform, app_version: 'unknown' };
  }
  writeStored(KEYS.deviceId, deviceId);
  const payload: ClientPayload = { device_id: deviceId, platform, app_version: version };
  try {
    const hostname = await invoke<unknown>('get_hostname', {});
    if (typeof hostname === 'string') payload.hostname = hostname;
  } catch {
    // left out
  }
  addBucketFields(payload, await companyVocabStatus());
  return payload;
}

export function addBucketFields(payload: ClientPayload, status: CompanyVocabStatus | null): void {
  const bucket = status?.bucket;
  if (!bucket || typeof bucket !== 'object') return;
  if (typeof bucket.version === 'string' || typeof bucket.version === 'number') payload.company_bucket_version = bucket.version;
  const synced = bucket.last_synced_at;
  if (typeof synced === 'number' && Number.isFinite(synced) && synced > 0) {
    payload.company_vocab_synced_at = new Date(synced).toISOString();
  }
  if (typeof bucket.term_count === 'number') payload.personal_vocab_count = bucket.term_count;
  if (typeof bucket.alias_count === 'number') payload.personal_alias_count = bucket.alias_count;
}

async function postClient(address: string, token: string, path: string, failure: string): Promise<void> {
  const url = stripTrailingSlashes(address);
  const response = await credentialedFetch(
    `${url}${path}`,
    { method: 'POST', headers: bearer(token, { 'Content-Type': 'application/json' }), body: JSON.stringify(await clientPayload()) },
    ACCOUNT_TIMEOUT_MS,
  );
  if (response.status >= 200 && response.status <= 299) return;
  let body = '';
  try {
    body = (await response.text()).trim();
  } catch {
    // no body to add
  }
  throw new Error(body === '' ? `${failure} (${response.status})` : `${failure} (${response.status}): ${body}`);
}

export const registerClient = (address: string, token: string) =>
  postClient(address, token, '/v1/clients/register', 'Failed to register desktop client');

export const sendHeartbeat = (address: string, token: string) =>
  postClient(address, token, '/v1/clients/heartbeat', 'Failed to send desktop heartbeat');

export async function ensureDesktopRegistered(address: string | undefined, token: string | undefined): Promise<boolean> {
  if (!address || address.trim() === '' || !token || token.trim() === '') return false;
  try {
    await registerClient(address, token);
    console.info('[enterprise] desktop registered with server');
    return true;
  } catch (err) {
    console.warn('[enterprise] register failed, trying heartbeat', err);
  }
  try {
    await sendHeartbeat(address, token);
    console.info('[enterprise] desktop heartbeat sent');
    return true;
  } catch (err) {
    console.error('[enterprise] heartbeat failed', err);
    return false;
  }
}

export async function uploadUserVocabSummary(force = false): Promise<void> {
  const payload = await clientPayload();
  await postUserVocabSummary(String(payload.device_id), force);
}
