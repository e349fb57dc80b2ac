import { describe, expect, it, vi } from 'vitest';
import { getConnection } from '../../../src/shell/workspace/connection';
import { ensureActiveWorkspace } from '../../../src/shell/workspace/workspaces';
import { installFakeShell } from '../fakeShell';
import { ACCOUNT, SERVER, storeConnection, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

describe('workspaces through the core', () => {
  it.each([
    { name: 'active one is adopted', list: { orgs: [{ id: 'o1', name: 'A' }], active_org_id: 'o2' }, result: true, activated: false, active: 'o2' },
    { name: 'single org is activated', list: { orgs: [{ id: 'o1', name: 'A' }], active_org_id: null }, result: true, activated: true, active: 'o1' },
    { name: 'two orgs, none active', list: { orgs: [{ id: 'o1', name: 'A' }, { id: 'o2', name: 'B' }] }, result: false, activated: false, active: undefined },
    { name: 'personal mode', list: { orgs: [{ id: 'o1', name: 'A' }], personal_mode: true }, result: false, activated: false, active: undefined },
  ])('ensureActiveWorkspace: $name', async ({ list, result, activated, active }) => {
    const shell = installFakeShell({ list_workspaces: { reply: list }, activate_workspace: { reply: null } });
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    expect(await ensureActiveWorkspace()).toBe(result);
    expect(shell.calls.some((c) => c.command === 'activate_workspace')).toBe(activated);
    expect(getConnection()?.activeOrgId).toBe(active);
  });

  it('a failing list answers whether a workspace was active', async () => {
    installFakeShell({ list_workspaces: { reject: 'core busy' } });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email', activeOrgId: 'o9' });
    expect(await ensureActiveWorkspace()).toBe(true);
  });
});
