import { describe, expect, it } from 'vitest';
import { exportMeetingToLark } from '../../../src/shell/workspace/larkExport';
import { installFakeFetch } from '../fakeFetch';
import { ACCOUNT, SERVER, TOKEN, holdToken, storeConnection, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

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
    expect(await exportMeetingToLark(payload)).toEqual(result);
  });

  it('without a connection makes no request', async () => {
    const fetch = installFakeFetch();
    expect(await exportMeetingToLark(payload)).toEqual({ ok: false, code: 'not_connected', message: 'Not connected to your workspace.' });
    expect(fetch.seen).toEqual([]);
  });
});
