import { describe, expect, it } from 'vitest';
import { isConnected } from '../../../src/shell/workspace/connection';
import { restoreConnectionFromLocalBackend } from '../../../src/shell/workspace/connectionRepair';
import { installFakeFetch } from '../fakeFetch';
import { installFakeShell } from '../fakeShell';
import { ACCOUNT, SERVER, TOKEN, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

describe('restoreConnectionFromLocalBackend', () => {
  it('rebuilds the record from the core and repairs the account', async () => {
    installFakeShell({
      get_enterprise_status: { reply: { connected: true, token: TOKEN, server_url: `${SERVER}/v1/`, email: 'old@example.test', org_name: 'Co' } },
    });
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: { json: { account: ACCOUNT } } });
    const restored = await restoreConnectionFromLocalBackend();
    expect(restored).toMatchObject({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, orgName: 'Co', jwt: TOKEN });
    expect(isConnected()).toBe(true);
  });

  it('keeps the unrepaired record when the account cannot be read', async () => {
    installFakeShell({ get_enterprise_status: { reply: { connected: true, token: TOKEN, server_url: SERVER, email: 'e@example.test' } } });
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: { status: 500 } });
    expect(await restoreConnectionFromLocalBackend()).toMatchObject({ accountId: 'local-backend', email: 'e@example.test' });
    expect(isConnected()).toBe(true);
  });

  it.each([
    { name: 'not connected', status: { connected: false, token: TOKEN, server_url: SERVER, email: 'e' } },
    { name: 'no token', status: { connected: true, server_url: SERVER, email: 'e' } },
    { name: 'no email', status: { connected: true, token: TOKEN, server_url: SERVER } },
  ])('answers none when $name', async ({ status }) => {
    installFakeShell({ get_enterprise_status: { reply: status } });
    expect(await restoreConnectionFromLocalBackend()).toBeNull();
    expect(isConnected()).toBe(false);
  });
});
