// Choosing the active workspace (organisation), through the core.
import { invoke } from '../commandWrappers';
import { getConnection, saveConnection } from './connection';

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
