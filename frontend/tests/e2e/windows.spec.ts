import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';
import { CLOCK_START } from './harness/listPages';

const snapshot = idleSnapshot();

function page_errors(page: Page): Error[] {
  const errors: Error[] = [];
  page.on('pageerror', (e) => errors.push(e));
  return errors;
}

const url = (page: string) => `${origin()}/${page}`;

// A main window signed in to the fake workspace server, so it shows its main layout.
async function signedIn(page: Page, commands: Record<string, Answer>): Promise<FakeBridge> {
  await workspace.reset();
  await storeConnection(page);
  return FakeBridge.install(page, {
    label: 'main',
    commands: { get_enterprise_status: { reply: enterpriseStatus() }, kelo_set_credentials: { reply: null }, ...commands },
  });
}

test('main window starts from bootstrap and follows app-state', async ({ page }) => {
  const errors = page_errors(page);
  const bridge = await signedIn(page, { bootstrap: { reply: snapshot } });
  await page.goto(url(WINDOW_PAGES.main));

  const root = page.locator('[data-window="main"]');
  await expect(root.getByRole('heading', { name: 'Tolvane' })).toBeVisible();
  await expect(page.getByTestId('dictation-state')).toHaveText('idle');
  await expect(page.getByTestId('platform')).toHaveText('Linux');
  await expect(page.locator('html')).not.toHaveClass(/statusbar-mode/);
  expect((await bridge.invoked()).filter((c) => c.name === 'bootstrap')).toEqual([{ name: 'bootstrap', args: {} }]);

  expect(await bridge.fire('app-state', { ...snapshot, state: 'recording', recording_id: 'rec-1' })).toBe(1);
  await expect(root).toHaveAttribute('data-state', 'recording');
  await expect(page.getByTestId('dictation-state')).toHaveText('recording');
  expect(errors).toEqual([]);
});

test('main window shows the core’s text when bootstrap fails', async ({ page }) => {
  const bridge = await signedIn(page, { bootstrap: { reject: 'backend lock poisoned' } });
  await page.goto(url(WINDOW_PAGES.main));
  // Without a snapshot the permissions are unknown, so the window stays on the set-up flow.
  await expect(page.locator('[data-screen="onboarding"]')).toBeVisible();
  await expect(page.getByTestId('dictation-state')).toHaveCount(0);
  // The core's first state then opens the dashboard, which still names the failed start.
  await bridge.fire('app-state', snapshot);
  await expect(page.getByTestId('start-error')).toHaveText('backend lock poisoned');
});

test('status-bar pill reads the snapshot, is dark, and announces itself after 100 ms', async ({ page }) => {
  const errors = page_errors(page);
  const clock = await controlClock(page);
  let asked = 0;
  const bridge = await FakeBridge.install(page, {
    label: 'status-bar',
    commands: {
      get_snapshot: () => {
        asked += 1;
        return { ...snapshot, state: 'processing' };
      },
    },
  });
  await page.goto(url(WINDOW_PAGES['status-bar']));

  const pill = page.locator('[data-window="status-bar"]');
  await expect(pill).toHaveAttribute('data-state', 'processing');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await expect(page.locator('html')).toHaveClass(/statusbar-mode/);
  await expect(page.locator('body')).toHaveClass(/statusbar-mode/);
  expect(asked).toBe(1);

  await clock.runFor(99);
  expect((await bridge.emitted()).map((e) => e.name)).toEqual([]);
  await clock.runFor(1);
  await expect.poll(async () => (await bridge.emitted()).map((e) => e.name)).toEqual(['frontend-ready']);
  await clock.runFor(5_000);
  expect((await bridge.emitted()).map((e) => e.name)).toEqual(['frontend-ready']);

  await bridge.fire('app-state', { ...snapshot, state: 'idle' });
  await expect(pill).toHaveAttribute('data-state', 'idle');
  expect(errors).toEqual([]);
});

test('meeting pill reads the capture status and follows meeting-engine-state', async ({ page }) => {
  const errors = page_errors(page);
  await controlClock(page);
  const bridge = await FakeBridge.install(page, {
    label: 'meeting-pill',
    commands: { meeting_engine_get_status: { reply: { active: true, muted: true, session_id: 's1', started_at_ms: CLOCK_START - 7_000 } } },
  });
  await page.goto(url(WINDOW_PAGES['meeting-pill']));

  const root = page.locator('[data-window="meeting-pill"]');
  await expect(root).toHaveAttribute('data-recording', 'true');
  await expect(page.getByTestId('meeting-pill-clock')).toHaveText('0:07');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  expect(await bridge.invoked()).toEqual([{ name: 'meeting_engine_get_status', args: {} }]);

  await bridge.fire('meeting-engine-state', { active: false, muted: false, session_id: null });
  await expect(root).not.toHaveAttribute('data-recording');
  await expect(root).toHaveText('No meeting recording');
  await expect(page.getByTestId('meeting-pill-clock')).toHaveCount(0);
  expect(errors).toEqual([]);
});

test('preview mode: without the shell the main window starts the set-up flow', async ({ page }) => {
  const errors = page_errors(page);
  await page.goto(url(WINDOW_PAGES.main));
  await expect(page.locator('[data-screen="onboarding"]')).toHaveAttribute('data-onboarding-step', 'welcome');
  await page.getByRole('button', { name: 'Get started' }).click();
  await expect(page.getByRole('heading', { name: 'Create your account.' })).toBeVisible();
  expect(await page.evaluate(() => '__TOLVANE_BRIDGE__' in window || '__TOLVANE_BRIDGE_META__' in window)).toBe(false);

  // The pills in preview: no bridge calls to fail, nothing thrown.
  await page.goto(url(WINDOW_PAGES['status-bar']));
  await expect(page.locator('[data-window="status-bar"]')).toHaveAttribute('data-state', 'idle');
  expect(errors).toEqual([]);
});

test('the page head sets the theme before any module runs', async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('zq-theme', 'light'));
  await page.route('**/*.js', (route) => route.abort());

  await page.goto(url(WINDOW_PAGES.main));
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  await expect(page.locator('#app')).toBeEmpty();

  await page.goto(url(WINDOW_PAGES['status-bar']));
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
});

test('theme tokens follow the stored theme in the main window and stay the pill set in the pills', async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('zq-theme', 'light'));
  const token = (name: string) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

  await page.goto(url(WINDOW_PAGES.main));
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
  expect(await token('--primary')).toBe('232 68% 50%');
  expect(await token('--radius')).toBe('12px');

  await page.goto(url(WINDOW_PAGES['status-bar']));
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  expect(await token('--background')).toBe('240 6% 6%');
  expect(await token('--accent-violet')).toBe('226 92% 79%');
  expect(await token('--radius')).toBe('12px');
});
