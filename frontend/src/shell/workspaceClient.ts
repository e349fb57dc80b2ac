// The main window's connection to its workspace server: which server, signing in, the stored
// connection record, workspace selection through the core, and registering this desktop.
// The token itself is kept by the core; this page holds it in memory only.
import { isShellRuntime, shellCall } from './bridge';
import { invoke } from './commandWrappers';
import {
  companyVocabStatus,
  postUserVocabSummary,
  syncCompanyVocab,
  syncCredentialVault,
  type CompanyVocabStatus,
} from './localBackend';
import { DEFAULT_CLOUD_SERVER_URL } from './settings';
import { readStored, readStoredJson, removeStored, writeStored } from './storage';

export { companyVocabStatus, syncCompanyVocab };

export type AuthSource = 'email' | 'lark';
export type AuthMode = 'personal' | 'workspace';

export interface WorkspaceConnection {
  serverUrl: string;
  jwt?: string;
  accountId: string;
  email: string;
  orgName?: string;
  larkName?: string;
  larkAvatarUrl?: string;
  authSource: AuthSource;
  activeOrgId?: string;
}

export const KEYS = {
  connection: 'hesk:enterprise',
  deviceId: 'hesk:enterprise-device-id',
  recentUrls: 'hesk:enterprise-recent-urls',
  pendingUrl: 'hesk:enterprise-pending-url',
  serverUrlMode: 'hesk:server-url-mode',
  serverUrlOverride: 'hesk:server-url-override',
  authMode: 'hesk:onboarding-auth-mode',
} as const;

export const CONNECTION_CHANGED_EVENT = 'tolvane-enterprise-connection-changed';

export const TIMEOUT_TEXT = 'Request timed out. Check your connection and try again.';
export const MISSING_TOKEN_TEXT = 'The workspace server did not return a sign-in token. Try again, or contact your administrator.';
export const INSECURE_SERVER_TEXT =
  'This workspace server address uses plain http, so your sign-in would travel unencrypted. Use its https address instead.';

const DEFAULT_TIMEOUT_MS = 20_000;
const ACCOUNT_TIMEOUT_MS = 10_000;
const HEALTH_TIMEOUT_MS = 8_000;
const RECENT_URLS_KEPT = 5;

// --- the token, in memory only ---------------------------------------------------------------

let heldToken: string | null = null;

export function heldWorkspaceToken(): string | null {
  return heldToken;
}

function holdToken(token: string | null): void {
  heldToken = token && token !== '' ? token : null;
}

export async function loadWorkspaceToken(): Promise<void> {
  holdToken(null);
  if (!isShellRuntime()) return;
  try {
    const status = (await invoke<{ token?: unknown } | null>('get_enterprise_status', {})) ?? null;
    if (typeof status?.token === 'string') holdToken(status.token);
  } catch {
    // no token: the workspace check asks for a sign-in
  }
}

// --- helpers ----------------------------------------------------------------------------------

export function stripTrailingSlashes(address: string): string {
  return address.replace(/\/+$/, '');
}

export function normalizeServerUrl(address: string): string {
  const trimmed = stripTrailingSlashes(address.trim());
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return trimmed;
  }
  // Only web addresses have an origin to fall back to; anything else stays as typed.
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return trimmed;
  const path = url.pathname;
  if (path === '' || path === '/' || path.startsWith('/admin') || path.startsWith('/v1')) return url.origin;
  return trimmed;
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
}

// A password or token goes only over https, or over http to this computer itself.
export function credentialsAllowed(address: string): boolean {
  try {
    const url = new URL(address);
    if (url.protocol === 'https:') return true;
    return url.protocol === 'http:' && isLoopbackHost(url.hostname);
  } catch {
    return false;
  }
}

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
function credentialedFetch(address: string, init: RequestInit, ms?: number): Promise<Response> {
  if (!credentialsAllowed(address)) return Promise.reject(new InsecureServerError());
  return fetchWithTimeout(address, init, ms);
}

