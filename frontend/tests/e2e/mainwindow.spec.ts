import type { Locator, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, enterpriseStatus, storeConnection, workspace, workspaceOrigin } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';
import { routeCloudServer } from './harness/onboardingCore';

// The address the test build allow-lists for the assistant page.
const KELO_TESTER = 'kelo-tester@example.test';
const CLOUD = 'https://workspace.tolvane.app';

const idle = idleSnapshot({ total_words: 1_234_567, daily_streak: 12 });

// Three dictations on the paused clock's day and the two days before: the sidebar's word total and
// streak are computed from the history, not read from the snapshot.
const PAUSED_AT = Date.parse('2025-03-01T08:00:00Z');
const HOUR_MS = 3_600_000;
const recentHistory: Json = [
  { id: 'h1', timestamp_ms: PAUSED_AT, word_count: 412, recording_seconds: 150 },
  { id: 'h2', timestamp_ms: PAUSED_AT - 24 * HOUR_MS, word_count: 530, recording_seconds: 200 },
  { id: 'h3', timestamp_ms: PAUSED_AT - 48 * HOUR_MS, word_count: 292, recording_seconds: 100 },
];

const GIB = 1024 ** 3;
const perfSample = (cpu: number): Json => ({
  timestamp_ms: 1,
  cpu_percent: cpu,
  physical_core_count: 8,
  total_memory_bytes: 16 * GIB,
  used_memory_bytes: 13.5 * GIB,
  available_memory_bytes: 2.5 * GIB,
  total_swap_bytes: 0,
  used_swap_bytes: 0,
  desktop: { pid: 4120, name: 'hesk_desktop', cpu_percent: 3.5, memory_bytes: 210 * 1024 * 1024, virtual_memory_bytes: 0 },
  backend: { pid: 4188, name: 'tolvane-backend', cpu_percent: 12.25, memory_bytes: 1.5 * GIB, virtual_memory_bytes: 0 },
  gpu: { available: false, label: '', utilization_percent: 0, memory_bytes: 0 },
});

interface OpenOptions {
  commands?: Record<string, Answer>;
  connection?: Record<string, string> | null;
  theme?: 'dark' | 'light' | 'system';
  performance?: boolean;
  clock?: boolean;
}

interface Opened {
  bridge: FakeBridge;
  clock: Page['clock'] | null;
  opened: string[];
}

async function openMain(page: Page, options: OpenOptions = {}): Promise<Opened> {
  await page.setViewportSize({ width: 940, height: 680 });
  const clock = options.clock ? await controlClock(page) : null;
  if (options.connection !== null) await storeConnection(page, options.connection ?? {});
  const init = { theme: options.theme ?? 'dark', performance: options.performance ?? false };
  await page.addInitScript((i) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', i.theme);
    if (i.performance) localStorage.setItem('hesk:performance-monitor-enabled', 'true');
  }, init);
  const opened: string[] = [];
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: idle },
      get_snapshot: { reply: idle },
      get_enterprise_status: { reply: options.connection === null ? { connected: false } : enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_performance_snapshot: { reply: perfSample(18) },
      get_history: (args) => (args.before === null ? recentHistory : []),
      clear_enterprise_auth: { reply: null },
      open_external: (args) => {
        opened.push(String(args.url));
        return null;
      },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  return { bridge, clock, opened };
}

const layout = (page: Page) => page.locator('[data-screen="main-layout"]');
const sidebar = (page: Page) => page.locator('.sb-root');
const nav = (page: Page, name: string) => sidebar(page).getByRole('button', { name, exact: true });
const bell = (page: Page) => page.getByRole('button', { name: /^Notifications/ });
const avatar = (page: Page) => page.getByRole('button', { name: /^Account:/ });

