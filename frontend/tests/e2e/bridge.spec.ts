// The shell's bridge in a real browser with a scripted core (hesk_bridge_server), for what the
// program cannot show until its core answers: commands tagged with their window, the core's
// rejections, the core's events and a page's events reaching the core, and a dropped stream.
// The program itself, with its printed addresses, globals, calls and page events between
// windows, is in desktop.spec.ts.
import type { Browser, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { BridgeServer } from './harness/bridgeServer';
import { controlClock } from './harness/fakeBridge';

let server: BridgeServer;

test.beforeAll(async () => {
  server = await BridgeServer.start();
});

test.afterAll(async () => {
  await server?.stop();
});

// Opens the window `label` at a fresh printed address in `page`.
async function openWindow(page: Page, label: string): Promise<void> {
  await page.goto(await server.address(label));
  await page.waitForFunction(() => '__TOLVANE_BRIDGE__' in window);
}

// Runs `body` in the page with the bridge as `b`, returning its value or its rejection text.
async function inPage(page: Page, body: string): Promise<unknown> {
  return page.evaluate(async (source) => {
    const b = (window as unknown as Record<string, unknown>).__TOLVANE_BRIDGE__;
    const run = new Function('b', `return (async () => { ${source} })();`) as (b: unknown) => Promise<unknown>;
    try {
      return { ok: await run(b) };
    } catch (err) {
      return { rejected: typeof err === 'string' ? err : String(err) };
    }
  }, body);
}

async function freshPage(browser: Browser): Promise<Page> {
  const context = await browser.newContext();
  return context.newPage();
}

test('calls reach the core tagged with their window and reject with the core text', async ({ browser }) => {
  const page = await freshPage(browser);
  await openWindow(page, 'meeting-pill');
  expect(await inPage(page, `return b.invoke('echo', { meetingId: 'm-1' });`)).toEqual({
    ok: { command: 'echo', args: { meetingId: 'm-1' }, label: 'meeting-pill' },
  });
  expect(await inPage(page, `return b.invoke('fail', { message: 'invalid meeting id' });`)).toEqual({
    rejected: 'invalid meeting id',
  });
  expect(await inPage(page, `return b.call('window:outer_position');`)).toEqual({
    ok: { operation: 'window:outer_position', label: 'meeting-pill' },
  });
  await page.context().close();
});

test('events go from the core to the windows that listen, and from a page to the core', async ({ browser }) => {
  const context = await browser.newContext();
  const main = await context.newPage();
  const bar = await context.newPage();
  await openWindow(main, 'main');
  await openWindow(bar, 'status-bar');
  const listen = `
    window.__got = window.__got || [];
    window.__off = window.__off || {};
    for (const name of ['app-state', 'tolvane://apply-update', 'sentinel']) {
      window.__off[name] = await b.listen(name, (payload) => window.__got.push([name, payload]));
    }`;
  await inPage(main, listen);
  await inPage(bar, listen);
  const got = (page: Page) => page.evaluate(() => (window as unknown as { __got: unknown[] }).__got);

  // From the core, to all, then to one window; the sentinel comes last to every page.
  await inPage(main, `await b.invoke('emit', { event: 'app-state', payload: { state: 'idle' } });`);
  await inPage(main, `await b.invoke('emit_to', { label: 'status-bar', event: 'app-state', payload: 2 });`);
  await inPage(main, `await b.invoke('emit', { event: 'sentinel', payload: 0 });`);
  await expect.poll(() => got(main)).toEqual([['app-state', { state: 'idle' }], ['sentinel', 0]]);
  await expect.poll(() => got(bar)).toEqual([['app-state', { state: 'idle' }], ['app-state', 2], ['sentinel', 0]]);

  // From a page to the core, with its sender and target.
  await inPage(bar, `await b.emitTo('main', 'tolvane://apply-update', { requestedAt: 5 });`);
  await expect
    .poll(() => server.pageEvents.filter((e) => e.event === 'tolvane://apply-update'))
    .toEqual([{ event: 'tolvane://apply-update', payload: { requestedAt: 5 }, sender: 'status-bar', target: 'main' }]);

  // After its unlisten a handler hears nothing more.
  await inPage(main, `window.__off['app-state']();`);
  await inPage(main, `await b.invoke('emit', { event: 'app-state', payload: 3 });`);
  await inPage(main, `await b.invoke('emit', { event: 'sentinel', payload: 2 });`);
  await expect.poll(() => got(main)).toEqual([
    ['app-state', { state: 'idle' }],
    ['sentinel', 0],
    ['tolvane://apply-update', { requestedAt: 5 }],
    ['sentinel', 2],
  ]);
  await context.close();
});

test('a page whose stream the shell dropped listens again on a new one', async ({ browser }) => {
  const page = await freshPage(browser);
  await openWindow(page, 'main');
  await inPage(page, `
    window.__got = [];
    await b.listen('app-state', (payload) => window.__got.push(payload));`);
  // One event larger than the shell queues for a reader makes it drop the stream.
  await inPage(page, `await b.invoke('emit_big', { event: 'app-state', size: 9 * 1024 * 1024 });`);
  await expect
    .poll(
      async () => {
        await inPage(page, `await b.invoke('emit', { event: 'app-state', payload: 'again' });`);
        return page.evaluate(() => (window as unknown as { __got: unknown[] }).__got.includes('again'));
      },
      { timeout: 10_000 },
    )
    .toBe(true);
  await page.context().close();
});

test('a page left open after its shell is gone backs off, then stops asking and says so once', async ({ browser }) => {
  const gone = await BridgeServer.start();
  const page = await freshPage(browser);
  const warnings: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'warning') warnings.push(message.text());
  });
  const clock = await controlClock(page);
  await page.goto(await gone.address('main'));
  await page.waitForFunction(() => '__TOLVANE_BRIDGE__' in window);
  await inPage(page, `for (const name of ['app-state', 'voice-status', 'voice-done', 'vocab-toast', 'nav-settings', 'learning_saved']) await b.listen(name, () => {});`);
  await gone.stop();
  const reopening = () => warnings.filter((w) => w.startsWith('[bridge] listening again failed'));
  const gaveUp = () => warnings.filter((w) => w.startsWith('[bridge] the shell no longer answers this page'));
  // Reopenings after 1, 2, 4, 8, 16 and 32 s of the page clock, each one line for all listeners,
  // then one line that it stops. Each step hands the page its failed fetch before the next.
  for (let second = 0; second < 100; second++) await clock.runFor(1_000);
  expect(gaveUp()).toHaveLength(1);
  expect(reopening()).toHaveLength(6);
  expect(reopening()[0]).toMatch(/\(\d+ listeners\) Failed to fetch$/);
  const seen = warnings.length;
  for (let minute = 0; minute < 5; minute++) await clock.runFor(60_000);
  expect(warnings.length).toBe(seen);
  await page.context().close();
});
