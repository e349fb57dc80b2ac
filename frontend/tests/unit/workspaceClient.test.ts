import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_CLOUD_SERVER_URL } from '../../src/shell/settings';
import * as ws from '../../src/shell/workspaceClient';
import { installFakeFetch } from './fakeFetch';
import { installFakeShell, removeFakeShell } from './fakeShell';
import { BrokenStorage, installStorage, removeStorage } from './memoryStorage';

const SERVER = 'https://work.example.test';
const TOKEN = 'tok-1';
const ACCOUNT = { id: '3f2b8c1e-9a4d-4e6b-8c2f-5d7a1b9e0c34', email: 'ada@example.test' };

let storage: Storage;
beforeEach(() => {
  storage = installStorage();
  ws.disconnect();
});
afterEach(() => {
  removeFakeShell();
  removeStorage();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function storeConnection(record: Record<string, unknown>) {
  storage.setItem(ws.KEYS.connection, JSON.stringify(record));
}

async function holdToken(token: string) {
  installFakeShell({ get_enterprise_status: { reply: { token } } });
  await ws.loadWorkspaceToken();
}

describe('normalizeServerUrl', () => {
  it.each([
    { input: 'https://work.example.test/v1/', output: 'https://work.example.test' },
    { input: '  https://work.example.test/  ', output: 'https://work.example.test' },
    { input: 'https://work.example.test/admin/users', output: 'https://work.example.test' },
    { input: 'https://work.example.test:8443/v1/health', output: 'https://work.example.test:8443' },
    { input: 'https://work.example.test/tenant/a///', output: 'https://work.example.test/tenant/a' },
    { input: 'work.example.test', output: 'work.example.test' },
    { input: 'not an address/', output: 'not an address' },
    { input: 'mailto:ops@example.test', output: 'mailto:ops@example.test' },
    { input: '', output: '' },
  ])('$input → $output', ({ input, output }) => {
    expect(ws.normalizeServerUrl(input)).toBe(output);
  });
});

describe('readErrorText', () => {
  it.each([
    { name: 'JSON error', body: '{"error":"Seat limit reached"}', text: 'Seat limit reached' },
    { name: 'JSON message when error is blank', body: '{"error":"  ","message":"Try later"}', text: 'Try later' },
    { name: 'JSON without either', body: '{"code":7}', text: '{"code":7}' },
    { name: 'plain text trimmed', body: '  gateway down \n', text: 'gateway down' },
    { name: 'blank body', body: '   ', text: 'fallback' },
    { name: 'empty body', body: '', text: 'fallback' },
  ])('$name', async ({ body, text }) => {
    expect(await ws.readErrorText(new Response(body, { status: 400 }), 'fallback')).toBe(text);
  });
});

describe('isUuid', () => {
  it.each([
    { value: ACCOUNT.id, ok: true },
    { value: ACCOUNT.id.toUpperCase(), ok: true },
    { value: '3f2b8c1e-9a4d-6e6b-8c2f-5d7a1b9e0c34', ok: false }, // version 6
    { value: '3f2b8c1e-9a4d-4e6b-7c2f-5d7a1b9e0c34', ok: false }, // variant 7
    { value: 'local-backend', ok: false },
    { value: 42, ok: false },
  ])('$value', ({ value, ok }) => {
    expect(ws.isUuid(value)).toBe(ok);
  });
});

describe('credentials only over https or to this computer', () => {
  it.each([
    { url: 'https://work.example.test', ok: true },
    { url: 'http://127.0.0.1:8080', ok: true },
    { url: 'http://127.4.5.6', ok: true },
    { url: 'http://localhost:3000', ok: true },
    { url: 'http://[::1]:9000', ok: true },
    { url: 'http://work.example.test', ok: false },
    { url: 'http://192.168.1.20', ok: false },
    { url: 'http://127.0.0.1.example.test', ok: false },
    { url: 'ftp://work.example.test', ok: false },
    { url: 'work.example.test', ok: false },
  ])('$url', ({ url, ok }) => {
    expect(ws.credentialsAllowed(url)).toBe(ok);
  });

  it('refuses a sign-in to a plain-http server without sending the password', async () => {
    const fetch = installFakeFetch();
    await expect(ws.completeEmailAuth('http://work.example.test', 'a@b.c', 'secret', false)).rejects.toThrow(
      ws.INSECURE_SERVER_TEXT,
    );
    await expect(ws.completeAuth('http://work.example.test/', TOKEN)).rejects.toThrow(ws.INSECURE_SERVER_TEXT);
    expect(fetch.seen).toEqual([]);
  });
});

describe('recent workspace addresses', () => {
  it('moves a known address to the front and keeps five', () => {
    for (const n of [1, 2, 3, 4, 5]) ws.rememberWorkspaceUrl(`https://s${n}.example.test/`);
    ws.rememberWorkspaceUrl('https://s3.example.test/v1');
    expect(ws.getRecentWorkspaceUrls()).toEqual([
      'https://s3.example.test',
      'https://s5.example.test',
      'https://s4.example.test',
      'https://s2.example.test',
      'https://s1.example.test',
    ]);
    ws.rememberWorkspaceUrl('https://s6.example.test');
    expect(ws.getRecentWorkspaceUrls()).toHaveLength(5);
    expect(ws.getRecentWorkspaceUrls()).not.toContain('https://s1.example.test');
    ws.forgetWorkspaceUrl('https://s5.example.test/');
    expect(ws.getRecentWorkspaceUrls()).not.toContain('https://s5.example.test');
  });

  it('reads an unreadable list as empty and skips blank entries', () => {
    storage.setItem(ws.KEYS.recentUrls, '{oops');
    expect(ws.getRecentWorkspaceUrls()).toEqual([]);
    storage.setItem(ws.KEYS.recentUrls, JSON.stringify(['', '  ', 7, 'https://a.example.test/']));
    expect(ws.getRecentWorkspaceUrls()).toEqual(['https://a.example.test']);
  });
});

describe('server address and auth mode', () => {
  it.each([
    { name: 'default mode', mode: null, override: 'https://co.example.test', active: DEFAULT_CLOUD_SERVER_URL },
    { name: 'custom with override', mode: 'custom', override: 'https://co.example.test/v1/', active: 'https://co.example.test' },
    { name: 'custom without override', mode: 'custom', override: '  ', active: DEFAULT_CLOUD_SERVER_URL },
    { name: 'unknown mode', mode: 'other', override: 'https://co.example.test', active: DEFAULT_CLOUD_SERVER_URL },
  ])('active server: $name', ({ mode, override, active }) => {
    if (mode) storage.setItem(ws.KEYS.serverUrlMode, mode);
    storage.setItem(ws.KEYS.serverUrlOverride, override);
    expect(ws.getActiveServerUrl()).toBe(active);
  });

  it.each([
    { name: 'e-mail on the default server', source: 'email' as const, server: `${DEFAULT_CLOUD_SERVER_URL}/`, mode: 'personal' },
    { name: 'e-mail on a company server', source: 'email' as const, server: SERVER, mode: 'workspace' },
    { name: 'lark on the default server', source: 'lark' as const, server: DEFAULT_CLOUD_SERVER_URL, mode: 'workspace' },
  ])('deriveAuthMode: $name', ({ source, server, mode }) => {
    expect(ws.deriveAuthMode({ serverUrl: server, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: source })).toBe(mode);
  });

  it('moving the server while connected keeps the session and re-stores the credentials', async () => {
    const shell = installFakeShell({ get_enterprise_status: { reply: { token: TOKEN } }, store_enterprise_auth: { reply: null } });
    await ws.loadWorkspaceToken();
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email', orgName: 'Co' });
    expect(await ws.applyServerUrlConfig('custom', 'https://new.example.test/v1')).toBe('https://new.example.test');
    expect(ws.getConnection()).toMatchObject({ serverUrl: 'https://new.example.test', jwt: TOKEN });
    expect(shell.calls.at(-1)).toEqual({
      command: 'store_enterprise_auth',
      args: { token: TOKEN, email: ACCOUNT.email, serverUrl: 'https://new.example.test', orgName: 'Co' },
    });
  });

  it('does not move a session to a plain-http server', async () => {
    const shell = installFakeShell({ get_enterprise_status: { reply: { token: TOKEN } }, store_enterprise_auth: { reply: null } });
    await ws.loadWorkspaceToken();
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await ws.applyServerUrlConfig('custom', 'http://plain.example.test');
    expect(ws.getConnection()?.serverUrl).toBe(SERVER);
    expect(shell.calls.map((c) => c.command)).not.toContain('store_enterprise_auth');
  });
});

describe('connection record', () => {
  it('never stores the token, and announces every change', async () => {
    await holdToken(TOKEN);
    const changes = vi.fn();
    vi.stubGlobal('dispatchEvent', (e: Event) => (changes(e.type), true));
    storage.setItem(ws.KEYS.pendingUrl, SERVER);
    ws.saveConnection({ serverUrl: SERVER, jwt: TOKEN, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    expect(storage.getItem(ws.KEYS.connection)).not.toContain(TOKEN);
    expect(storage.getItem(ws.KEYS.pendingUrl)).toBeNull();
    expect(ws.getRecentWorkspaceUrls()).toEqual([SERVER]);
    expect(ws.getConnection()?.jwt).toBe(TOKEN);
    ws.disconnect();
    expect(ws.isConnected()).toBe(false);
    expect(ws.heldWorkspaceToken()).toBeNull();
    expect(changes.mock.calls).toEqual([[ws.CONNECTION_CHANGED_EVENT], [ws.CONNECTION_CHANGED_EVENT]]);
  });

  it('treats an unreadable record, or a failing storage, as no connection', () => {
    storage.setItem(ws.KEYS.connection, 'not json');
    expect(ws.getConnection()).toBeNull();
    installStorage(new BrokenStorage());
    expect(ws.isConnected()).toBe(false);
    expect(() => ws.saveConnection({ serverUrl: SERVER, accountId: '', email: '', authSource: 'email' })).not.toThrow();
  });
});

describe('checkConnection', () => {
  it.each([
    { name: '200', answer: { status: 200, json: { account: ACCOUNT } }, result: 'connected', kept: true },
    { name: '500 keeps the session', answer: { status: 500, text: 'oops' }, result: 'connected', kept: true },
    { name: '401 expires it', answer: { status: 401 }, result: 'expired', kept: false },
    { name: '403 expires it', answer: { status: 403 }, result: 'expired', kept: false },
    { name: 'network failure keeps it', answer: { throws: new TypeError('Failed to fetch') }, result: 'connected', kept: true },
  ])('$name', async ({ answer, result, kept }) => {
    await holdToken(TOKEN);
    storeConnection({ serverUrl: `${SERVER}/`, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    const fetch = installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: answer });
    expect(await ws.checkConnection()).toBe(result);
    expect(ws.isConnected()).toBe(kept);
    expect(fetch.seen[0].headers.authorization).toBe(`Bearer ${TOKEN}`);
  });

  it('is missing without a token, and makes no request', async () => {
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    const fetch = installFakeFetch();
    expect(await ws.checkConnection()).toBe('missing');
    expect(fetch.seen).toEqual([]);
  });

  it('a time-out counts as connected and aborts the request at 10 s', async () => {
    vi.useFakeTimers();
    await holdToken(TOKEN);
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    const fetch = installFakeFetch({
      [`GET ${SERVER}/v1/auth/me`]: (request) =>
        new Promise((_, reject) => request.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    });
    const answer = ws.checkConnection();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fetch.seen[0].signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answer).toBe('connected');
  });
});

describe('fetchWithTimeout', () => {
  it('turns its own abort into the time-out text', async () => {
    vi.useFakeTimers();
    installFakeFetch({
      'GET https://slow.example.test/': (request) =>
        new Promise((_, reject) => request.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    });
    const request = ws.fetchWithTimeout('https://slow.example.test/', {}, 8_000);
    const failed = expect(request).rejects.toThrow(ws.TIMEOUT_TEXT);
    await vi.advanceTimersByTimeAsync(8_000);
    await failed;
  });
});

describe('sign-in', () => {
  beforeEach(() => {
    installFakeShell({
      store_enterprise_auth: { reply: null },
      get_device_id: { reply: 'dev-1' },
      get_hostname: { reply: 'desk' },
      get_backend_endpoint: { reject: 'no backend' },
      'app:version': { reply: '2.4.4' },
    });
  });

  it('a token whose organisation has a Lark name signs in as lark, in workspace mode', async () => {
    installFakeFetch({
      [`GET ${SERVER}/v1/auth/me`]: { json: { account: ACCOUNT } },
      [`GET ${SERVER}/v1/orgs/me`]: { json: { org: { name: 'Co', lark_name: 'Co Lark', lark_avatar_url: 'https://a/x.png' } } },
      [`POST ${SERVER}/v1/clients/register`]: { json: { ok: true } },
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const connection = await ws.completeAuth(`${SERVER}//`, TOKEN);
    expect(connection).toMatchObject({ serverUrl: SERVER, accountId: ACCOUNT.id, authSource: 'lark', larkName: 'Co Lark', orgName: 'Co' });
    expect(ws.loadSavedAuthMode()).toBe('workspace');
    expect(ws.getConnection()?.jwt).toBe(TOKEN);
  });

  it.each([
    { name: 'auth/me refuses', me: { status: 401 }, error: 'Invalid or expired token' },
    { name: 'network failure on the organisation', me: { json: { account: ACCOUNT } }, org: { throws: new TypeError('Failed to fetch') }, error: 'Failed to fetch' },
  ])('token sign-in fails: $name', async ({ me, org, error }) => {
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: me, ...(org ? { [`GET ${SERVER}/v1/orgs/me`]: org } : {}) });
    await expect(ws.completeAuth(SERVER, TOKEN)).rejects.toThrow(error);
    expect(ws.isConnected()).toBe(false);
  });

  it('an e-mail sign-in on the default server is personal and tolerates a failing organisation read', async () => {
    const fetch = installFakeFetch({
      [`POST ${DEFAULT_CLOUD_SERVER_URL}/v1/auth/desktop-email`]: { json: { token: TOKEN, account: ACCOUNT } },
      [`GET ${DEFAULT_CLOUD_SERVER_URL}/v1/orgs/me`]: { status: 500 },
      [`POST ${DEFAULT_CLOUD_SERVER_URL}/v1/clients/register`]: { json: { ok: true } },
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const connection = await ws.completeEmailAuth(DEFAULT_CLOUD_SERVER_URL, ACCOUNT.email, 'pw', false);
    expect(connection).toMatchObject({ authSource: 'email', orgName: undefined, accountId: ACCOUNT.id });
    expect(ws.loadSavedAuthMode()).toBe('personal');
    expect(JSON.parse(fetch.seen[0].body!)).toEqual({ email: ACCOUNT.email, password: 'pw', signup: false });
    const register = fetch.seen.find((r) => r.url.endsWith('/v1/clients/register'))!;
    expect(register.headers.authorization).toBe(`Bearer ${TOKEN}`);
    expect(JSON.parse(register.body!)).toMatchObject({ device_id: 'dev-1', hostname: 'desk' });
  });

  it.each([
    { name: 'server error text', answer: { status: 401, json: { error: 'Wrong email or password' } }, error: 'Wrong email or password' },
    { name: 'unparsable body', answer: { status: 500, text: '<html>' }, error: 'Email sign-in failed' },
    { name: 'success without a token', answer: { json: { account: ACCOUNT } }, error: ws.MISSING_TOKEN_TEXT },
    { name: 'success with an empty token', answer: { json: { token: '', account: ACCOUNT } }, error: ws.MISSING_TOKEN_TEXT },
    { name: 'success with a token that is no text', answer: { json: { token: 42, account: ACCOUNT } }, error: ws.MISSING_TOKEN_TEXT },
  ])('e-mail sign-in fails: $name', async ({ answer, error }) => {
    const fetch = installFakeFetch({ [`POST ${SERVER}/v1/auth/desktop-email`]: answer });
    await expect(ws.completeEmailAuth(SERVER, 'a@b.c', 'pw', true)).rejects.toThrow(error);
    // Nothing is kept and nothing further is sent.
    expect(ws.isConnected()).toBe(false);
    expect(ws.heldWorkspaceToken()).toBeNull();
    expect(fetch.paths()).toEqual([`POST ${SERVER}/v1/auth/desktop-email`]);
  });
});

describe('desktop registration', () => {
  it.each([
    { name: 'register works', register: { json: { ok: true } }, heartbeat: undefined, result: true, tried: ['register'] },
    { name: 'falls back to the heartbeat', register: { status: 409, text: 'already' }, heartbeat: { json: { ok: true } }, result: true, tried: ['register', 'heartbeat'] },
    { name: 'both fail', register: { status: 500 }, heartbeat: { status: 500 }, result: false, tried: ['register', 'heartbeat'] },
  ])('$name', async ({ register, heartbeat, result, tried }) => {
    installFakeShell({ get_device_id: { reply: 'dev-1' }, get_hostname: { reject: 'no' }, get_backend_endpoint: { reject: 'no' } });
    const fetch = installFakeFetch({
      [`POST ${SERVER}/v1/clients/register`]: register,
      ...(heartbeat ? { [`POST ${SERVER}/v1/clients/heartbeat`]: heartbeat } : {}),
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await ws.ensureDesktopRegistered(SERVER, TOKEN)).toBe(result);
    expect(fetch.seen.map((r) => r.url.split('/').at(-1))).toEqual(tried);
  });

  it('states the status and body of a refused registration', async () => {
    installFakeShell({ get_device_id: { reply: 'dev-1' }, get_hostname: { reject: 'no' }, get_backend_endpoint: { reject: 'no' } });
    installFakeFetch({ [`POST ${SERVER}/v1/clients/register`]: { status: 402, text: ' seats used up ' } });
    await expect(ws.registerClient(SERVER, TOKEN)).rejects.toThrow('Failed to register desktop client (402): seats used up');
    installFakeFetch({ [`POST ${SERVER}/v1/clients/heartbeat`]: { status: 503 } });
    await expect(ws.sendHeartbeat(SERVER, TOKEN)).rejects.toThrow(/^Failed to send desktop heartbeat \(503\)$/);
  });

  it.each([
    { name: 'blank address', address: ' ', token: TOKEN },
    { name: 'no token', address: SERVER, token: '' },
  ])('answers false without a request: $name', async ({ address, token }) => {
    const fetch = installFakeFetch();
    expect(await ws.ensureDesktopRegistered(address, token)).toBe(false);
    expect(fetch.seen).toEqual([]);
  });
});

describe('clientPayload', () => {
  it.each([
    {
      name: 'full bucket',
      bucket: { version: 'v7', last_synced_at: Date.UTC(2025, 0, 2, 3, 4, 5), term_count: 12, alias_count: 3 },
      extra: { company_bucket_version: 'v7', company_vocab_synced_at: '2025-01-02T03:04:05.000Z', personal_vocab_count: 12, personal_alias_count: 3 },
    },
    { name: 'never synced', bucket: { version: 'v1', last_synced_at: 0 }, extra: { company_bucket_version: 'v1' } },
    { name: 'no bucket', bucket: null, extra: {} },
  ])('$name', ({ bucket, extra }) => {
    const payload: ws.ClientPayload = { device_id: 'd', platform: 'windows', app_version: '1' };
    ws.addBucketFields(payload, bucket === null ? null : { bucket });
    expect(payload).toEqual({ device_id: 'd', platform: 'windows', app_version: '1', ...extra });
  });

  it('falls back to a stored or new device id when the core cannot give one', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Windows NT 10.0)' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeShell({ get_device_id: { reject: 'no id' } });
    const first = await ws.clientPayload();
    expect(first).toEqual({ device_id: expect.stringMatching(/^[0-9a-f-]{36}$/), platform: 'windows', app_version: 'unknown' });
    expect((await ws.clientPayload()).device_id).toBe(first.device_id);
    installStorage(new BrokenStorage());
    expect((await ws.clientPayload()).device_id).toBe('unknown-device');
  });

  it('reports the core’s device id and the shell’s version', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
    const shell = installFakeShell({
      get_device_id: { reply: 'dev-9' },
      get_hostname: { reply: 'desk' },
      'app:version': { reply: '2.4.4' },
      get_backend_endpoint: { reject: 'none' },
    });
    expect(await ws.clientPayload()).toEqual({ device_id: 'dev-9', platform: 'macos', app_version: '2.4.4', hostname: 'desk' });
    expect(storage.getItem(ws.KEYS.deviceId)).toBe('dev-9');
    expect(shell.ops.map((o) => o.operation)).toEqual(['app:version']);
  });
});

describe('exportMeetingToLark', () => {
  const payload = { title: 'T', summary: 'S', action_items: [{ title: 'a', assignee: null }], decisions: ['d'] };
  it.each([
    { name: 'success', answer: { json: { url: 'https://doc', in_shared_folder: true, content_warning: 'cut' } }, result: { ok: true, url: 'https://doc', inSharedFolder: true, warning: 'cut' } },
    { name: 'success without fields', answer: { json: {} }, result: { ok: true, url: '', inSharedFolder: false, warning: null } },
    { name: 'offline', answer: { throws: new TypeError('Failed to fetch') }, result: { ok: false, code: 'offline', message: "You're offline — try again." } },
    { name: '401', answer: { status: 401 }, result: { ok: false, code: 'unauthorized', message: 'Your session expired — reconnect and try again.' } },
    { name: '404 without error', answer: { status: 404, text: 'Not Found' }, result: { ok: false, code: 'endpoint_missing', message: "Lark export isn't available on your workspace server yet — it needs to be updated." } },
    { name: '404 with error', answer: { status: 404, json: { error: 'No such meeting' } }, result: { ok: false, code: 'error', message: 'No such meeting' } },
    { name: 'coded failure', answer: { status: 409, json: { code: 'lark_reauth_required', error: 'Reconnect Lark' } }, result: { ok: false, code: 'lark_reauth_required', message: 'Reconnect Lark' } },
    { name: 'bare failure', answer: { status: 502 }, result: { ok: false, code: 'error', message: 'Lark export failed (502).' } },
  ])('$name', async ({ answer, result }) => {
    await holdToken(TOKEN);
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'lark' });
    installFakeFetch({ [`POST ${SERVER}/v1/lark/export-doc`]: answer });
    expect(await ws.exportMeetingToLark(payload)).toEqual(result);
  });

  it('without a connection makes no request', async () => {
    const fetch = installFakeFetch();
    expect(await ws.exportMeetingToLark(payload)).toEqual({ ok: false, code: 'not_connected', message: 'Not connected to your workspace.' });
    expect(fetch.seen).toEqual([]);
  });
});

describe('workspaces through the core', () => {
  it.each([
    { name: 'active one is adopted', list: { orgs: [{ id: 'o1', name: 'A' }], active_org_id: 'o2' }, result: true, activated: false, active: 'o2' },
    { name: 'single org is activated', list: { orgs: [{ id: 'o1', name: 'A' }], active_org_id: null }, result: true, activated: true, active: 'o1' },
    { name: 'two orgs, none active', list: { orgs: [{ id: 'o1', name: 'A' }, { id: 'o2', name: 'B' }] }, result: false, activated: false, active: undefined },
    { name: 'personal mode', list: { orgs: [{ id: 'o1', name: 'A' }], personal_mode: true }, result: false, activated: false, active: undefined },
  ])('ensureActiveWorkspace: $name', async ({ list, result, activated, active }) => {
    const shell = installFakeShell({ list_workspaces: { reply: list }, activate_workspace: { reply: null } });
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    expect(await ws.ensureActiveWorkspace()).toBe(result);
    expect(shell.calls.some((c) => c.command === 'activate_workspace')).toBe(activated);
    expect(ws.getConnection()?.activeOrgId).toBe(active);
  });

  it('a failing list answers whether a workspace was active', async () => {
    installFakeShell({ list_workspaces: { reject: 'core busy' } });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email', activeOrgId: 'o9' });
    expect(await ws.ensureActiveWorkspace()).toBe(true);
  });
});

describe('restoreConnectionFromLocalBackend', () => {
  it('rebuilds the record from the core and repairs the account', async () => {
    installFakeShell({
      get_enterprise_status: { reply: { connected: true, token: TOKEN, server_url: `${SERVER}/v1/`, email: 'old@example.test', org_name: 'Co' } },
    });
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: { json: { account: ACCOUNT } } });
    const restored = await ws.restoreConnectionFromLocalBackend();
    expect(restored).toMatchObject({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, orgName: 'Co', jwt: TOKEN });
    expect(ws.isConnected()).toBe(true);
  });

  it('keeps the unrepaired record when the account cannot be read', async () => {
    installFakeShell({ get_enterprise_status: { reply: { connected: true, token: TOKEN, server_url: SERVER, email: 'e@example.test' } } });
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: { status: 500 } });
    expect(await ws.restoreConnectionFromLocalBackend()).toMatchObject({ accountId: 'local-backend', email: 'e@example.test' });
    expect(ws.isConnected()).toBe(true);
  });

  it.each([
    { name: 'not connected', status: { connected: false, token: TOKEN, server_url: SERVER, email: 'e' } },
    { name: 'no token', status: { connected: true, server_url: SERVER, email: 'e' } },
    { name: 'no email', status: { connected: true, token: TOKEN, server_url: SERVER } },
  ])('answers none when $name', async ({ status }) => {
    installFakeShell({ get_enterprise_status: { reply: status } });
    expect(await ws.restoreConnectionFromLocalBackend()).toBeNull();
    expect(ws.isConnected()).toBe(false);
  });
});