async function processing(bridge: FakeBridge, state: 'processing' | 'recording' | 'idle') {
  await bridge.fire('app-state', { ...idle, state });
}

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('sidebar', () => {
  test('navigates by mouse and keyboard, and ignores the views while busy but not the footer', async ({ page }) => {
    const { bridge, opened } = await openMain(page);
    await expect(layout(page)).toHaveAttribute('data-view', 'dashboard');
    await expect(nav(page, 'Dashboard')).toHaveClass(/\bactive\b/);

    await nav(page, 'Insights').click();
    await expect(layout(page)).toHaveAttribute('data-view', 'insights');
    await expect(nav(page, 'Insights')).toHaveAttribute('aria-current', 'page');
    await expect(page.getByRole('heading', { name: 'Insights' })).toBeVisible();

    await nav(page, 'Insights').focus();
    await page.keyboard.press('Tab');
    await expect(nav(page, 'History')).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(layout(page)).toHaveAttribute('data-view', 'history');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await expect(layout(page)).toHaveAttribute('data-view', 'vocabulary');

    await processing(bridge, 'processing');
    await expect(sidebar(page).locator('[aria-label="Dictation status"]')).toHaveAttribute('data-state', 'processing');
    // The entries say they are unavailable; a press on them anyway does nothing.
    await expect(nav(page, 'Dashboard')).toHaveAttribute('aria-disabled', 'true');
    await nav(page, 'Dashboard').click({ force: true });
    await nav(page, 'Buckets').focus();
    await page.keyboard.press('Enter');
    await expect(layout(page)).toHaveAttribute('data-view', 'vocabulary');

    await nav(page, 'Settings').click();
    await expect(layout(page)).toHaveAttribute('data-settings-open', 'true');
    await expect(layout(page)).toHaveAttribute('data-view', 'vocabulary');
    // The settings dialog covers the window until it is closed.
    await page.keyboard.press('Escape');
    await expect(layout(page)).toHaveAttribute('data-settings-open', 'false');
    await nav(page, 'Invite a friend').click();
    await expect(layout(page)).toHaveAttribute('data-invite-open', 'true');
    // The invite dialog covers the window until it is closed.
    await page.keyboard.press('Escape');
    await expect(layout(page)).toHaveAttribute('data-invite-open', 'false');
    await nav(page, 'Guide').click();
    await expect.poll(() => opened).toEqual([`${CLOUD}/guide`]);

    await processing(bridge, 'idle');
    await nav(page, 'Dashboard').click();
    await expect(layout(page)).toHaveAttribute('data-view', 'dashboard');
  });

  test('keeps the sidebar and its footer in visual order for the keyboard', async ({ page }) => {
    await openMain(page, { performance: true });
    await expect(nav(page, 'Meetings')).toBeVisible();
    const order: string[] = [];
    await nav(page, 'Dashboard').focus();
    for (let i = 0; i < 11; i += 1) {
      order.push(await page.evaluate(() => document.activeElement?.textContent?.trim() ?? ''));
      await page.keyboard.press('Tab');
    }
    expect(order).toEqual([
      'Dashboard',
      'Insights',
      'History',
      'Vocabulary',
      'LearningsNew',
      'Buckets',
      'Meetings',
      'Invite a friend',
      'Settings',
      'Guide',
      'Report bug',
    ]);
    const tops = await sidebar(page)
      .getByRole('button')
      .evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().top));
    expect(tops).toEqual([...tops].sort((a, b) => a - b));
  });

  for (const c of [
    { name: 'an account outside the allow-list', email: WORKSPACE_ACCOUNT.email, kelo: false },
    { name: 'the allow-listed account', email: KELO_TESTER, kelo: true },
    { name: 'the allow-listed account in other case with blanks', email: '  Kelo-Tester@EXAMPLE.test ', kelo: true },
  ]) {
    test(`offers the assistant page to ${c.name}: ${c.kelo}`, async ({ page }) => {
      await openMain(page, { connection: { email: c.email } });
      await expect(nav(page, 'Meetings')).toBeVisible();
      await expect(nav(page, 'Kelo')).toHaveCount(c.kelo ? 1 : 0);
      if (c.kelo) {
        await nav(page, 'Kelo').click();
        await expect(layout(page)).toHaveAttribute('data-view', 'kelo');
      }
    });
  }

  test('shows the Enterprise section once the workspace sign-in is done', async ({ page }) => {
    await routeCloudServer(page);
    await openMain(page, {
      connection: null,
      commands: {
        store_enterprise_auth: { reply: null },
      },
    });
    await page.getByRole('button', { name: 'Already have an account? Log in' }).click();
    await page.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
    await page.getByLabel('Password').fill(WORKSPACE_ACCOUNT.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(layout(page)).toBeVisible();
    await expect(sidebar(page).locator('.sb-section-label')).toHaveText(['General', 'Enterprise']);
    await expect(nav(page, 'Meetings')).toBeVisible();
    await expect(nav(page, 'Kelo')).toHaveCount(0);
  });

  test('samples performance every 1.5 s on the page clock and turns red when sampling fails', async ({ page }) => {
    let samples = 0;
    let failing = false;
    const { clock } = await openMain(page, {
      performance: true,
      clock: true,
      commands: {
        get_performance_snapshot: () => {
          samples += 1;
          if (failing) throw new Error('sampler gone');
          return perfSample(samples === 1 ? 18 : 90);
        },
      },
    });
    const panel = page.locator('.sb-perf');
    await expect(panel).toHaveAttribute('data-state', 'live');
    await expect(panel).toContainText('System CPU18%');
    await expect(panel).toContainText('Memory14 GB / 16 GB');
    expect(samples).toBe(1);
    await clock!.runFor(1499);
    expect(samples).toBe(1);
    await clock!.runFor(1);
    await expect.poll(() => samples).toBe(2);
    await expect(panel).toContainText('System CPU90%');
    await expect(panel.locator('.sb-perf-fill--warn')).toHaveCount(2);

    failing = true;
    await clock!.runFor(1500);
    await expect(panel).toHaveAttribute('data-state', 'unavailable');
    await expect(panel.locator('.sb-dot')).toHaveClass(/sb-dot--down/);
    await expect(panel).toContainText('System CPU90%');
    expect(samples).toBe(3);
  });

  test('opens the bug-report session page the workspace server prepares', async ({ page }) => {
    const { opened } = await openMain(page);
    await nav(page, 'Report bug').click();
    await expect.poll(() => opened).toEqual([`${workspaceOrigin()}/report-bug/session/${WORKSPACE_ACCOUNT.id}`]);
    await expect(nav(page, 'Report bug')).toBeEnabled();
    const session = (await workspace.requests()).find((r) => r.path === '/v1/bug-reports/session')!;
    expect(session.authorization).toBe(`Bearer ${WORKSPACE_TOKEN}`);
    expect(JSON.parse(session.body)).toEqual({ app_version: '2.4.4', platform: 'linux', device_id: 'device-e2e' });
  });

  test('falls back to the default bug page when the session request fails', async ({ page }) => {
    await workspace.script('POST', '/v1/bug-reports/session', 503, { error: 'down' });
    const { opened } = await openMain(page, { commands: { get_device_id: { reject: 'no id' } } });
    await nav(page, 'Report bug').click();
    await expect.poll(() => opened).toEqual([`${workspaceOrigin()}/report-bug?app_version=2.4.4&platform=linux`]);
  });
});

