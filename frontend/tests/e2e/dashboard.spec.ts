import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { workspace } from './harness/workspaceServer';
import { BLUE_ICON, DAY, HOUR, MINUTE, NOW, ORANGE_ICON, openDashboard, toneWav } from './harness/dashboardFixtures';

test.use({ timezoneId: 'UTC', permissions: ['clipboard-read', 'clipboard-write'] });

// A busy Saturday: five dictations this morning, two in the day before and a fortnight of older ones.
const busyDay: Json[] = [
  { id: 'a1b2c3d4e5f6', timestamp_ms: NOW - 2 * MINUTE, word_count: 48, recording_seconds: 20, target_app: 'com.slack.Slack', polished: 'Sounds good — I will send the revised deck before lunch and loop in the design team.', audio_id: 'aud-1', edit_count: 1 },
  { id: 'b2c3d4e5f6a1', timestamp_ms: NOW - 25 * MINUTE, word_count: 120, recording_seconds: 52, target_app: 'com.microsoft.VSCode', polished: 'Refactor the playback hook so one clip plays at a time and release the object address when it ends.', audio_id: 'aud-2' },
  { id: 'c3d4e5f6a1b2', timestamp_ms: NOW - 70 * MINUTE, word_count: 86, recording_seconds: 33, target_app: 'com.google.Chrome', polished: '', transcript: 'search flights to lisbon in april', audio_id: null },
  { id: 'd4e5f6a1b2c3', timestamp_ms: NOW - 2 * HOUR, word_count: 230, recording_seconds: 95, target_app: 'com.slack.Slack', polished: 'Morning all, quick update on the release: the installer is signed and the notes are in review.', audio_id: 'aud-4', edit_count: 2 },
  { id: 'e5f6a1b2c3d4', timestamp_ms: NOW - 3 * HOUR, word_count: 64, recording_seconds: 25, target_app: 'com.notion.id', polished: 'Agenda: hiring plan, Q2 roadmap, and the offsite budget.', audio_id: 'aud-5' },
  { id: 'f6a1b2c3d4e5', timestamp_ms: NOW - 20 * HOUR, word_count: 150, recording_seconds: 60, target_app: 'com.slack.Slack', polished: 'Thanks for the review, merging now.', audio_id: 'aud-6' },
  { id: 'a7b8c9d0e1f2', timestamp_ms: NOW - 30 * HOUR, word_count: 310, recording_seconds: 130, target_app: 'md.obsidian', polished: 'Notes from the customer call: they want exports in CSV and a shorter onboarding.', audio_id: 'aud-7' },
  ...Array.from({ length: 12 }, (_, i) => ({
    id: `old-${i}`,
    timestamp_ms: NOW - (i + 2) * DAY - 3 * HOUR,
    word_count: 40 + ((i * 97) % 260),
    recording_seconds: 30 + i * 4,
    target_app: ['com.slack.Slack', 'com.microsoft.Word', 'com.apple.mail', 'com.zoom.us', ''][i % 5],
    polished: `Older dictation number ${i + 1}.`,
    audio_id: `aud-old-${i}`,
  })),
];

// Slack and VS Code have icons, the rest none; in `brokenIcons` Word's cannot be decoded.
const icons = (args: Record<string, unknown>): Json =>
  ({ 'com.slack.Slack': BLUE_ICON, 'com.microsoft.VSCode': ORANGE_ICON })[String(args.appKey)] ?? null;
const brokenIcons = (args: Record<string, unknown>): Json =>
  args.appKey === 'com.microsoft.Word' ? 'data:image/png;base64,AAAA' : icons(args);

// Long enough to still be playing while the test looks; the one-second tone checks the end.
const LONG_TONE = toneWav(20);
const SHORT_TONE = toneWav(1);