function bearer(token: string, extra: Record<string, string> = {}): Record<string, string> {
  return { ...extra, Authorization: `Bearer ${token}` };
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function nonBlank(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

async function jsonOrEmpty(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = await response.json();
    return body !== null && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export async function readErrorText(response: Response, fallback: string): Promise<string> {
  let body: string;
  try {
    body = await response.text();
  } catch {
    return fallback;
  }
  if (body.trim() === '') return fallback;
  try {
    const parsed = JSON.parse(body) as unknown;
    if (parsed !== null && typeof parsed === 'object') {
      const fields = parsed as { error?: unknown; message?: unknown };
      const found = nonBlank(fields.error) ?? nonBlank(fields.message);
      if (found) return found;
    }
  } catch {
    // not JSON: the body itself
  }
  return body.trim();
}

export function isUuid(value: unknown): boolean {
  return typeof value === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i.test(value);
}

function dispatchConnectionChanged(): void {
  const target = globalThis as { dispatchEvent?: (event: Event) => boolean };
  try {
    target.dispatchEvent?.(new Event(CONNECTION_CHANGED_EVENT));
  } catch {
    // a listener's failure is not ours
  }
}

// --- server address ---------------------------------------------------------------------------

export function getServerUrlMode(): 'custom' | 'default' {
  return readStored(KEYS.serverUrlMode) === 'custom' ? 'custom' : 'default';
}

export function getServerUrlOverride(): string {
  return (readStored(KEYS.serverUrlOverride) ?? '').trim();
}

export function getActiveServerUrl(): string {
  const override = getServerUrlOverride();
  if (getServerUrlMode() === 'custom' && override !== '') return normalizeServerUrl(override);
  return DEFAULT_CLOUD_SERVER_URL;
}

export async function applyServerUrlConfig(mode: 'custom' | 'default', address?: string): Promise<string> {
  writeStored(KEYS.serverUrlMode, mode);
  if (address !== undefined) writeStored(KEYS.serverUrlOverride, normalizeServerUrl(address));
  const active = getActiveServerUrl();
  const connection = getConnection();
  if (connection && normalizeServerUrl(connection.serverUrl) !== active) {
    if (!credentialsAllowed(active)) {
      // The token would go to this server in the clear: the connection stays where it is.
      console.warn('[enterprise] not moving the connection to a plain-http server', active);
      return active;
    }
    saveConnection({ ...connection, serverUrl: active });
    if (heldToken) {
      await invoke('store_enterprise_auth', {
        token: heldToken,
        email: connection.email,
        serverUrl: active,
        orgName: connection.orgName ?? null,
      }).catch(() => {});
    }
  }
  return active;
}

export function deriveAuthMode(connection: WorkspaceConnection): AuthMode {
  const sameServer = normalizeServerUrl(connection.serverUrl) === normalizeServerUrl(getActiveServerUrl());
  return connection.authSource === 'email' && sameServer ? 'personal' : 'workspace';
}

export function saveAuthMode(mode: AuthMode): void {
  writeStored(KEYS.authMode, mode);
}

export function loadSavedAuthMode(): AuthMode | null {
  const mode = readStored(KEYS.authMode);
  return mode === 'personal' || mode === 'workspace' ? mode : null;
}

export function setPendingServerUrl(address: string): void {
  writeStored(KEYS.pendingUrl, address);
}

export function getPendingServerUrl(): string | null {
  return readStored(KEYS.pendingUrl);
}

export function getRecentWorkspaceUrls(): string[] {
  const list = readStoredJson(KEYS.recentUrls);
  if (!Array.isArray(list)) return [];
  return list.filter((u): u is string => typeof u === 'string' && u.trim() !== '').map(normalizeServerUrl);
}

export function rememberWorkspaceUrl(address: string): void {
  const url = normalizeServerUrl(address);
  if (url === '') return;
  const list = [url, ...getRecentWorkspaceUrls().filter((u) => u !== url)].slice(0, RECENT_URLS_KEPT);
  writeStored(KEYS.recentUrls, JSON.stringify(list));
}

export function forgetWorkspaceUrl(address: string): void {
  const url = normalizeServerUrl(address);
  writeStored(KEYS.recentUrls, JSON.stringify(getRecentWorkspaceUrls().filter((u) => u !== url)));
}

// --- the connection record ---------------------------------------------------------------------

function storedRecord(): Omit<WorkspaceConnection, 'jwt'> | null {
  const record = readStoredJson(KEYS.connection);
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return null;
  const r = record as Record<string, unknown>;
  if (typeof r.serverUrl !== 'string') return null;
  return {
    serverUrl: r.serverUrl,
    accountId: text(r.accountId) ?? '',
    email: text(r.email) ?? '',
    orgName: text(r.orgName),
    larkName: text(r.larkName),
    larkAvatarUrl: text(r.larkAvatarUrl),
    authSource: r.authSource === 'lark' ? 'lark' : 'email',
    activeOrgId: text(r.activeOrgId),
  };
}

export function isConnected(): boolean {
  return storedRecord() !== null;
}

export function getConnection(): WorkspaceConnection | null {
  const record = storedRecord();
  if (!record) return null;
  return heldToken ? { ...record, jwt: heldToken } : record;
}

export function saveConnection(connection: WorkspaceConnection): void {
  const { jwt: _token, ...record } = connection;
  void _token;
  writeStored(KEYS.connection, JSON.stringify(record));
  rememberWorkspaceUrl(connection.serverUrl);
  removeStored(KEYS.pendingUrl);
  dispatchConnectionChanged();
}

export function disconnect(): void {
  removeStored(KEYS.connection);
  holdToken(null);
  dispatchConnectionChanged();
}

export async function disconnectEnterprise(): Promise<void> {
  disconnect();
  await invoke('clear_enterprise_auth', {}).catch(() => {});
}

// --- server checks ------------------------------------------------------------------------------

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

export async function repairEnterpriseConnection(connection: WorkspaceConnection): Promise<WorkspaceConnection> {
  const url = normalizeServerUrl(connection.serverUrl);
  if (isUuid(connection.accountId) && url === connection.serverUrl) return connection;
  const account = await fetchAuthenticatedAccount(url, connection.jwt ?? '');
  const repaired: WorkspaceConnection = {
    ...connection,
    serverUrl: url,
    accountId: account.id,
    email: account.email !== '' ? account.email : connection.email,
  };
  saveConnection(repaired);
  return repaired;
}

interface EnterpriseStatus {
  connected?: unknown;
  token?: unknown;
  server_url?: unknown;
  email?: unknown;
  org_name?: unknown;
}

export async function restoreConnectionFromLocalBackend(): Promise<WorkspaceConnection | null> {
  if (!isShellRuntime()) return null;
  try {
    const status = ((await invoke<EnterpriseStatus | null>('get_enterprise_status', {})) ?? {}) as EnterpriseStatus;
    const token = nonBlank(status.token);
    const serverUrl = nonBlank(status.server_url);
    const email = nonBlank(status.email);
    if (status.connected !== true || !token || !serverUrl || !email) return null;

    const current = getConnection();
    if (current && current.jwt === token && current.serverUrl === serverUrl) {
      try {
        return await repairEnterpriseConnection(current);
      } catch {
        return current;
      }
    }
    holdToken(token);
    const stored = storedRecord();
    const built: WorkspaceConnection = {
      serverUrl: normalizeServerUrl(serverUrl),
      jwt: token,
      accountId: stored?.accountId || 'local-backend',
      email,
      orgName: text(status.org_name),
      larkName: stored?.larkName,
      larkAvatarUrl: stored?.larkAvatarUrl,
      authSource: stored?.authSource ?? 'email',
    };
    try {
      return await repairEnterpriseConnection(built);
    } catch {
      saveConnection(built);
      return built;
    }
  } catch (err) {
    console.warn('[enterprise] restore from local backend failed', err);
    return null;
  }
}

// --- sign-in -----------------------------------------------------------------------------------

interface OrgFields {
  name?: string;
  larkName?: string;
  larkAvatarUrl?: string;
}

// A failure status leaves the organisation unknown; a network failure fails the sign-in.
async function readOrg(url: string, token: string): Promise<OrgFields> {
  const response = await credentialedFetch(`${url}/v1/orgs/me`, { headers: bearer(token) }, ACCOUNT_TIMEOUT_MS);
  if (!response.ok) return {};
  const org = ((await jsonOrEmpty(response)).org ?? null) as Record<string, unknown> | null;
  if (!org || typeof org !== 'object') return {};
  return { name: nonBlank(org.name), larkName: nonBlank(org.lark_name), larkAvatarUrl: nonBlank(org.lark_avatar_url) };
}

export async function completeAuth(address: string, token: string): Promise<WorkspaceConnection> {
  const url = stripTrailingSlashes(address.trim());
  const response = await credentialedFetch(`${url}/v1/auth/me`, { headers: bearer(token) }, DEFAULT_TIMEOUT_MS);
  if (!response.ok) throw new Error('Invalid or expired token');
  const account = ((await jsonOrEmpty(response)).account ?? {}) as { id?: unknown; email?: unknown };
  const org = await readOrg(url, token);
  const connection: WorkspaceConnection = {
    serverUrl: url,
    jwt: token,
    accountId: text(account.id) ?? '',
    email: text(account.email) ?? '',
    orgName: org.name,
    larkName: org.larkName,
    larkAvatarUrl: org.larkAvatarUrl,
    authSource: org.larkName ? 'lark' : 'email',
  };
  await finishSignIn(connection, token);
  return connection;
}

export async function completeEmailAuth(
  address: string,
  email: string,
  password: string,
  signup: boolean,
): Promise<WorkspaceConnection> {
  const url = stripTrailingSlashes(address.trim());
  const response = await credentialedFetch(
    `${url}/v1/auth/desktop-email`,
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password, signup }) },
    DEFAULT_TIMEOUT_MS,
  );
  const body = await jsonOrEmpty(response);
  if (!response.ok) throw new Error(nonBlank(body.error) ?? 'Email sign-in failed');
  // Without a token every later request would go out unauthenticated: this is no sign-in.
  const token = nonBlank(body.token);
  if (!token) throw new Error(MISSING_TOKEN_TEXT);
  const account = (body.account ?? {}) as { id?: unknown; email?: unknown };
  const org = await readOrg(url, token);
  const connection: WorkspaceConnection = {
    serverUrl: url,
    jwt: token,
    accountId: text(account.id) ?? '',
    email: text(account.email) ?? email,
    orgName: org.name,
    authSource: 'email',
  };
  await finishSignIn(connection, token);
  return connection;
}

