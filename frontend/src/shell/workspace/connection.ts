// The stored connection record and the token beside it. The token itself is kept by the core; this
// page holds it in memory only.
import { isShellRuntime } from '../bridge';
import { invoke } from '../commandWrappers';
import { readStoredJson, removeStored, writeStored } from '../storage';
import { credentialsAllowed, getActiveServerUrl, normalizeServerUrl, rememberWorkspaceUrl } from './address';
import { CONNECTION_CHANGED_EVENT, KEYS } from './keys';
import { text } from './responseFields';

export type AuthSource = 'email' | 'lark';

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

let heldToken: string | null = null;

export function heldWorkspaceToken(): string | null {
  return heldToken;
}

export function holdToken(token: string | null): void {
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

function dispatchConnectionChanged(): void {
  const target = globalThis as { dispatchEvent?: (event: Event) => boolean };
  try {
    target.dispatchEvent?.(new Event(CONNECTION_CHANGED_EVENT));
  } catch {
    // a listener's failure is not ours
  }
}

export function storedRecord(): Omit<WorkspaceConnection, 'jwt'> | null {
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
