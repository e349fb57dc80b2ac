import { describe, expect, it, vi } from 'vitest';
import { isConnected } from '../../../src/shell/workspace/connection';
import { checkConnection } from '../../../src/shell/workspace/serverChecks';
import { installFakeFetch } from '../fakeFetch';
import { ACCOUNT, SERVER, TOKEN, holdToken, storeConnection, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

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
    expect(await checkConnection()).toBe(result);
    expect(isConnected()).toBe(kept);
    expect(fetch.seen[0].headers.authorization).toBe(`Bearer ${TOKEN}`);
  });

  it('is missing without a token, and makes no request', async () => {
    storeConnection({ serverUrl: SERVER, accountId: ACCOUNT.id, email: ACCOUNT.email, authSource: 'email' });
    const fetch = installFakeFetch();
    expect(await checkConnection()).toBe('missing');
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
    const answer = checkConnection();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fetch.seen[0].signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answer).toBe('connected');
  });
});
