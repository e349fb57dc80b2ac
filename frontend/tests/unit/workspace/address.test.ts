import { describe, expect, it } from 'vitest';
import {
  credentialsAllowed,
  forgetWorkspaceUrl,
  getRecentWorkspaceUrls,
  normalizeServerUrl,
  rememberWorkspaceUrl,
} from '../../../src/shell/workspace/address';
import { INSECURE_SERVER_TEXT } from '../../../src/shell/workspace/fetchWithTimeout';
import { KEYS } from '../../../src/shell/workspace/keys';
import { completeAuth, completeEmailAuth } from '../../../src/shell/workspace/signIn';
import { installFakeFetch } from '../fakeFetch';
import { TOKEN, useWorkspaceFixture } from './fixture';

const fixture = useWorkspaceFixture();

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
    expect(normalizeServerUrl(input)).toBe(output);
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
    expect(credentialsAllowed(url)).toBe(ok);
  });

  it('refuses a sign-in to a plain-http server without sending the password', async () => {
    const fetch = installFakeFetch();
    await expect(completeEmailAuth('http://work.example.test', 'a@b.c', 'secret', false)).rejects.toThrow(
      INSECURE_SERVER_TEXT,
    );
    await expect(completeAuth('http://work.example.test/', TOKEN)).rejects.toThrow(INSECURE_SERVER_TEXT);
    expect(fetch.seen).toEqual([]);
  });
});

describe('recent workspace addresses', () => {
  it('moves a known address to the front and keeps five', () => {
    for (const n of [1, 2, 3, 4, 5]) rememberWorkspaceUrl(`https://s${n}.example.test/`);
    rememberWorkspaceUrl('https://s3.example.test/v1');
    expect(getRecentWorkspaceUrls()).toEqual([
      'https://s3.example.test',
      'https://s5.example.test',
      'https://s4.example.test',
      'https://s2.example.test',
      'https://s1.example.test',
    ]);
    rememberWorkspaceUrl('https://s6.example.test');
    expect(getRecentWorkspaceUrls()).toHaveLength(5);
    expect(getRecentWorkspaceUrls()).not.toContain('https://s1.example.test');
    forgetWorkspaceUrl('https://s5.example.test/');
    expect(getRecentWorkspaceUrls()).not.toContain('https://s5.example.test');
  });

  it('reads an unreadable list as empty and skips blank entries', () => {
    fixture.storage.setItem(KEYS.recentUrls, '{oops');
    expect(getRecentWorkspaceUrls()).toEqual([]);
    fixture.storage.setItem(KEYS.recentUrls, JSON.stringify(['', '  ', 7, 'https://a.example.test/']));
    expect(getRecentWorkspaceUrls()).toEqual(['https://a.example.test']);
  });
});
