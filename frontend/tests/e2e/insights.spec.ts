import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { workspace } from './harness/workspaceServer';
import { BLUE_ICON, DAY, HOUR, NOW, openDashboard, type DashboardOpenOptions } from './harness/dashboardFixtures';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const APPS = ['com.slack.Slack', 'com.microsoft.VSCode', 'com.notion.id', 'md.obsidian', 'com.apple.mail', 'com.zoom.us', ''];

// Four months of dictation, most days, heavier on weekdays; the newest is this morning, so the
// streak runs to today.
const history: Json[] = Array.from({ length: 90 }, (_, i) => ({
  id: `h${i}`,
  timestamp_ms: NOW - Math.floor(i * 1.3) * DAY - (i % 3) * HOUR,
  word_count: 30 + ((i * 71) % 400),
  recording_seconds: i % 9 === 4 ? 0 : 20 + (i % 7) * 9,
  target_app: APPS[i % APPS.length],
  polished: `Dictation ${i}`,
}));

const terms: Json[] = [
  { term: 'kubectl', source: 'manual', use_count: 14, last_used: 5 },
  { term: 'Ananya', source: 'auto', use_count: 9, last_used: 9, meaning: 'Teammate on the design team' },
  { term: 'Postgres', source: 'auto', use_count: 3, last_used: 7 },
  { term: 'Tolvane', source: 'manual', use_count: 21, last_used: 8 },
];
const aliases: Json[] = [
  { transcript_form: 'cube cuddle', correct_form: 'kubectl', use_count: 12, active: true },
  { transcript_form: 'tall vain', correct_form: 'Tolvane', use_count: 31, active: true },
  { transcript_form: 'post grass', correct_form: 'Postgres', use_count: 50, active: false },
];

const identity = (args: Record<string, unknown>): Json =>
  args.appKey === 'com.slack.Slack' ? { key: 'com.slack.Slack', name: 'Slack', category: 'Messaging', icon: BLUE_ICON } : null;

async function openInsights(page: Page, options: DashboardOpenOptions = {}) {
  const opened = await openDashboard(page, { commands: { get_app_identity: identity }, ...options });
  await page.locator('.sb-root').getByRole('button', { name: 'Insights', exact: true }).click();
  await expect(page.getByTestId('insights')).toBeVisible();
  return opened;
}

const shell = (page: Page) => page.locator('[data-screen="main-layout"]');
const historyCalls = async (bridge: { invoked(): Promise<{ name: string }[]> }) =>
  (await bridge.invoked()).filter((c) => c.name === 'get_history' || c.name.startsWith('list_vocabulary')).length;

test.beforeEach(async () => {
  await workspace.reset();
});

test('activity figures follow the range without asking the core again', async ({ page }) => {
  const { bridge } = await openInsights(page, { history, terms, aliases });
  const view = page.getByTestId('insights');
  await expect(view.getByText('Your momentum, on this computer')).toBeVisible();
  await expect(view.getByTestId('visible-count')).toHaveText('24 dictations in this period');
  await expect(view.getByRole('button', { name: '30D' })).toHaveAttribute('aria-pressed', 'true');
  await expect(view.getByTestId('current-streak')).toHaveText('4 day streak');
  const streaks = [await view.getByTestId('current-streak').textContent(), await view.getByTestId('longest-streak').textContent()];
  const cells = view.locator('.insights-heatmap > span');
  const heatBefore = await cells.evaluateAll((all) => all.map((c) => c.className).join());
  const calls = await historyCalls(bridge);

  await view.getByRole('button', { name: 'All time' }).click();
  await expect(view.getByRole('button', { name: 'All time' })).toHaveAttribute('aria-pressed', 'true');
  await expect(view.getByRole('button', { name: '30D' })).toHaveAttribute('aria-pressed', 'false');
  await expect(view.getByTestId('visible-count')).toHaveText('90 dictations in this period');
  await expect(view.getByLabel('Usage summary')).toContainText('Across your available history');
  await view.getByRole('button', { name: '90D' }).click();
  await expect(view.getByTestId('visible-count')).toHaveText('70 dictations in this period');
  await expect(view.getByLabel('Usage summary')).toContainText('In the last 90 days');
  // The streaks and the map take every loaded record, whatever the range.
  expect([await view.getByTestId('current-streak').textContent(), await view.getByTestId('longest-streak').textContent()]).toEqual(streaks);
  expect(await cells.evaluateAll((all) => all.map((c) => c.className).join())).toBe(heatBefore);
  expect(await historyCalls(bridge)).toBe(calls);

  const slack = view.locator('.insights-app-row').filter({ hasText: 'Slack' });
  await expect(slack).toContainText('Messaging');
  await expect(slack.locator('img')).toHaveAttribute('src', BLUE_ICON);
  await expect(view.locator('.insights-app-row')).toHaveCount(5);
});

test('heat-map cells name their day and words, and future days are hidden', async ({ page }) => {
  const { clock } = await openDashboard(page, { history, terms, aliases });
  // On to Wednesday 5 March: Thursday to Saturday of this week are still to come.
  await clock.fastForward(4 * DAY);
  await page.locator('.sb-root').getByRole('button', { name: 'Insights', exact: true }).click();
  const cells = page.locator('.insights-heatmap > span');
  await expect(cells).toHaveCount(112);
  await expect(cells.first()).toHaveAttribute('data-day', '2024-11-17');
  const future = page.locator('.insights-heatmap > .heat-level-future');
  await expect(future).toHaveCount(3);
  await expect(future.first()).toHaveAttribute('title', 'Future');
  await expect(future.first()).toHaveAttribute('aria-hidden', 'true');
  await expect(future.first()).toHaveCSS('visibility', 'hidden');
  const saturday = page.locator('.insights-heatmap > [data-day="2025-03-01"]');
  // Three dictations that morning (h0) and the two of the day that round down to it.
  await expect(saturday).toHaveAttribute('title', '3/1/2025: 30 words');
  await expect(saturday).toHaveClass(/heat-level-1/);
  await expect(page.locator('.insights-heatmap > [data-day="2025-03-04"]')).toHaveAttribute('title', '3/4/2025: 0 words');
});

