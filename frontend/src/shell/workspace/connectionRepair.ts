// Bringing the stored record in line with the server and the core: a real account id, a normalised
// address, or a record rebuilt from what the core keeps.
import { isShellRuntime } from '../bridge';
import { invoke } from '../commandWrappers';
import { normalizeServerUrl } from './address';
import { getConnection, holdToken, saveConnection, storedRecord, type WorkspaceConnection } from './connection';
import { nonBlank, text, isUuid } from './responseFields';
import { fetchAuthenticatedAccount } from './serverChecks';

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