test.describe('header', () => {
  test('fills the bell from core events, marks them read when opened, and clears them', async ({ page }) => {
    const { bridge } = await openMain(page);
    await expect(bell(page)).toHaveAccessibleName('Notifications');
    await expect(page.getByTestId('bell-badge')).toHaveCount(0);
    await bridge.fire('vocab-toast', { kind: 'starred', term: 'Glossmere', source: 'manual' });
    await bridge.fire('vocab-toast', { kind: 'added', term: 'ignored', source: 'manual' });
    await bridge.fire('voice-error', { message: 'No speech detected — try speaking again', audio_id: null });
    await expect(page.getByTestId('bell-badge')).toHaveText('2');
    for (let i = 0; i < 9; i += 1) await bridge.fire('vocab-toast', { kind: 'queued', term: `t${i}`, source: 'edit' });
    await expect(page.getByTestId('bell-badge')).toHaveText('9+');

    await bell(page).click();
    const list = page.getByRole('dialog', { name: 'Notifications' });
    await expect(list.locator('.hdr-note')).toHaveCount(11);
    await expect(list.locator('.hdr-note').nth(9)).toContainText('Nothing recorded');
    await expect(list.locator('.hdr-note').last()).toContainText('Tolvane will keep "Glossmere" even if you stop using it.');
    await expect(page.getByTestId('bell-badge')).toHaveCount(0);

    await list.getByRole('button', { name: 'Clear all' }).click();
    await expect(list).toContainText('You’re all caught up.');
    await expect(list.getByRole('button', { name: 'Clear all' })).toHaveCount(0);
  });

  test('opens the popovers with Enter and closes them with Escape or a press outside, focus back on their button', async ({ page }) => {
    await openMain(page);
    await bell(page).focus();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('dialog', { name: 'Notifications' })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog', { name: 'Notifications' })).toHaveCount(0);
    await expect(bell(page)).toBeFocused();

    await avatar(page).focus();
    await page.keyboard.press('Enter');
    const account = page.getByRole('dialog', { name: 'Account' });
    await expect(account).toBeVisible();
    await page.mouse.click(600, 500);
    await expect(account).toHaveCount(0);
    await expect(avatar(page)).toBeFocused();

    // One popover at a time.
    await bell(page).click();
    await avatar(page).click();
    await expect(page.getByRole('dialog')).toHaveCount(1);
    await expect(account).toBeVisible();
  });

  test('disconnects the workspace from the account popover', async ({ page }) => {
    const { bridge } = await openMain(page);
    await expect(avatar(page)).toHaveAttribute('title', WORKSPACE_ACCOUNT.email);
    await expect(avatar(page)).toHaveText('A');
    await avatar(page).click();
    const account = page.getByRole('dialog', { name: 'Account' });
    await expect(account).toContainText(WORKSPACE_ACCOUNT.email);
    await expect(account).toContainText('Glossmere Labs');
    await account.getByRole('button', { name: 'Disconnect workspace' }).click();
    // It asks first, naming what is lost; Cancel has the focus, so a stray Enter keeps the connection.
    const question = account.getByRole('alertdialog', { name: 'Disconnect this workspace?' });
    await expect(question).toContainText('You will be signed out of Glossmere Labs on this computer');
    await expect(question.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(question).toHaveCount(0);
    expect((await bridge.invoked()).some((c) => c.name === 'clear_enterprise_auth')).toBe(false);
    await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
    await account.getByRole('button', { name: 'Disconnect workspace' }).click();
    await question.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await expect(page.locator('[data-screen="onboarding"]')).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('hesk:enterprise'))).toBeNull();
    await expect.poll(async () => (await bridge.invoked()).some((c) => c.name === 'clear_enterprise_auth')).toBe(true);
    await expect
      .poll(async () => (await bridge.invoked()).filter((c) => c.name === 'kelo_set_credentials').at(-1)?.args)
      .toEqual({ serverUrl: '', token: '' });
  });

  test('shows an https avatar without a referrer, and the initial for any other address', async ({ page }) => {
    const requested: { url: string; referer: string | undefined }[] = [];
    await page.route('https://avatars.example.test/**', async (route) => {
      requested.push({ url: route.request().url(), referer: route.request().headers().referer });
      await route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#c8b8ff"/></svg>' });
    });
    await openMain(page, { connection: { larkName: 'élodie', larkAvatarUrl: 'https://avatars.example.test/e.svg' } });
    await expect(avatar(page).locator('img')).toHaveAttribute('referrerpolicy', 'no-referrer');
    await expect.poll(() => requested.length).toBe(1);
    expect(requested[0].referer).toBeUndefined();
  });

  test('shows the initial for an avatar that is not on https', async ({ page }) => {
    await openMain(page, { connection: { larkName: 'élodie', larkAvatarUrl: 'http://avatars.example.test/e.png' } });
    await expect(avatar(page)).toHaveText('É');
    await expect(avatar(page).locator('img')).toHaveCount(0);
  });

  test('the theme switch sets data-theme and stores the choice', async ({ page }) => {
    await openMain(page, { theme: 'dark' });
    const html = page.locator('html');
    await expect(html).toHaveAttribute('data-theme', 'dark');
    const toggle = page.getByRole('switch', { name: 'Switch to light mode' });
    await toggle.click();
    await expect(html).toHaveAttribute('data-theme', 'light');
    expect(await page.evaluate(() => localStorage.getItem('zq-theme'))).toBe('light');
    await page.getByRole('switch', { name: 'Switch to dark mode' }).click();
    await expect(html).toHaveAttribute('data-theme', 'dark');
    expect(await page.evaluate(() => localStorage.getItem('zq-theme'))).toBe('dark');
    await page.reload();
    await expect(html).toHaveAttribute('data-theme', 'dark');
  });

  test('system mode follows the colour scheme until the switch makes it explicit', async ({ page }) => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await openMain(page, { theme: 'system' });
    const html = page.locator('html');
    await expect(layout(page)).toBeVisible();
    await expect(html).toHaveAttribute('data-theme', 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await expect(html).toHaveAttribute('data-theme', 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect(html).toHaveAttribute('data-theme', 'dark');

    await page.emulateMedia({ colorScheme: 'light' });
    await page.getByRole('switch', { name: 'Switch to dark mode' }).click();
    await expect(html).toHaveAttribute('data-theme', 'dark');
    expect(await page.evaluate(() => localStorage.getItem('zq-theme'))).toBe('dark');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.emulateMedia({ colorScheme: 'light' });
    await expect(html).toHaveAttribute('data-theme', 'dark');
  });
});