const dashboard = (page: Page) => page.getByTestId('dashboard');
const todayRow = (page: Page, id: string) => page.locator(`[data-testid="today-row"][data-record-id="${id}"]`);
const recentRow = (page: Page, id: string) => page.locator(`[data-testid="recent-row"][data-record-id="${id}"]`);

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('editorial dashboard', () => {
  test('sums today, ranks the apps and draws two weeks of activity', async ({ page }) => {
    await openDashboard(page, { history: busyDay, commands: { get_app_icon: brokenIcons } });
    const view = page.getByTestId('dashboard-editorial');
    await expect(view.getByRole('heading', { level: 1 })).toHaveText('You dictated 548 words today.');
    await expect(view.getByText('Today · Mar 1')).toBeVisible();
    // 548 / 40 − 548 / 120 = 9.13 minutes; the pace is the root's figure over the newest ten.
    await expect(view.locator('.dash-lede')).toHaveText('That’s roughly 9 minutes saved vs. typing, at an average of 165 WPM.');
    await expect(view.getByRole('heading', { name: 'Today — 5 recordings' })).toBeVisible();
    await expect(view.getByTestId('today-row')).toHaveCount(5);
    await expect(view.getByTestId('today-row').first()).toContainText('2m ago');
    await expect(view.getByTestId('today-row').nth(2)).toContainText('search flights to lisbon in april');
    const stack = view.getByTestId('top-app-icon');
    await expect(stack).toHaveCount(4);
    await expect(stack.first()).toHaveAttribute('title', '#1 · 6 dictations');
    await expect(stack.first().locator('img')).toHaveAttribute('src', BLUE_ICON);
    await expect(stack.nth(1)).toHaveAttribute('title', '#2 · 3 dictations');
    await expect(stack.nth(1)).toHaveClass(/is-missing/);
    await expect(stack.nth(2)).toHaveClass(/is-missing/);
    const bars = view.getByTestId('activity-bars').locator('.dash-bar');
    await expect(bars).toHaveCount(14);
    await expect(bars.last()).toHaveAttribute('title', 'Sat, Mar 1 · 548 words');
    await expect(bars.last()).toHaveCSS('height', '64px');
    await expect(view.locator('.dash-metric').filter({ hasText: 'Edits learned' })).toContainText('3');
  });

  test('names the top apps in words when none of their icons loads', async ({ page }) => {
    await openDashboard(page, { history: busyDay, commands: { get_app_icon: () => null } });
    const cell = page.getByTestId('dashboard-editorial').locator('.dash-metric').filter({ hasText: 'Top apps' });
    await expect(cell.getByTestId('top-app-icon')).toHaveCount(4);
    await expect(cell.getByTestId('top-apps-text')).toHaveText(/^Slack, .+ and 2 more$/);
  });

  test('with icons the stack needs no words', async ({ page }) => {
    await openDashboard(page, { history: busyDay, commands: { get_app_icon: icons } });
    const cell = page.getByTestId('dashboard-editorial').locator('.dash-metric').filter({ hasText: 'Top apps' });
    await expect(cell.getByTestId('top-app-icon').first().locator('img')).toBeVisible();
    await expect(cell.getByTestId('top-apps-text')).toHaveCount(0);
  });

  test('shows the skeleton until the rows arrive, then a day with nothing yet', async ({ page }) => {
    const earlier = busyDay.filter((r) => (r as { timestamp_ms: number }).timestamp_ms < NOW - 9 * HOUR);
    const { releaseHistory } = await openDashboard(page, { history: earlier, holdHistory: true, commands: { get_app_icon: icons } });
    await expect(page.getByTestId('dashboard-skeleton')).toBeVisible();
    await expect(page.getByTestId('dashboard-skeleton')).toHaveAttribute('aria-hidden', 'true');
    await expect(page.getByTestId('dashboard-skeleton').locator('.skeleton')).toHaveCount(3 + 3 + 14 + 4);
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-editorial-skeleton-dark.png');
    releaseHistory();
    const view = page.getByTestId('dashboard-editorial');
    await expect(view.getByRole('heading', { level: 1 })).toHaveText('Ready when you are.');
    await expect(view.getByText('Your first dictation will land here.')).toBeVisible();
    await expect(view.getByRole('heading', { name: 'Today — 0 recordings' })).toBeVisible();
    await expect(view.getByTestId('top-app-icon').first().locator('img')).toBeVisible();
    await expect(view.getByTestId('activity-bars').locator('.dash-bar').last()).toHaveClass(/is-empty/);
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-editorial-nothing-today-dark.png');
  });

  test('hides the guide row once it is opened, also after a reload', async ({ page }) => {
    const { opened } = await openDashboard(page, { history: busyDay });
    const guide = page.getByRole('button', { name: /New here\? Open the guide\./ });
    await expect(guide).toHaveAttribute('title', 'Open Tolvane guide and shortcuts');
    await guide.click();
    await expect(guide).toHaveCount(0);
    expect(opened).toEqual([expect.stringMatching(/\/guide$/)]);
    expect(await page.evaluate(() => localStorage.getItem('hesk:guide-opened'))).toBe('1');
    await page.reload();
    await expect(page.getByTestId('dashboard-editorial')).toBeVisible();
    await expect(page.getByRole('button', { name: /New here\?/ })).toHaveCount(0);
  });

  test('falls back to a browser tab when the core cannot open the guide', async ({ page }) => {
    await openDashboard(page, { history: [], commands: { open_external: { reject: 'no opener' } } });
    // The tab is recorded, not opened: nothing may leave this machine.
    await page.evaluate(() => {
      const w = window as unknown as { open: (url: string) => unknown; __tabs: string[] };
      w.__tabs = [];
      w.open = (url: string) => {
        w.__tabs.push(url);
        return {};
      };
    });
    await page.getByRole('button', { name: /New here\?/ }).click();
    await expect(page.getByRole('button', { name: /New here\?/ })).toHaveCount(0);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __tabs: string[] }).__tabs)).toEqual([expect.stringMatching(/\/guide$/)]);
  });

  test('a today row copies, plays, stops and downloads, and gives way to another row', async ({ page }) => {
    const { bridge } = await openDashboard(page, {
      history: busyDay,
      guideOpened: true,
      commands: {
        get_recording_audio_bytes: (args) => (args.id === 'c3d4e5f6a1b2' ? [] : LONG_TONE),
        download_recording_audio: (args) => `/home/ada/Downloads/${String(args.filename)}`,
      },
    });
    const first = todayRow(page, 'a1b2c3d4e5f6');
    const second = todayRow(page, 'b2c3d4e5f6a1');
    await first.hover();
    await first.getByRole('button', { name: 'Copy to clipboard' }).click();
    await expect(first.getByRole('button', { name: 'Copy to clipboard' })).toHaveAttribute('data-copied', 'true');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      'Sounds good — I will send the revised deck before lunch and loop in the design team.',
    );
    await page.clock.runFor(1_500);
    await expect(first.getByRole('button', { name: 'Copy to clipboard' })).toHaveAttribute('data-copied', 'false');

    await first.getByRole('button', { name: 'Play audio' }).click();
    await expect(first).toHaveAttribute('data-playing', 'true');
    // Playing keeps the actions shown with the mouse elsewhere.
    await page.mouse.move(5, 5);
    await expect(first.getByRole('button', { name: 'Stop' })).toBeVisible();
    await first.getByRole('button', { name: 'Stop' }).click();
    await expect(first).toHaveAttribute('data-playing', 'false');

    await first.getByRole('button', { name: 'Play audio' }).click();
    await expect(first).toHaveAttribute('data-playing', 'true');
    await second.hover();
    await second.getByRole('button', { name: 'Play audio' }).click();
    await expect(second).toHaveAttribute('data-playing', 'true');
    await expect(first).toHaveAttribute('data-playing', 'false');
    await first.hover();
    await expect(first.getByRole('button', { name: 'Play audio' })).toBeVisible();
    await second.hover();
    await second.getByRole('button', { name: 'Stop' }).click();
    await expect(second).toHaveAttribute('data-playing', 'false');

    await first.hover();
    await first.getByRole('button', { name: 'Download WAV' }).click();
    await expect.poll(async () => (await bridge.invoked()).filter((c) => c.name === 'download_recording_audio')).toEqual([
      { name: 'download_recording_audio', args: { id: 'a1b2c3d4e5f6', filename: 'tolvane-2025-03-01-a1b2c3d4.wav' } },
    ]);
    // The today row reports nothing of a saved file.
    await expect(page.getByTestId('download-toast')).toHaveCount(0);

    // No audio id and no saved bytes: no play or download, only copy.
    const silent = todayRow(page, 'c3d4e5f6a1b2');
    await silent.hover();
    await expect(silent.getByRole('button')).toHaveText(['']);
    await expect(silent.getByRole('button', { name: 'Copy to clipboard' })).toBeVisible();
  });

  test('a today row whose clip ends shows Play again, and one without an audio id plays its saved bytes', async ({ page }) => {
    await openDashboard(page, {
      history: busyDay,
      guideOpened: true,
      commands: { get_recording_audio_bytes: { reply: SHORT_TONE } },
    });
    const probed = todayRow(page, 'c3d4e5f6a1b2');
    await probed.hover();
    await probed.getByRole('button', { name: 'Play audio' }).click();
    await expect(probed).toHaveAttribute('data-playing', 'true');
    // The tone lasts a second of media time; the row hears the end and resets.
    await expect(probed).toHaveAttribute('data-playing', 'false', { timeout: 10_000 });
    await expect(probed.getByRole('button', { name: 'Download WAV' })).toBeVisible();
  });

  test('row actions appear on focus and are reached in order', async ({ page }) => {
    await openDashboard(page, { history: busyDay, guideOpened: true, commands: { get_recording_audio_bytes: { reply: LONG_TONE } } });
    const first = todayRow(page, 'a1b2c3d4e5f6');
    const actions = first.locator('.dash-row-actions');
    await expect(actions).toHaveCSS('opacity', '0');
    await first.focus();
    await expect(actions).toHaveCSS('opacity', '1');
    await page.keyboard.press('Tab');
    await expect(first.getByRole('button', { name: 'Play audio' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(first.getByRole('button', { name: 'Copy to clipboard' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(first.getByRole('button', { name: 'Download WAV' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(todayRow(page, 'b2c3d4e5f6a1')).toBeFocused();
    await expect(actions).toHaveCSS('opacity', '0');
  });

  test('busy day in both themes', async ({ page }) => {
    await openDashboard(page, { history: busyDay, commands: { get_app_icon: icons } });
    await expect(page.getByTestId('top-app-icon').first().locator('img')).toBeVisible();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-editorial-busy-dark.png');
    await page.getByRole('switch', { name: 'Switch to light mode' }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-editorial-busy-light.png');
  });
});

test.describe('split dashboard', () => {
  test('shows pace, totals, apps and the last two days', async ({ page }) => {
    await openDashboard(page, { history: busyDay, layout: 'split', commands: { get_app_icon: icons } });
    const view = page.getByTestId('dashboard-split');
    await expect(view.getByLabel('Pace', { exact: true })).toContainText('165wpm+313% vs typing');
    await expect(view.getByTestId('spark').locator('.dash-spark-bar')).toHaveCount(10);
    await expect(view.getByLabel('Words', { exact: true })).toContainText('2,950');
    await expect(view.getByLabel('Words', { exact: true })).toContainText('19 dictations');
    await expect(view.getByLabel('Time saved', { exact: true })).toContainText('56min');
    await expect(view.getByTestId('app-count-row')).toHaveText(['Slack6', 'Word3', 'Mail2', 'Zoom2', 'Other apps6']);
    await expect(view.getByText('Last 2 days · 7')).toBeVisible();
    await expect(view.locator('.dash-recent-label')).toHaveText(['Today', 'Yesterday']);
    await expect(recentRow(page, 'a1b2c3d4e5f6')).toContainText('08:58');
    await expect(recentRow(page, 'a1b2c3d4e5f6')).toContainText('48 w');
    await view.getByRole('button', { name: 'See full history →' }).click();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveAttribute('data-view', 'history');
  });

  test('recent rows share one player, and a saved download reaches the toast', async ({ page }) => {
    const { bridge } = await openDashboard(page, {
      history: busyDay,
      layout: 'split',
      commands: {
        get_recording_audio_bytes: { reply: LONG_TONE },
        download_recording_audio: (args) => `/home/ada/Downloads/${String(args.filename)}`,
      },
    });
    const a = recentRow(page, 'a1b2c3d4e5f6');
    const b = recentRow(page, 'b2c3d4e5f6a1');
    await a.hover();
    await a.getByRole('button', { name: 'Listen' }).click();
    await expect(a).toHaveAttribute('data-playing', 'true');
    await b.hover();
    await b.getByRole('button', { name: 'Listen' }).click();
    await expect(b).toHaveAttribute('data-playing', 'true');
    await expect(a).toHaveAttribute('data-playing', 'false');
    await b.getByRole('button', { name: 'Pause' }).click();
    await expect(b).toHaveAttribute('data-playing', 'false');

    // A record without an audio id offers nothing to hear, whatever the core holds.
    const silent = recentRow(page, 'c3d4e5f6a1b2');
    await silent.hover();
    await expect(silent.getByRole('button', { name: 'No audio' })).toHaveCount(2);
    await expect(silent.getByRole('button', { name: 'No audio' }).first()).toBeDisabled();

    await b.hover();
    await b.getByRole('button', { name: 'Download audio' }).click();
    await expect(page.getByTestId('download-toast')).toContainText('Saved to /home/ada/Downloads/hesk-2025-03-01-0835-120-words.wav');
    expect((await bridge.invoked()).filter((c) => c.name === 'download_recording_audio')).toEqual([
      { name: 'download_recording_audio', args: { id: 'b2c3d4e5f6a1', filename: 'hesk-2025-03-01-0835-120-words.wav' } },
    ]);
  });

  test('recent row actions appear on focus and are reached in order', async ({ page }) => {
    await openDashboard(page, { history: busyDay, layout: 'split' });
    const a = recentRow(page, 'a1b2c3d4e5f6');
    await expect(a.locator('.dash-recent-actions')).toHaveCSS('opacity', '0');
    await a.focus();
    await expect(a.locator('.dash-recent-actions')).toHaveCSS('opacity', '1');
    for (const name of ['Copy text', 'Listen', 'Download audio']) {
      await page.keyboard.press('Tab');
      await expect(a.getByRole('button', { name })).toBeFocused();
    }
    await page.keyboard.press('Tab');
    await expect(recentRow(page, 'b2c3d4e5f6a1')).toBeFocused();
    await expect(a.locator('.dash-recent-actions')).toHaveCSS('opacity', '0');
  });

  test('a failed download stays quiet', async ({ page }) => {
    await openDashboard(page, { history: busyDay, layout: 'split', commands: { download_recording_audio: { reject: 'disk full' } } });
    const a = recentRow(page, 'a1b2c3d4e5f6');
    await a.hover();
    await a.getByRole('button', { name: 'Download audio' }).click();
    await expect(a.getByRole('button', { name: 'Download audio' })).toBeEnabled();
    await expect(page.getByTestId('download-toast')).toHaveCount(0);
  });

  test('empty, skeleton and busy screens', async ({ page }) => {
    const { releaseHistory } = await openDashboard(page, { history: busyDay, layout: 'split', holdHistory: true, commands: { get_app_icon: icons } });
    await expect(page.getByTestId('dashboard-skeleton')).toHaveAttribute('data-layout', 'split');
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-split-skeleton-dark.png');
    releaseHistory();
    await expect(page.getByTestId('dashboard-split')).toBeVisible();
    await expect(page.getByTestId('app-count-row').first().locator('img')).toBeVisible();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-split-data-dark.png');
    await page.getByRole('switch', { name: 'Switch to light mode' }).click();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-split-data-light.png');
  });

  test('empty texts with no history', async ({ page }) => {
    await openDashboard(page, { history: [], layout: 'split' });
    const view = page.getByTestId('dashboard-split');
    await expect(view.getByText('Need 10 recordings for the trend')).toBeVisible();
    await expect(view.getByText('We’ll track which apps you dictate into the most.')).toBeVisible();
    await expect(view.getByText('Nothing yet today or yesterday. Your dictations will land here.')).toBeVisible();
    await expect(view.getByLabel('Pace', { exact: true })).toContainText('Typing baseline');
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot('dashboard-split-empty-dark.png');
  });
});

for (const width of [880, 680]) {
  test(`both layouts at ${width} px`, async ({ page }) => {
    await openDashboard(page, { history: busyDay, width, commands: { get_app_icon: icons } });
    await expect(page.getByTestId('top-app-icon').first().locator('img')).toBeVisible();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot(`dashboard-editorial-busy-${width}-dark.png`);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('hesk:dashboard-layout-change', { detail: 'split' })));
    const split = page.getByTestId('dashboard-split');
    await expect(split.getByTestId('app-count-row').first().locator('img')).toBeVisible();
    const columns = await split.evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    expect(columns).toBe(width > 880 ? 2 : 1);
    await expect(page.locator('[data-screen="main-layout"]')).toHaveScreenshot(`dashboard-split-data-${width}-dark.png`);
  });
}

test('the dashboard follows a layout change in this window and in another', async ({ page, context }) => {
  await openDashboard(page, { history: busyDay });
  await expect(dashboard(page)).toHaveAttribute('data-layout', 'editorial');
  await page.evaluate(() => {
    localStorage.setItem('hesk:dashboard-layout', 'split');
    window.dispatchEvent(new CustomEvent('hesk:dashboard-layout-change', { detail: 'split' }));
  });
  await expect(page.getByTestId('dashboard-split')).toBeVisible();
  const other = await context.newPage();
  await other.goto(page.url());
  await other.evaluate(() => localStorage.setItem('hesk:dashboard-layout', 'editorial'));
  await expect(page.getByTestId('dashboard-editorial')).toBeVisible();
  await other.close();
});

test('keeps the dictation state, platform and update row on the dashboard', async ({ page }) => {
  const { bridge } = await openDashboard(page, { history: [] });
  const panel = page.getByRole('region', { name: 'This computer' });
  await expect(panel.getByTestId('dictation-state')).toHaveText('idle');
  await expect(panel.getByTestId('platform')).toHaveText('Linux');
  await expect(panel.getByTestId('software-update')).toBeVisible();
  await bridge.fire('app-state', { state: 'recording', platform: 'linux', microphone_granted: true });
  await expect(panel.getByTestId('dictation-state')).toHaveText('recording');
});
