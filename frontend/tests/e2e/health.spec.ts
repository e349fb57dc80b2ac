import type { Page, Route } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';

// The backend's address is answered by the core; the browser never reaches it, every ping is
// answered here.
const BACKEND = 'http://127.0.0.1:9';

type Ping = { level: string } | 'down';

test('the health monitor shows the overlay after two bad pings and clears it on the first good one', async ({ page }) => {
  const clock = await controlClock(page);
  await workspace.reset();
  await storeConnection(page);
  await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: { state: 'idle', platform: 'windows', microphone_granted: true } },
      get_backend_endpoint: { reply: { url: BACKEND, secret: 'backend-secret' } },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
    },
  });
  const answers: Ping[] = [];
  let pings = 0;
  const authorizations: (string | undefined)[] = [];
  await page.route(`${BACKEND}/v1/health/ping`, async (route: Route) => {
    pings += 1;
    authorizations.push(route.request().headers()['authorization']);
    const next = answers.shift() ?? { level: 'green' };
    if (next === 'down') return route.abort('connectionrefused');
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' },
      body: JSON.stringify(next),
    });
  });
  const overlay = page.getByRole('alertdialog', { name: 'Backend unavailable' });
  const reconnected = page.getByRole('status').filter({ hasText: 'Reconnected' });

  // One tick at start, then one every 4 s; each step waits until the page has taken in its ping,
  // so the clock never runs past a ping still on its way.
  const taken = page.locator('[data-backend-pings]');
  const tick = async (answer: Ping) => {
    answers.push(answer);
    const before = pings;
    await clock.runFor(4_000);
    await expect(taken).toHaveAttribute('data-backend-pings', String(before + 1));
  };

  answers.push({ level: 'orange' });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(taken).toHaveAttribute('data-backend-pings', '1');
  await expect(overlay).toHaveCount(0);

  await tick({ level: 'orange' });
  await expect(overlay).toContainText('Tolvane is recovering…');
  await expect(overlay).toContainText('Please wait, this should only take a moment.');

  await tick('down');
  await tick('down');
  await expect(overlay).toContainText('Reconnecting…');

  await tick({ level: 'green' });
  await expect(overlay).toHaveCount(0);
  await expect(reconnected).toBeVisible();
  await clock.runFor(2_900);
  await expect(reconnected).toBeVisible();
  await clock.runFor(100);
  await expect(reconnected).toHaveCount(0);

  expect(authorizations.every((a) => a === undefined)).toBe(true);
});

const WORKSPACE_UPKEEP_ASKS = 5;

// A main window whose core has not started the backend: it answers the address request with its
// "not started" text, as the core does until the service is healthy.
async function openWithoutBackend(page: Page, endpoint: Answer) {
  const clock = await controlClock(page);
  await workspace.reset();
  await storeConnection(page);
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: { state: 'idle', platform: 'linux', microphone_granted: true } },
      get_backend_endpoint: endpoint,
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  const asked = async () => (await bridge.invoked()).filter((c) => c.name === 'get_backend_endpoint').length;
  // Once the account check has answered (in real time, from the workspace server), the workspace
  // upkeep asks for the address too, once for each of its requests: server settings, credential
  // vault, company vocabulary, vocabulary summary and migration status. Counting starts after them,
  // so only the poll's own asks are counted, however late the check answers on a loaded machine.
  await expect(page.locator('[data-workspace-check="done"]')).toBeAttached();
  await expect.poll(asked).toBe(1 + WORKSPACE_UPKEEP_ASKS);
  return { clock, asked, notice: page.getByTestId('backend-service-notice') };
}

test('an idle window without a backend asks the core for its address once per health tick', async ({ page }) => {
  const { clock, asked, notice } = await openWithoutBackend(page, { reject: 'backend not yet started' });
  await expect(notice).toBeVisible();
  const before = await asked();
  // One second at a time, so every timer that an answer sets again also runs within the minute.
  for (let second = 0; second < 60; second++) await clock.runFor(1_000);
  expect(await asked()).toBe(before + 60_000 / 4_000);
  await expect(notice).toBeVisible();
  await expect(page.getByRole('alertdialog', { name: 'Backend unavailable' })).toHaveCount(0);
});

test('the notice closes at the first tick the core gives an address, and the pings take over from there', async ({ page }) => {
  let started = false;
  const { clock, asked, notice } = await openWithoutBackend(page, () => {
    if (!started) throw new Error('backend not yet started');
    return { url: BACKEND, secret: 'backend-secret' };
  });
  await page.route(`${BACKEND}/v1/health/ping`, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: '{"level":"green"}' }),
  );
  await expect(notice).toBeVisible();
  started = true;
  const taken = page.locator('[data-backend-pings]');
  await clock.runFor(4_000);
  await expect(taken).toHaveAttribute('data-backend-pings', '1');
  await expect(notice).toHaveCount(0);
  // While the pings answer, the address held is enough: the core is not asked again.
  const before = await asked();
  for (const pings of [2, 3, 4]) {
    await clock.runFor(4_000);
    await expect(taken).toHaveAttribute('data-backend-pings', String(pings));
  }
  expect(await asked()).toBe(before);
  await expect(notice).toHaveCount(0);
});

// At the smallest window the notice is a strip the views end above: it says the service comes
// apart from Tolvane, and no control of any view lies under it.
test('at the smallest window the notice covers no control of any view and says the service is installed separately', async ({ page }) => {
  const { notice } = await openWithoutBackend(page, { reject: 'backend not yet started' });
  await page.setViewportSize({ width: 780, height: 580 });
  await expect(notice).toContainText('which is installed separately from Tolvane');
  const views = page.getByRole('navigation', { name: 'Views' }).getByRole('button');
  const names = await views.allTextContents();
  expect(names.length).toBeGreaterThan(3);
  for (let i = 0; i < names.length; i++) {
    await views.nth(i).click();
    await expect(notice).toBeVisible();
    const box = (await notice.boundingBox())!;
    const covered = await page.evaluate(
      ({ top }) =>
        [...document.querySelectorAll('button, a[href], input, select, textarea, [role="switch"], [tabindex="0"]')]
          .filter((control) => !control.closest('[data-testid="backend-service-notice"]'))
          .filter((control) => {
            // What of the control shows: its box cut by every ancestor that clips its overflow.
            const r = control.getBoundingClientRect();
            let upper = r.top;
            let lower = r.bottom;
            for (let up = control.parentElement; up; up = up.parentElement) {
              const style = getComputedStyle(up);
              if (style.overflowY === 'visible' && style.overflowX === 'visible') continue;
              const clip = up.getBoundingClientRect();
              upper = Math.max(upper, clip.top);
              lower = Math.min(lower, clip.bottom);
            }
            return r.width > 0 && lower - upper > 0.5 && lower > top + 0.5 && upper < window.innerHeight;
          })
          .map((control) => (control.textContent || control.getAttribute('aria-label') || control.tagName).trim()),
      { top: box.y },
    );
    expect(covered, `${names[i]}: controls under the notice`).toEqual([]);
  }
});