test('a second main window follows a layout change through the storage event', async ({ page, context }) => {
  await openMain(page);
  await expect(layout(page)).toHaveAttribute('data-dashboard-layout', 'editorial');
  const second = await context.newPage();
  await openMain(second);
  await expect(layout(second)).toHaveAttribute('data-dashboard-layout', 'editorial');
  await page.evaluate(() => {
    localStorage.setItem('hesk:dashboard-layout', 'split');
  });
  await expect(layout(second)).toHaveAttribute('data-dashboard-layout', 'split');
  await page.evaluate(() => localStorage.setItem('hesk:dashboard-layout', 'editorial'));
  await expect(layout(second)).toHaveAttribute('data-dashboard-layout', 'editorial');
});

// --- reference images -----------------------------------------------------------------------

async function headerClip(page: Page, below = 0) {
  const box = (await page.locator('.hdr-root').boundingBox())!;
  return { x: box.x + box.width - 380, y: box.y, width: 380, height: box.height + below };
}

async function styleSamples(page: Page): Promise<Locator> {
  await page.evaluate(() => {
    const host = document.createElement('div');
    host.className = 'content-mat';
    host.id = 'style-samples';
    host.setAttribute('style', 'position:fixed;left:240px;top:80px;z-index:500;padding:16px;display:flex;gap:16px;align-items:flex-start');
    host.innerHTML = `
      <button class="btn-primary" disabled id="sample-primary">Continue</button>
      <div style="width:200px;display:flex;flex-direction:column;gap:2px" id="sample-nav">
        <button class="nav-item active" id="sample-active">Active item</button>
        <button class="nav-item" id="sample-hover">Hovered item</button>
        <button class="nav-item disabled" id="sample-disabled">Disabled item</button>
      </div>`;
    document.body.appendChild(host);
  });
  return page.locator('#style-samples');
}

