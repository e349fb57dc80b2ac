// The real desktop program stopped and started again over the same home, while the user's browser
// stays open: the windows come back at the address they had, so what their pages stored (here the
// set-up flow's progress) is still there. When another program holds the last port, the program
// says so in one line and opens at a new address. A page of the first run left open meanwhile
// backs off while the program is gone and, once the next run refuses its token, says in one
// sentence that it belongs to the earlier run and stops asking.
import { createServer, type Server } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page, Request } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';

let home: string;
let context: BrowserContext | undefined;
let running: DesktopProgram | undefined;

test.beforeEach(() => {
  home = mkdtempSync(join(tmpdir(), 'tolvane-e2e-restart-'));
});

test.afterEach(async () => {
  await context?.close();
  context = undefined;
  await running?.stop();
  running = undefined;
  rmSync(home, { recursive: true, force: true });
});

async function run(): Promise<DesktopProgram> {
  running = await DesktopProgram.start({ home });
  return running;
}

async function stop(program: DesktopProgram): Promise<void> {
  expect(await program.stop()).toBe(0);
  running = undefined;
}

// Opens the window's printed address and waits for the live, bridged main page.
async function openMain(program: DesktopProgram): Promise<Page> {
  const page = await context!.newPage();
  await page.goto(program.addresses.main);
  await expect(page.locator('[data-window="main"]')).toBeVisible();
  expect(await page.evaluate(() => typeof (window as unknown as { __TOLVANE_BRIDGE__?: unknown }).__TOLVANE_BRIDGE__)).toBe(
    'object',
  );
  return page;
}

test('what the main page stored is read back by the next run’s page at the same address', async ({ browser }) => {
  context = await browser.newContext();
  const first = await run();
  let main = await openMain(first);
  const flow = () => main.locator('[data-screen="onboarding"]');
  await expect(flow()).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  await expect(flow()).toHaveAttribute('data-onboarding-step', 'account');
  await main.evaluate(() => localStorage.setItem('tolvane-e2e-kept', 'stored by the first run'));
  await main.close();
  await stop(first);

  const second = await run();
  expect(second.origin).toBe(first.origin);
  main = await openMain(second);
  expect(await main.evaluate(() => localStorage.getItem('tolvane-e2e-kept'))).toBe('stored by the first run');
  // The set-up flow goes on where the user left it instead of welcoming them again.
  await expect(flow()).toHaveAttribute('data-onboarding-step', 'account');
});

test('when the last port is taken the program says so in one line and opens at a new address', async ({ browser }) => {
  context = await browser.newContext();
  const first = await run();
  const lastPort = Number(new URL(first.origin).port);
  await stop(first);

  // Another program now listens where the windows were.
  const other: Server = createServer();
  await new Promise<void>((listening, failed) => {
    other.once('error', failed);
    other.listen(lastPort, '127.0.0.1', listening);
  });
  try {
    const second = await run();
    const moved = new URL(second.origin);
    expect(moved.hostname).toBe(new URL(first.origin).hostname);
    expect(Number(moved.port)).not.toBe(lastPort);
    await openMain(second);
    const said = () => second.logLines.filter((line) => line.includes(`last port ${lastPort}`));
    await expect.poll(() => said().length).toBe(1);
    expect(said()[0]).toContain(`[bridge] the windows' last port ${lastPort} is taken`);
    await stop(second);

    // The new address is the one kept from then on.
    const third = await run();
    expect(third.origin).toBe(second.origin);
  } finally {
    await new Promise((closed) => other.close(closed));
  }
});

// Bridge requests of a page, by how they ended: refused by the shell (403), never reaching one,
// and those still out (the held-open event stream aside).
function countBridgeRequests(page: Page) {
  const out = new Set<Request>();
  const counts = { refused: 0, unreachable: 0, out: () => out.size };
  const isCall = (url: string) => url.includes('/__bridge/') && !url.includes('/__bridge/events');
  page.on('request', (request) => {
    if (isCall(request.url())) out.add(request);
  });
  page.on('requestfinished', (request) => out.delete(request));
  page.on('requestfailed', (request) => {
    out.delete(request);
    if (request.url().includes('/__bridge/')) counts.unreachable += 1;
  });
  page.on('response', (response) => {
    if (response.url().includes('/__bridge/') && response.status() === 403) counts.refused += 1;
  });
  return counts;
}

test('a page left open across a restart backs off, then says it belongs to the earlier run and stops asking', async ({
  browser,
}) => {
  context = await browser.newContext();
  const first = await run();
  const main = await context.newPage();
  await main.clock.install();
  await main.goto(first.addresses.main);
  await expect(main.locator('[data-screen="onboarding"]')).toBeVisible();
  const counts = countBridgeRequests(main);
  // A minute of the page's time in poll-sized steps, each step's calls settled before the next.
  const aMinute = async () => {
    for (let step = 0; step < 24; step += 1) {
      await main.clock.runFor(2_500);
      await expect.poll(() => counts.out()).toBe(0);
    }
  };

  await stop(first);
  await aMinute();
  expect(counts.unreachable).toBeGreaterThan(0);
  // By then the pauses have grown to half a minute and more: two more minutes bring a few asks,
  // where without the back-off every poller asks at every step (some fifty a minute).
  const unreachableAfterAMinute = counts.unreachable;
  await aMinute();
  await aMinute();
  expect(counts.unreachable - unreachableAfterAMinute).toBeLessThanOrEqual(4);

  const second = await run();
  expect(second.origin).toBe(first.origin);
  await aMinute();
  await expect(main.getByTestId('old-window-text')).toHaveText(
    'This window belongs to an earlier run of Tolvane. Open the window of the Tolvane that runs now: reloading this one does not connect it again.',
  );
  await expect(main.locator('[data-screen="onboarding"]')).toHaveCount(0);
  const refusedOnce = counts.refused;
  expect(refusedOnce).toBeGreaterThan(0);
  await aMinute();
  await aMinute();
  // Only the event stream's own reopenings, which end by themselves, may still be refused.
  expect(counts.refused - refusedOnce).toBeLessThanOrEqual(6);
  expect(counts.refused).toBeLessThanOrEqual(8);
  await main.close();
  await stop(second);
});
