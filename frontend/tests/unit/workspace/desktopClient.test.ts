import { describe, expect, it, vi } from 'vitest';
import {
  addBucketFields,
  type ClientPayload,
  clientPayload,
  ensureDesktopRegistered,
  registerClient,
  sendHeartbeat,
} from '../../../src/shell/workspace/desktopClient';
import { KEYS } from '../../../src/shell/workspace/keys';
import { installFakeFetch } from '../fakeFetch';
import { installFakeShell } from '../fakeShell';
import { BrokenStorage, installStorage } from '../memoryStorage';
import { SERVER, TOKEN, useWorkspaceFixture } from './fixture';

const fixture = useWorkspaceFixture();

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
    expect(await ensureDesktopRegistered(SERVER, TOKEN)).toBe(result);
    expect(fetch.seen.map((r) => r.url.split('/').at(-1))).toEqual(tried);
  });

  it('states the status and body of a refused registration', async () => {
    installFakeShell({ get_device_id: { reply: 'dev-1' }, get_hostname: { reject: 'no' }, get_backend_endpoint: { reject: 'no' } });
    installFakeFetch({ [`POST ${SERVER}/v1/clients/register`]: { status: 402, text: ' seats used up ' } });
    await expect(registerClient(SERVER, TOKEN)).rejects.toThrow('Failed to register desktop client (402): seats used up');
    installFakeFetch({ [`POST ${SERVER}/v1/clients/heartbeat`]: { status: 503 } });
    await expect(sendHeartbeat(SERVER, TOKEN)).rejects.toThrow(/^Failed to send desktop heartbeat \(503\)$/);
  });

  it.each([
    { name: 'blank address', address: ' ', token: TOKEN },
    { name: 'no token', address: SERVER, token: '' },
  ])('answers false without a request: $name', async ({ address, token }) => {
    const fetch = installFakeFetch();
    expect(await ensureDesktopRegistered(address, token)).toBe(false);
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
    const payload: ClientPayload = { device_id: 'd', platform: 'windows', app_version: '1' };
    addBucketFields(payload, bucket === null ? null : { bucket });
    expect(payload).toEqual({ device_id: 'd', platform: 'windows', app_version: '1', ...extra });
  });

  // The program runs on Linux whatever browser shows its window.
  it.each(['Mozilla/5.0 (X11; Linux x86_64)', 'Mozilla/5.0 (Windows NT 10.0)', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)'])(
    'names this machine linux under %s',
    async (userAgent) => {
      vi.stubGlobal('navigator', { userAgent });
      installFakeShell({ get_device_id: { reply: 'dev-1' }, get_hostname: { reply: 'desk' }, 'app:version': { reply: '1.0.0' }, get_backend_endpoint: { reject: 'none' } });
      expect((await clientPayload()).platform).toBe('linux');
    },
  );

  it('falls back to a stored or new device id when the core cannot give one', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Windows NT 10.0)' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeShell({ get_device_id: { reject: 'no id' } });
    const first = await clientPayload();
    expect(first).toEqual({ device_id: expect.stringMatching(/^[0-9a-f-]{36}$/), platform: 'linux', app_version: 'unknown' });
    expect((await clientPayload()).device_id).toBe(first.device_id);
    installStorage(new BrokenStorage());
    expect((await clientPayload()).device_id).toBe('unknown-device');
  });

  it('reports the core’s device id and the shell’s version', async () => {
    vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
    const shell = installFakeShell({
      get_device_id: { reply: 'dev-9' },
      get_hostname: { reply: 'desk' },
      'app:version': { reply: '2.4.4' },
      get_backend_endpoint: { reject: 'none' },
    });
    expect(await clientPayload()).toEqual({ device_id: 'dev-9', platform: 'linux', app_version: '2.4.4', hostname: 'desk' });
    expect(fixture.storage.getItem(KEYS.deviceId)).toBe('dev-9');
    expect(shell.ops.map((o) => o.operation)).toEqual(['app:version']);
  });
});
