import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_CLOUD_SERVER_URL } from '../../../src/shell/settings';
import { loadSavedAuthMode } from '../../../src/shell/workspace/authMode';
import { getConnection, heldWorkspaceToken, isConnected } from '../../../src/shell/workspace/connection';
import { completeAuth, completeEmailAuth, MISSING_TOKEN_TEXT, unreachableText } from '../../../src/shell/workspace/signIn';
import { installFakeFetch } from '../fakeFetch';
import { installFakeShell } from '../fakeShell';
import { ACCOUNT, SERVER, TOKEN, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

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
    const connection = await completeAuth(`${SERVER}//`, TOKEN);
    expect(connection).toMatchObject({ serverUrl: SERVER, accountId: ACCOUNT.id, authSource: 'lark', larkName: 'Co Lark', orgName: 'Co' });
    expect(loadSavedAuthMode()).toBe('workspace');
    expect(getConnection()?.jwt).toBe(TOKEN);
  });

  it.each([
    { name: 'auth/me refuses', me: { status: 401 }, error: 'Invalid or expired token' },
    { name: 'network failure on the organisation', me: { json: { account: ACCOUNT } }, org: { throws: new TypeError('Failed to fetch') }, error: unreachableText(SERVER) },
  ])('token sign-in fails: $name', async ({ me, org, error }) => {
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: me, ...(org ? { [`GET ${SERVER}/v1/orgs/me`]: org } : {}) });
    await expect(completeAuth(SERVER, TOKEN)).rejects.toThrow(error);
    expect(isConnected()).toBe(false);
  });

  it('an e-mail sign-in on the default server is personal and tolerates a failing organisation read', async () => {
    const fetch = installFakeFetch({
      [`POST ${DEFAULT_CLOUD_SERVER_URL}/v1/auth/desktop-email`]: { json: { token: TOKEN, account: ACCOUNT } },
      [`GET ${DEFAULT_CLOUD_SERVER_URL}/v1/orgs/me`]: { status: 500 },
      [`POST ${DEFAULT_CLOUD_SERVER_URL}/v1/clients/register`]: { json: { ok: true } },
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const connection = await completeEmailAuth(DEFAULT_CLOUD_SERVER_URL, ACCOUNT.email, 'pw', false);
    expect(connection).toMatchObject({ authSource: 'email', orgName: undefined, accountId: ACCOUNT.id });
    expect(loadSavedAuthMode()).toBe('personal');
    expect(JSON.parse(fetch.seen[0].body!)).toEqual({ email: ACCOUNT.email, password: 'pw', signup: false });
    const register = fetch.seen.find((r) => r.url.endsWith('/v1/clients/register'))!;
    expect(register.headers.authorization).toBe(`Bearer ${TOKEN}`);
    expect(JSON.parse(register.body!)).toMatchObject({ device_id: 'dev-1', hostname: 'desk' });
  });

  it.each([
    { name: 'server error text', answer: { status: 401, json: { error: 'Wrong email or password' } }, error: 'Wrong email or password' },
    { name: 'unparsable body', answer: { status: 500, text: '<html>' }, error: 'Email sign-in failed' },
    { name: 'success without a token', answer: { json: { account: ACCOUNT } }, error: MISSING_TOKEN_TEXT },
    { name: 'success with an empty token', answer: { json: { token: '', account: ACCOUNT } }, error: MISSING_TOKEN_TEXT },
    { name: 'success with a token that is no text', answer: { json: { token: 42, account: ACCOUNT } }, error: MISSING_TOKEN_TEXT },
    { name: 'no network', answer: { throws: new TypeError('Failed to fetch') }, error: unreachableText(SERVER) },
  ])('e-mail sign-in fails: $name', async ({ answer, error }) => {
    const fetch = installFakeFetch({ [`POST ${SERVER}/v1/auth/desktop-email`]: answer });
    await expect(completeEmailAuth(SERVER, 'a@b.c', 'pw', true)).rejects.toThrow(error);
    // Nothing is kept and nothing further is sent.
    expect(isConnected()).toBe(false);
    expect(heldWorkspaceToken()).toBeNull();
    expect(fetch.paths()).toEqual([`POST ${SERVER}/v1/auth/desktop-email`]);
  });

  it('an unanswered sign-in names the server that did not answer', async () => {
    installFakeFetch({ [`POST ${DEFAULT_CLOUD_SERVER_URL}/v1/auth/desktop-email`]: { throws: new TypeError('Failed to fetch') } });
    const failure = completeEmailAuth(`${DEFAULT_CLOUD_SERVER_URL}/`, 'a@b.c', 'a long password', true);
    await expect(failure).rejects.toThrow(
      'Couldn’t reach the workspace service at https://workspace.tolvane.app: it did not answer. Check your internet connection and try again, or choose “Connect a workspace” for another server.',
    );
  });
});