test('the learning tab counts the vocabulary and its rules', async ({ page }) => {
  await openInsights(page, { history, terms, aliases });
  const view = page.getByTestId('insights');
  await view.getByRole('tab', { name: 'Learning' }).click();
  await expect(view.getByRole('tab', { name: 'Learning' })).toHaveAttribute('aria-selected', 'true');
  await expect(view.getByLabel('Learning summary')).toContainText('4');
  await expect(view.getByLabel('Learning summary')).toContainText('2 added by you · 2 learned');
  await expect(view.getByLabel('Learning summary')).toContainText('43');
  await expect(view.locator('.insights-term-row')).toHaveText([
    /^AAnanyaTeammate on the design team9 uses$/,
    /^TTolvaneAdded by you21 uses$/,
    /^PPostgresLearned from corrections3 uses$/,
    /^KkubectlAdded by you14 uses$/,
  ]);
  await expect(view.locator('.insights-alias-row')).toHaveText(['tall vainTolvane31×', 'cube cuddlekubectl12×']);
});

test('tabs and range buttons work by keyboard', async ({ page }) => {
  await openInsights(page, { history, terms, aliases });
  const view = page.getByTestId('insights');
  const activity = view.getByRole('tab', { name: 'Activity' });
  await expect(view.getByRole('tablist', { name: 'Insights sections' })).toBeVisible();
  await activity.focus();
  await page.keyboard.press('ArrowRight');
  await expect(view.getByRole('tab', { name: 'Learning' })).toBeFocused();
  await expect(view.getByRole('tab', { name: 'Learning' })).toHaveAttribute('aria-selected', 'true');
  await expect(view.getByRole('tabpanel')).toHaveAttribute('id', 'insights-panel-learning');
  await page.keyboard.press('Home');
  await expect(activity).toHaveAttribute('aria-selected', 'true');
  // Only the chosen tab is in the tab order; the range buttons come next.
  await page.keyboard.press('Tab');
  await expect(view.getByRole('button', { name: '30D' })).toBeFocused();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await expect(view.getByRole('button', { name: '90D' })).toHaveAttribute('aria-pressed', 'true');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await expect(view.getByRole('button', { name: 'All time' })).toHaveAttribute('aria-pressed', 'true');
});

test('empty notes with nothing held, and a skeleton until the history answers', async ({ page }) => {
  const { releaseHistory } = await openDashboard(page, { holdHistory: true });
  await page.locator('.sb-root').getByRole('button', { name: 'Insights', exact: true }).click();
  await expect(page.getByRole('status', { name: 'Loading insights' })).toBeVisible();
  await expect(shell(page)).toHaveScreenshot('insights-skeleton-dark.png');
  releaseHistory();
  const view = page.getByTestId('insights');
  await expect(view.getByText('App usage will appear after your next dictation.')).toBeVisible();
  await expect(view.getByLabel('Usage summary')).toContainText('—');
  await expect(view.getByTestId('current-streak')).toHaveText('0 day streak');
  await expect(shell(page)).toHaveScreenshot('insights-activity-empty-dark.png');
  await view.getByRole('tab', { name: 'Learning' }).click();
  await expect(view.getByText('Your vocabulary grows when you add a term or approve a correction.')).toBeVisible();
  await expect(view.getByText('Approved pronunciation fixes will appear here after Tolvane learns one.')).toBeVisible();
  await expect(shell(page)).toHaveScreenshot('insights-learning-empty-dark.png');
});

test('a vocabulary that cannot be read shows as empty, not as loading', async ({ page }) => {
  await openInsights(page, { history, commands: { list_vocabulary: { reject: 'backend down' }, list_vocabulary_aliases: { reject: 'backend down' } } });
  const view = page.getByTestId('insights');
  await view.getByRole('tab', { name: 'Learning' }).click();
  await expect(view.getByText('Your vocabulary grows when you add a term or approve a correction.')).toBeVisible();
});

for (const width of [940, 880, 680]) {
  test(`screens with data at ${width} px`, async ({ page }) => {
    await openInsights(page, { history, terms, aliases, width });
    const view = page.getByTestId('insights');
    await expect(view.locator('.insights-app-row img').first()).toBeVisible();
    const columns = await view.locator('.insights-two-column').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    expect(columns).toBe(width > 880 ? 2 : 1);
    const metrics = await view.locator('.insights-metric-grid').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    expect(metrics).toBe(width > 680 ? 3 : 1);
    await expect(shell(page)).toHaveScreenshot(`insights-activity-${width}-dark.png`);
    await view.getByRole('tab', { name: 'Learning' }).click();
    await expect(view.locator('.insights-term-row')).toHaveCount(4);
    await expect(shell(page)).toHaveScreenshot(`insights-learning-${width}-dark.png`);
  });
}

test('insights in the light theme', async ({ page }) => {
  await openInsights(page, { history, terms, aliases, theme: 'light' });
  await expect(page.getByTestId('insights').locator('.insights-app-row img').first()).toBeVisible();
  await expect(shell(page)).toHaveScreenshot('insights-activity-light.png');
});
