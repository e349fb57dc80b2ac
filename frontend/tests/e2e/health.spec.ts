import { expect, test, type Route } from '@playwright/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin } from './harness/fakeBridge';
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
