import { afterEach, describe, expect, it, vi } from 'vitest';
import { bugReportBase, bugReportPage, defaultBugPage, sessionPage } from '../../../src/shell/sidebar/bugReport';
import { installFakeFetch } from '../fakeFetch';

const BASE = 'https://work.example.test';
const SESSION = `POST ${BASE}/v1/bug-reports/session`;

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the bug-report address', () => {
  it.each([
    { name: 'a connected server with slashes', server: 'https://co.example.test/tenant///', base: 'https://co.example.test/tenant' },
    { name: 'no connection', server: null, base: 'https://cloud.example.test' },
    { name: 'a blank server', server: '  ', base: 'https://cloud.example.test' },
  ])('base for $name', ({ server, base }) => {
    expect(bugReportBase(server, 'https://cloud.example.test/')).toBe(base);
  });

  it.each([
    { name: 'only the version (no device id, no snapshot)', facts: { app_version: '2.4.4', platform: null, device_id: null }, page: `${BASE}/report-bug?app_version=2.4.4` },
    { name: 'everything, trimmed', facts: { app_version: ' 2.4.4 ', platform: 'windows', device_id: ' dev 1 ' }, page: `${BASE}/report-bug?app_version=2.4.4&platform=windows&device_id=dev+1` },
    { name: 'blank values', facts: { app_version: '  ', platform: '', device_id: undefined }, page: `${BASE}/report-bug` },
  ])('default page with $name', ({ facts, page }) => {
    expect(defaultBugPage(`${BASE}/tenant`, facts)).toBe(page);
  });

  it.each([
    { name: 'a full address', body: { url: 'https://portal.example.test/s/1', path: '/ignored' }, page: 'https://portal.example.test/s/1' },
    { name: 'a path', body: { path: '/report-bug/session/9' }, page: `${BASE}/report-bug/session/9` },
    { name: 'a relative path', body: { path: 'report-bug/7' }, page: `${BASE}/report-bug/7` },
    { name: 'a url that is not a text', body: { url: 5, path: '/p' }, page: `${BASE}/p` },
    { name: 'a blank url', body: { url: '  ' }, page: null },
    { name: 'another scheme', body: { url: 'file:///etc/passwd' }, page: null },
    { name: 'not an object', body: 'https://x.example.test', page: null },
  ])('session answer with $name', ({ body, page }) => {
    expect(sessionPage(body, BASE)).toBe(page);
  });
});

describe('opening the bug page', () => {
  const facts = { app_version: '2.4.4', platform: 'windows', device_id: 'dev-1' };
  const fallback = `${BASE}/report-bug?app_version=2.4.4&platform=windows&device_id=dev-1`;

  it('asks the server for a session page with the token and the facts', async () => {
    const fetch = installFakeFetch({ [SESSION]: { json: { path: '/report-bug/session/abc' } } });
    await expect(bugReportPage(BASE, 'tok-1', facts)).resolves.toBe(`${BASE}/report-bug/session/abc`);
    expect(fetch.seen).toHaveLength(1);
    expect(fetch.seen[0].headers).toMatchObject({ authorization: 'Bearer tok-1', 'content-type': 'application/json' });
    expect(JSON.parse(fetch.seen[0].body!)).toEqual(facts);
  });

  it.each([
    { name: 'an error status', answer: { status: 500, json: { url: 'https://x.example.test' } } },
    { name: 'a body that is not JSON', answer: { text: 'oops' } },
    { name: 'no page in the body', answer: { json: { ok: true } } },
    { name: 'a network failure', answer: { throws: new TypeError('Failed to fetch') } },
  ])('falls back to the default page on $name', async ({ answer }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeFetch({ [SESSION]: answer });
    await expect(bugReportPage(BASE, 'tok-1', facts)).resolves.toBe(fallback);
  });

  it('asks nothing without a token, or when the token would travel in the clear', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fetch = installFakeFetch({});
    await expect(bugReportPage(BASE, null, facts)).resolves.toBe(fallback);
    await expect(bugReportPage('http://work.example.test', 'tok-1', { app_version: '1' })).resolves.toBe(
      'http://work.example.test/report-bug?app_version=1',
    );
    expect(fetch.seen).toEqual([]);
  });
});