async function finishSignIn(connection: WorkspaceConnection, token: string): Promise<void> {
  holdToken(token);
  saveConnection(connection);
  saveAuthMode(deriveAuthMode(connection));
  await invoke('store_enterprise_auth', {
    token,
    email: connection.email,
    serverUrl: connection.serverUrl,
    orgName: connection.orgName ?? null,
  }).catch(() => {});
  try {
    await ensureDesktopRegistered(connection.serverUrl, token);
    await syncCompanyVocab(true);
    await uploadUserVocabSummary(true);
    const vault = await syncCredentialVault();
    if (vault?.failed === true) console.warn('[enterprise] credential vault sync partial failure', vault);
  } catch (err) {
    console.warn('[enterprise] desktop registration deferred until next heartbeat', err);
  }
}

// --- workspaces (through the core) ---------------------------------------------------------------

export interface WorkspaceList {
  orgs: { id: string; name: string }[];
  active_org_id?: string | null;
  personal_mode?: boolean;
}

export async function listWorkspaces(): Promise<WorkspaceList | null> {
  try {
    const list = await invoke<WorkspaceList>('list_workspaces', {});
    return { ...list, orgs: Array.isArray(list?.orgs) ? list.orgs : [] };
  } catch (err) {
    console.warn('[enterprise] listWorkspaces failed', err);
    return null;
  }
}

