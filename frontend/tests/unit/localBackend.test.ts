import { afterEach, describe, expect, it, vi } from 'vitest';
import * as lb from '../../src/shell/localBackend';
import { installFakeFetch } from './fakeFetch';
import { installFakeShell, removeFakeShell } from './fakeShell';

const BASE = 'http://127.0.0.1:4321';

afterEach(() => {
  removeFakeShell();
  vi.unstubAllGlobals();
});

function withEndpoint(endpoint: unknown = { url: BASE, secret: 's3cret' }) {
  installFakeShell({ get_backend_endpoint: { reply: endpoint } });
}

describe('localBackendFetch', () => {
  it.each([
    { name: 'no shell', setup: () => {} },
    { name: 'command fails', setup: () => installFakeShell({ get_backend_endpoint: { reject: 'down' } }) },
    { name: 'no secret', setup: () => withEndpoint({ url: BASE, secret: '' }) },
    { name: 'no url', setup: () => withEndpoint({ secret: 'x' }) },
  ])('makes no request without an endpoint: $name', async ({ setup }) => {
    setup();
    const fetch = installFakeFetch();
    expect(await lb.localBackendFetch('/v1/x')).toBeNull();
    expect(fetch.seen).toEqual([]);
  });

  it.each([
    { name: 'body without type gets JSON', init: { method: 'POST', body: '{}' }, type: 'application/json' },
    { name: 'caller’s type is kept', init: { method: 'POST', body: 'a=1', headers: { 'Content-Type': 'text/plain' } }, type: 'text/plain' },
    { name: 'no body, no type', init: { method: 'GET' }, type: undefined },
  ])('headers: $name', async ({ init, type }) => {
    withEndpoint();
    const fetch = installFakeFetch({ [`${init.method} ${BASE}/v1/x`]: { json: {} } });
    await lb.localBackendFetch('/v1/x', init);
    expect(fetch.seen[0].headers.authorization).toBe('Bearer s3cret');
    expect(fetch.seen[0].headers['content-type']).toBe(type);
  });

  it('answers none when the request throws', async () => {
    withEndpoint();
    installFakeFetch();
    expect(await lb.localBackendFetch('/v1/x')).toBeNull();
  });
});

describe('members', () => {
  it.each([
    { name: 'status on success', run: () => lb.getMigrationStatus(), key: 'GET /v1/server-migration/status', answer: { json: { status: 'completed' } }, result: { status: 'completed' } },
    { name: 'status on failure', run: () => lb.getMigrationStatus(), key: 'GET /v1/server-migration/status', answer: { status: 500, json: { status: 'failed' } }, result: null },
    { name: 'run keeps an error body', run: () => lb.runMigration(), key: 'POST /v1/server-migration/run', answer: { status: 500, json: { status: 'failed' } }, result: { status: 'failed' } },
    { name: 'run with unparsable body', run: () => lb.runMigration(), key: 'POST /v1/server-migration/run', answer: { text: 'nope' }, result: null },
    { name: 'settings sync', run: () => lb.syncServerSettings(), key: 'POST /v1/server-settings/sync', answer: { status: 409, json: { ok: false } }, result: { ok: false } },
    { name: 'vault sync', run: () => lb.syncCredentialVault(), key: 'POST /v1/runtime/credentials/sync', answer: { json: { failed: true } }, result: { failed: true } },
    { name: 'vocab status on failure', run: () => lb.companyVocabStatus(), key: 'GET /v1/company-vocab/status', answer: { status: 404, json: {} }, result: null },
  ])('$name', async ({ run, key, answer, result }) => {
    withEndpoint();
    const [method, path] = key.split(' ');
    const fetch = installFakeFetch({ [`${method} ${BASE}${path}`]: answer });
    expect(await run()).toEqual(result);
    if (method === 'POST') expect(fetch.seen[0].body).toBe('{}');
  });

  it('sends the vocabulary requests with their force flag and device id', async () => {
    withEndpoint();
    const fetch = installFakeFetch({
      [`POST ${BASE}/v1/company-vocab/sync`]: { json: { changed: true, bucket: { version: 'v2' } } },
      [`POST ${BASE}/v1/company-vocab/upload-user-summary`]: { json: { ok: true } },
    });
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    await lb.syncCompanyVocab();
    await lb.postUserVocabSummary('dev-1', true);
    expect(fetch.seen.map((r) => JSON.parse(r.body!))).toEqual([{ force: false }, { device_id: 'dev-1', force: true }]);
    expect(info.mock.calls.map((c) => c[0])).toEqual(['[enterprise] company vocabulary synced', '[enterprise] uploaded vocab summary']);
  });
});