for (const theme of ['dark', 'light'] as const) {
  test.describe(`reference images, ${theme}`, () => {
    test('the sidebar in its states', async ({ page }) => {
      const { bridge } = await openMain(page, { theme, clock: true });
      await expect(nav(page, 'Meetings')).toBeVisible();
      await expect(sidebar(page).locator('.sb-status-line')).toHaveText('1,234 words · 3d streak');
      await expect(sidebar(page)).toHaveScreenshot(`sidebar-ready-enterprise-${theme}.png`);
      await processing(bridge, 'recording');
      await expect(sidebar(page)).toHaveScreenshot(`sidebar-recording-${theme}.png`);
      await processing(bridge, 'processing');
      await expect(sidebar(page)).toHaveScreenshot(`sidebar-processing-${theme}.png`);
    });

    test('the sidebar signed out of the enterprise section, with the performance panel', async ({ page }) => {
      await openMain(page, { theme, clock: true, performance: true, connection: { email: KELO_TESTER } });
      await expect(page.locator('.sb-perf')).toHaveAttribute('data-state', 'live');
      await expect(sidebar(page)).toHaveScreenshot(`sidebar-performance-kelo-${theme}.png`);
      await page.evaluate(() => localStorage.removeItem('hesk:enterprise'));
      // The section follows the stored record at the next render.
      await nav(page, 'Insights').click();
      await expect(sidebar(page).locator('.sb-section-label')).toHaveText(['General']);
      await expect(sidebar(page)).toHaveScreenshot(`sidebar-performance-general-${theme}.png`);
    });

    test('the header with its popovers', async ({ page }) => {
      const { bridge, clock } = await openMain(page, { theme, clock: true });
      await expect(layout(page)).toBeVisible();
      await expect(page).toHaveScreenshot(`header-${theme}.png`, { clip: await headerClip(page) });
      await bell(page).click();
      await expect(page).toHaveScreenshot(`header-notifications-empty-${theme}.png`, { clip: await headerClip(page, 240) });
      await bell(page).click();
      await bridge.fire('voice-error', { message: '', audio_id: 'a-1' });
      await bridge.fire('vocab-toast', { kind: 'removed', term: 'Kubectl', source: 'edit' });
      await bridge.fire('vocab-toast', { kind: 'queued', term: 'Glossmere', source: 'edit' });
      await bridge.fire('vocab-toast', { kind: 'starred', term: 'Tolvane', source: 'manual' });
      await expect(page.getByTestId('bell-badge')).toHaveText('4');
      await expect(page).toHaveScreenshot(`header-unread-${theme}.png`, { clip: await headerClip(page) });
      await clock!.runFor(61_000);
      await bell(page).click();
      await expect(page.getByRole('dialog', { name: 'Notifications' })).toContainText('1m ago');
      await expect(page).toHaveScreenshot(`header-notifications-entries-${theme}.png`, { clip: await headerClip(page, 420) });
      await avatar(page).click();
      await expect(page).toHaveScreenshot(`header-account-${theme}.png`, { clip: await headerClip(page, 150) });
    });

    test('the disabled primary button and the navigation item states', async ({ page }) => {
      await openMain(page, { theme, clock: true });
      await expect(layout(page)).toBeVisible();
      const samples = await styleSamples(page);
      await expect(samples.locator('#sample-primary')).toHaveScreenshot(`button-primary-disabled-${theme}.png`);
      // Hovering a disabled button changes nothing.
      await samples.locator('#sample-primary').hover({ force: true });
      await expect(samples.locator('#sample-primary')).toHaveScreenshot(`button-primary-disabled-${theme}.png`);
      await samples.locator('#sample-hover').hover();
      await expect(samples.locator('#sample-nav')).toHaveScreenshot(`nav-item-states-${theme}.png`);
      await samples.locator('#sample-active').hover();
      await expect(samples.locator('#sample-nav')).toHaveScreenshot(`nav-item-active-hovered-${theme}.png`);
    });
  });
}

for (const motion of ['no-preference', 'reduce'] as const) {
  test(`with motion preference ${motion}, only the loading sweep and the panel reveal give way`, async ({ page }) => {
    await page.emulateMedia({ reducedMotion: motion });
    await openMain(page);
    await expect(layout(page)).toBeVisible();
    const names = await page.evaluate(() => {
      const host = document.createElement('div');
      host.innerHTML = '<div class="skeleton" id="m-sk"></div><div class="insights-reveal" id="m-rv"></div><span class="animate-pulse" id="m-pl"></span>';
      document.body.appendChild(host);
      const name = (id: string, pseudo?: string) => getComputedStyle(document.getElementById(id)!, pseudo).animationName;
      return { sweep: name('m-sk', '::after'), reveal: name('m-rv'), pulse: name('m-pl') };
    });
    expect(names).toEqual(
      motion === 'reduce'
        ? { sweep: 'none', reveal: 'none', pulse: 'pulse' }
        : { sweep: 'skeleton-sweep', reveal: 'insights-reveal', pulse: 'pulse' },
    );
  });
}