export async function activateWorkspace(orgId: string): Promise<boolean> {
  try {
    await invoke('activate_workspace', { orgId });
    const connection = getConnection();
    if (connection) {
      const list = await listWorkspaces();
      const name = list?.orgs.find((o) => o.id === orgId)?.name;
      saveConnection({ ...connection, activeOrgId: orgId, orgName: name ?? connection.orgName });
    }
    return true;
  } catch (err) {
    console.warn('[enterprise] activateWorkspace failed', err);
    return false;
  }
}

export async function deactivateWorkspace(): Promise<boolean> {
  try {
    await invoke('deactivate_workspace', {});
    const connection = getConnection();
    if (connection) {
      const { activeOrgId: _dropped, ...rest } = connection;
      void _dropped;
      saveConnection(rest);
    }
    return true;
  } catch (err) {
    console.warn('[enterprise] deactivateWorkspace failed', err);
    return false;
  }
}

export async function ensureActiveWorkspace(): Promise<boolean> {
  const list = await listWorkspaces();
  if (!list) return Boolean(getConnection()?.activeOrgId);
  if (list.active_org_id) {
    const connection = getConnection();
    if (connection && connection.activeOrgId !== list.active_org_id) {
      saveConnection({ ...connection, activeOrgId: list.active_org_id });
    }
    return true;
  }
  if (!list.personal_mode && list.orgs.length === 1) return activateWorkspace(list.orgs[0].id);
  return false;
}

