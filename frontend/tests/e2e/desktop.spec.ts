// The real desktop program without a display: its printed window addresses opened in a browser,
// the bridge globals in its pages, and calls and events through it to the headless shell.
import { createServer, request, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Browser, BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { BRIDGE_PATHS, TOKEN_HEADER, WINDOW_PAGES } from '../../contract/bridge';
import { DesktopProgram } from './harness/desktopProgram';

test.describe.configure({ mode: 'serial' });

// A POST from outside any browser, with exactly the headers given.
function post(url: string, headers: Record<string, string>, body: string): Promise<{ status: number; text: string }> {
  // Every *.localhost name is the loopback address, as browsers resolve it; the system resolver
  // may not know that, so the request goes to 127.0.0.1 with the name in its Host header.
  const target = new URL(url);
  const options = {
    method: 'POST',
    host: '127.0.0.1',
    port: target.port,
    path: target.pathname + target.search,
    headers: { Host: target.host, ...headers, 'Content-Length': Buffer.byteLength(body) },
  };
  return new Promise((resolvePost, reject) => {
    const req = request(options, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk: string) => (text += chunk));
      res.on('end', () => resolvePost({ status: res.statusCode ?? 0, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

let program: DesktopProgram;
let context: BrowserContext;
const pages: Record<string, Page> = {};

// Runs `body` in the page with the bridge as `b`, returning its value or its rejection text.
async function inPage(page: Page, body: string): Promise<unknown> {
  return page.evaluate(async (source) => {
    const b = (window as unknown as Record<string, unknown>).__TOLVANE_BRIDGE__;
    const run = new Function('b', `return (async () => { ${source} })();`) as (b: unknown) => Promise<unknown>;
    try {
      return { ok: await run(b) };
    } catch (err) {
      return { rejected: typeof err === 'string' ? err : err instanceof Error ? err.message : String(err) };
    }
  }, body);
}

async function openPrinted(browser: Browser): Promise<void> {
  context = await browser.newContext();
  for (const label of ['main', 'status-bar', 'meeting-pill'] as const) {
    const page = await context.newPage();
    await page.goto(program.addresses[label]);
    await page.waitForFunction(() => '__TOLVANE_BRIDGE__' in window);
    pages[label] = page;
  }
}

test.beforeAll(async ({ browser }) => {
  // No session bus, so no notification service: the shell says so instead of granting.
  program = await DesktopProgram.start({ env: { DBUS_SESSION_BUS_ADDRESS: '' } });
  await openPrinted(browser);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
});

test('the printed main address opens the main page with the meta of label main, once', async ({ browser }) => {
  const address = program.addresses.main;
  expect(address).toMatch(/^http:\/\/t-[0-9a-f]{16}\.localhost:\d+\/index\.html\?launch=[0-9a-f]{64}$/);
  const main = pages.main;
  // The browser keeps an address without the code.
  expect(main.url()).toBe(`${program.origin}/index.html`);
  const first = await main.evaluate(() => {
    const w = window as unknown as Record<string, unknown>;
    const meta = w.__TOLVANE_BRIDGE_META__ as { protocol: number; label: string; token: string };
    return {
      meta: { ...meta },
      frozen: Object.isFrozen(meta) && Object.isFrozen(w.__TOLVANE_BRIDGE__),
      attribute: document.querySelector('[data-tolvane-meta]') !== null,
      cookieSeen: document.cookie.includes('tolvane-session'),
    };
  });
  expect(first.meta).toEqual({ protocol: 1, label: 'main', token: expect.stringMatching(/^[0-9a-f]{64}$/) });
  expect(address).not.toContain(first.meta.token);
  expect(first.frozen).toBe(true);
  expect(first.attribute).toBe(false);
  expect(first.cookieSeen).toBe(false);
  const labels = await Promise.all(
    ['status-bar', 'meeting-pill'].map((l) =>
      pages[l].evaluate(() => (window as unknown as { __TOLVANE_BRIDGE_META__: { label: string } }).__TOLVANE_BRIDGE_META__.label),
    ),
  );
  expect(labels).toEqual(['status-bar', 'meeting-pill']);

  // A second tab of the same browser gets the bridge again; the spent address, or the page
  // itself, in another browser gets preview mode.
  const tab = await context.newPage();
  await tab.goto(`${program.origin}/${WINDOW_PAGES.main}`);
  expect(await tab.evaluate(() => (window as unknown as { __TOLVANE_BRIDGE_META__?: { token: string } }).__TOLVANE_BRIDGE_META__?.token)).toBe(
    first.meta.token,
  );
  await tab.close();
  for (const url of [address, `${program.origin}/${WINDOW_PAGES.main}`]) {
    const other = await (await browser.newContext()).newPage();
    await other.goto(url);
    const globals = await other.evaluate(() => ['__TOLVANE_BRIDGE__', '__TOLVANE_BRIDGE_META__'].filter((g) => g in window));
    expect(globals, url).toEqual([]);
    await other.context().close();
  }
});

test('the dispatcher answers bound commands and leaves unknown names to the shell', async () => {
  const hostname = await inPage(pages.main, `return b.invoke('get_hostname', {});`);
  expect(typeof (hostname as { ok?: unknown }).ok).toBe('string');
  // A fresh home has no saved digests.
  expect(await inPage(pages.main, `return b.invoke('meeting_engine_list_digests', {});`)).toEqual({ ok: [] });
  expect(await inPage(pages['meeting-pill'], `return b.invoke('no_such_command', {});`)).toEqual({
    rejected: 'Command no_such_command not found',
  });
});

test('a granted call is answered by the shell and a refused one gets the ACL text', async () => {
  expect(await inPage(pages.main, `return b.call('window:is_visible');`)).toEqual({ ok: true });
  expect(await inPage(pages['status-bar'], `return b.call('window:is_visible');`)).toEqual({ ok: false });
  // This build does not update itself, and the check says so instead of "no newer release".
  expect(await inPage(pages.main, `return b.call('updater:check');`)).toEqual({
    rejected: 'This build does not update itself: install a newer build of Tolvane to update.',
  });
  expect(await inPage(pages.main, `return b.call('notification:is_permission_granted');`)).toEqual({ ok: false });
  expect(await inPage(pages.main, `return b.call('notification:permission_state');`)).toEqual({ ok: 'unavailable' });
  expect(await inPage(pages.main, `return b.call('window:close', {});`)).toEqual({
    rejected: 'Command window:close not allowed by ACL',
  });
  expect(await inPage(pages['meeting-pill'], `return b.call('process:exit', { code: 1 });`)).toEqual({
    rejected: 'Command process:exit not allowed by ACL',
  });
  expect(await inPage(pages.main, `return b.convertFileSrc('/home/u/.local/share/Glossmere/a b.wav');`)).toEqual({
    ok: `${program.origin}/__local-asset/%2Fhome%2Fu%2F.local%2Fshare%2FGlossmere%2Fa%20b.wav`,
  });
});

test('an event one page emits reaches the listeners of the other windows', async () => {
  const listen = `
    window.__got = [];
    for (const name of ['tolvane://apply-update', 'sentinel']) {
      await b.listen(name, (payload) => window.__got.push([name, payload]));
    }`;
  for (const label of ['main', 'status-bar', 'meeting-pill']) await inPage(pages[label], listen);
  const got = (label: string) => pages[label].evaluate(() => (window as unknown as { __got: unknown[] }).__got);

  await inPage(pages.main, `await b.emitTo('status-bar', 'tolvane://apply-update', { requestedAt: 5 });`);
  await inPage(pages.main, `await b.emit('sentinel', 1);`);
  await expect.poll(() => got('status-bar')).toEqual([
    ['tolvane://apply-update', { requestedAt: 5 }],
    ['sentinel', 1],
  ]);
  await expect.poll(() => got('main')).toEqual([['sentinel', 1]]);
  await expect.poll(() => got('meeting-pill')).toEqual([['sentinel', 1]]);
});

test('a page of another origin cannot call the bridge', async () => {
  const token = await pages.main.evaluate(
    () => (window as unknown as { __TOLVANE_BRIDGE_META__: { token: string } }).__TOLVANE_BRIDGE_META__.token,
  );
  // Another site on this machine, even one that somehow holds the token.
  const other: Server = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise<void>((r) => other.listen(0, '127.0.0.1', r));
  const otherOrigin = `http://127.0.0.1:${(other.address() as AddressInfo).port}`;
  try {
    const page = await context.newPage();
    await page.goto(otherOrigin);
    const attempt = await page.evaluate(
      async ({ origin, path, header, token }) => {
        const tries: string[] = [];
        const attempts: Record<string, string>[] = [{ [header]: token, 'Content-Type': 'application/json' }, {}];
        for (const headers of attempts) {
          try {
            const res = await fetch(`${origin}${path}`, {
              method: 'POST',
              headers,
              body: JSON.stringify({ command: 'get_snapshot' }),
            });
            tries.push(`answered ${res.status}`);
          } catch {
            tries.push('refused');
          }
        }
        return tries;
      },
      { origin: program.origin, path: BRIDGE_PATHS.invoke, header: TOKEN_HEADER, token },
    );
    expect(attempt).toEqual(['refused', 'refused']);
    await page.close();

    // What the program answers a request that carries that page's Origin, token or not.
    const outside: Record<string, string>[] = [{ Origin: otherOrigin, [TOKEN_HEADER]: token }, { Origin: otherOrigin }];
    for (const headers of outside) {
      const res = await post(
        `${program.origin}${BRIDGE_PATHS.invoke}`,
        { ...headers, 'Content-Type': 'application/json' },
        JSON.stringify({ command: 'get_snapshot' }),
      );
      expect(res.status).toBe(403);
      expect(res.text).not.toContain(token);
    }
  } finally {
    await new Promise((r) => other.close(r));
  }
});

test('SIGTERM ends the program with exit status 0', async () => {
  await context.close();
  expect(await program.stop()).toBe(0);
});
