// The windows' session cookie stays with the program: a browser scopes cookies by host and not
// by port, so the program serves its windows on a name of its own under localhost. Another
// server on this machine that the same browser visits never receives the cookie.
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';

test.describe.configure({ mode: 'serial' });

let program: DesktopProgram;
let context: BrowserContext;
let main: Page;
let other: Server;
let otherPort: number;
const otherHeard: IncomingHttpHeaders[] = [];

test.beforeAll(async ({ browser }) => {
  program = await DesktopProgram.start();
  // Any other local server: it keeps the headers of every request it gets.
  other = createServer((req, res) => {
    otherHeard.push(req.headers);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>another local server</title><p>hello</p>');
  });
  await new Promise<void>((resolve) => other.listen(0, '127.0.0.1', resolve));
  otherPort = (other.address() as AddressInfo).port;
  context = await browser.newContext();
  main = await context.newPage();
});

test.afterAll(async () => {
  await context?.close();
  await new Promise((resolve) => other?.close(resolve));
  await program?.stop();
});

test('the main window opens with its bridge on the program’s own host name', async () => {
  expect(program.origin).toMatch(/^http:\/\/t-[0-9a-f]{16}\.localhost:\d+$/);
  await main.goto(program.addresses.main);
  await expect(main.locator('[data-window="main"]')).toBeVisible();
  expect(new URL(main.url()).origin).toBe(program.origin);
  expect(await main.evaluate(() => typeof (window as unknown as { __TOLVANE_BRIDGE__?: unknown }).__TOLVANE_BRIDGE__)).toBe(
    'object',
  );
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'tolvane-session-main');
  expect(session).toBeDefined();
  // Host-only, for the program's name alone.
  expect(session?.domain).toBe(new URL(program.origin).hostname);
  expect(session?.httpOnly).toBe(true);
  expect(session?.sameSite).toBe('Strict');
});

test('another local server the browser visits never receives the session cookie', async () => {
  for (const host of ['127.0.0.1', 'localhost']) {
    const page = await context.newPage();
    await page.goto(`http://${host}:${otherPort}/`);
    await expect(page.locator('p')).toHaveText('hello');
    // A request of its own page, too, as a script there would make it.
    await page.evaluate(async () => {
      await fetch('/probe', { credentials: 'include' });
    });
    await page.close();
  }
  expect(otherHeard.length).toBeGreaterThanOrEqual(4);
  for (const headers of otherHeard) {
    expect(headers.cookie ?? '').not.toContain('tolvane-session');
  }
});

test('the bare loopback address of the program only leads to its name', async () => {
  const port = new URL(program.origin).port;
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/index.html`);
  expect(new URL(page.url()).origin).toBe(program.origin);
  // The cookie came along at the name, so the window is the bridged one again.
  await expect(page.locator('[data-window="main"]')).toBeVisible();
  expect(await page.evaluate(() => typeof (window as unknown as { __TOLVANE_BRIDGE__?: unknown }).__TOLVANE_BRIDGE__)).toBe(
    'object',
  );
  const bare = await context.cookies(`http://127.0.0.1:${port}/`);
  expect(bare.filter((c) => c.name.startsWith('tolvane-session'))).toEqual([]);
  await page.close();
});