// --- desktop client registration -------------------------------------------------------------------

function browserPlatform(): 'windows' | 'macos' {
  const agent = (globalThis as { navigator?: { userAgent?: string } }).navigator?.userAgent ?? '';
  return /win/i.test(agent) ? 'windows' : 'macos';
}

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
  const platform = browserPlatform();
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

// --- Lark export ---------------------------------------------------------------------------------

export interface LarkExportPayload {
  title: string;
  summary: string;
  action_items: { title: string; assignee: string | null }[];
  decisions: string[];
}

export type LarkExportResult =
  | { ok: true; url: string; inSharedFolder: boolean; warning: string | null }
  | { ok: false; code: string; message: string };

export async function exportMeetingToLark(payload: LarkExportPayload): Promise<LarkExportResult> {
  const connection = getConnection();
  if (!connection?.jwt || !connection.serverUrl) {
    return { ok: false, code: 'not_connected', message: 'Not connected to your workspace.' };
  }
  const address = `${stripTrailingSlashes(connection.serverUrl)}/v1/lark/export-doc`;
  if (!credentialsAllowed(address)) return { ok: false, code: 'insecure_server', message: INSECURE_SERVER_TEXT };
  let response: Response;
  try {
    response = await fetch(address, {
      method: 'POST',
      headers: bearer(connection.jwt, { 'Content-Type': 'application/json' }),
      body: JSON.stringify(payload),
    });
  } catch {
    return { ok: false, code: 'offline', message: "You're offline — try again." };
  }
  if (response.status === 401) {
    return { ok: false, code: 'unauthorized', message: 'Your session expired — reconnect and try again.' };
  }
  const body = await jsonOrEmpty(response);
  if (response.status === 404 && text(body.error) === undefined) {
    return {
      ok: false,
      code: 'endpoint_missing',
      message: "Lark export isn't available on your workspace server yet — it needs to be updated.",
    };
  }
  if (response.ok) {
    return {
      ok: true,
      url: text(body.url) ?? '',
      inSharedFolder: body.in_shared_folder === true,
      warning: text(body.content_warning) ?? null,
    };
  }
  return {
    ok: false,
    code: text(body.code) ?? 'error',
    message: text(body.error) ?? `Lark export failed (${response.status}).`,
  };
}

export const workspaceClient = {
  loadWorkspaceToken,
  normalizeServerUrl,
  readErrorText,
  isUuid,
  fetchWithTimeout,
  getServerUrlMode,
  getServerUrlOverride,
  getActiveServerUrl,
  applyServerUrlConfig,
  deriveAuthMode,
  saveAuthMode,
  loadSavedAuthMode,
  setPendingServerUrl,
  getPendingServerUrl,
  getRecentWorkspaceUrls,
  rememberWorkspaceUrl,
  forgetWorkspaceUrl,
  isConnected,
  getConnection,
  saveConnection,
  disconnect,
  disconnectEnterprise,
  validateServer,
  checkConnection,
  fetchAuthenticatedAccount,
  repairEnterpriseConnection,
  restoreConnectionFromLocalBackend,
  completeAuth,
  completeEmailAuth,
  listWorkspaces,
  activateWorkspace,
  deactivateWorkspace,
  ensureActiveWorkspace,
  clientPayload,
  registerClient,
  sendHeartbeat,
  ensureDesktopRegistered,
  companyVocabStatus,
  syncCompanyVocab,
  uploadUserVocabSummary,
  exportMeetingToLark,
};

