import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_CLOUD_SERVER_URL } from '../../../src/shell/settings';
import { getActiveServerUrl, getRecentWorkspaceUrls } from '../../../src/shell/workspace/address';
import { deriveAuthMode } from '../../../src/shell/workspace/authMode';
import {
  applyServerUrlConfig,
  disconnect,
  getConnection,
  heldWorkspaceToken,
  isConnected,
  loadWorkspaceToken,
  saveConnection,
} from '../../../src/shell/workspace/connection';
import { CONNECTION_CHANGED_EVENT, KEYS } from '../../../src/shell/workspace/keys';
import { installFakeShell } from '../fakeShell';
import { BrokenStorage, installStorage } from '../memoryStorage';
import { ACCOUNT, SERVER, TOKEN, holdToken, storeConnection, useWorkspaceFixture } from './fixture';

const fixture = useWorkspaceFixture();

describe('server address and auth mode', () => {
  it.each([
    { name: 'default mode', mode: null, override: 'https://co.example.test', active: DEFAULT_CLOUD_SERVER_URL },
    { name: 'custom with override', mode: 'custom', override: 'https://co.example.test/v1/', active: 'https://co.example.test' },
    { name: 'custom without override', mode: 'custom', override: '  ', active: DEFAULT_CLOUD_SERVER_URL },
    { name: 'unknown mode', mode: 'other', override: 'https://co.example.test', active: DEFAULT_CLOUD_SERVER_URL },
  ])('active server: $name', ({ mode, override, active }) => {
    if (mode) fixture.storage.setItem(KEYS.serverUrlMode, mode);
    fixture.storage.setItem(KEYS.serverUrlOverride, override);
    expect(getActiveServerUrl()).toBe(active);
  });

  it.each([
    { name: 'e-mail on the default server', source: 'email' as const, server: `${DEFAULT_CLOUD_SERVER_URL}/`, mode: 'personal' },
    { name: 'e-mail on a company server', source: 'email' as const, server: SERVER, mode: 'workspace' },
    { name: 'lark on the default server', source: 'lark' as const, server: DEFAULT_CLOUD_SERVER_URL, mode: 'workspace' },
  ])('deriveAuthMode: $name', ({ source, server, mode }) => {
    expect(deriveAuthMode({ serverUrl: server, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: source })).toBe(mode);
  });

  it('moving the server while connected keeps the session and re-stores the credentials', async () => {
    const shell = installFakeShell({ get_enterprise_status: { reply: { token: TOKEN } }, store_enterprise_auth: { reply: null } });
    await loadWorkspaceToken();
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email', orgName: 'Co' });
    expect(await applyServerUrlConfig('custom', 'https://new.example.test/v1')).toBe('https://new.example.test');
    expect(getConnection()).toMatchObject({ serverUrl: 'https://new.example.test', jwt: TOKEN });
    expect(shell.calls.at(-1)).toEqual({
      command: 'store_enterprise_auth',
      args: { token: TOKEN, email: ACCOUNT.email, serverUrl: 'https://new.example.test', orgName: 'Co' },
    });
  });

  it('does not move a session to a plain-http server', async () => {
    const shell = installFakeShell({ get_enterprise_status: { reply: { token: TOKEN } }, store_enterprise_auth: { reply: null } });
    await loadWorkspaceToken();
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await applyServerUrlConfig('custom', 'http://plain.example.test');
    expect(getConnection()?.serverUrl).toBe(SERVER);
    expect(shell.calls.map((c) => c.command)).not.toContain('store_enterprise_auth');
  });
});

describe('connection record', () => {
  it('never stores the token, and announces every change', async () => {
    await holdToken(TOKEN);
    const changes = vi.fn();
    vi.stubGlobal('dispatchEvent', (e: Event) => (changes(e.type), true));
    fixture.storage.setItem(KEYS.pendingUrl, SERVER);
    saveConnection({ serverUrl: SERVER, jwt: TOKEN, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    expect(fixture.storage.getItem(KEYS.connection)).not.toContain(TOKEN);
    expect(fixture.storage.getItem(KEYS.pendingUrl)).toBeNull();
    expect(getRecentWorkspaceUrls()).toEqual([SERVER]);
    expect(getConnection()?.jwt).toBe(TOKEN);
    disconnect();
    expect(isConnected()).toBe(false);
    expect(heldWorkspaceToken()).toBeNull();
    expect(changes.mock.calls).toEqual([[CONNECTION_CHANGED_EVENT], [CONNECTION_CHANGED_EVENT]]);
  });

  it('treats an unreadable record, or a failing storage, as no connection', () => {
    fixture.storage.setItem(KEYS.connection, 'not json');
    expect(getConnection()).toBeNull();
    installStorage(new BrokenStorage());
    expect(isConnected()).toBe(false);
    expect(() => saveConnection({ serverUrl: SERVER, accountId: '', email: '', authSource: 'email' })).not.toThrow();
  });
});
