import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { NOW } from './harness/dashboardFixtures';
import type { Json } from './harness/fakeBridge';
import { callsOf, openProfilePage } from './harness/profileFixtures';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const HINT = 'Couldn’t load your learnings: you’re signed out of the cloud workspace. Sign in again, then reopen this page.';

const studied: Json = {
  run_stats: { run_count: 3, skipped_count: 1, last_run_at: new Date(NOW - 90_000).toISOString() },
  knowledge: {
    background: 'Backend engineer on a payments team; writes design notes and reviews pull requests most mornings.',
    domains: ['Payments', 'Distributed systems'],
    focus_areas: ['Postgres tuning', 'On-call hand-offs'],
  },
  buckets: [
    { bucket_key: 'coding', style: ['Short imperative commit lines'], speech_patterns: ['Says “PR” for pull request'] },
    { bucket_key: 'messaging', style: ['Casual, lower-case greetings'], speech_patterns: [] },
    { bucket_key: 'formal_writing', style: [], speech_patterns: [] },
    { bucket_key: 'release_notes', style: ['Bulleted, past tense'], speech_patterns: [] },
  ],
};

const view = (page: Page) => page.getByTestId('learnings');

test.beforeEach(async () => {
  await workspace.reset();
});

test('a failed first fetch shows the sign-in hint, and the retry two seconds later shows the answer', async ({ page }) => {
  let asked = 0;
  const { clock, bridge } = await openProfilePage(page, {
    view: 'Learnings',
    commands: {
      get_profile_insights: () => {
        asked += 1;
        if (asked === 1) throw new Error('not signed in');
        return studied;
      },
    },
  });
  await expect(view(page).getByRole('status')).toHaveText(HINT);
  await expect(page).toHaveScreenshot('learnings-sign-in-hint-dark.png');
  await clock.runFor(1_999);
  expect(await callsOf(bridge, 'get_profile_insights')).toHaveLength(1);
  await clock.runFor(1);
  await expect(view(page).getByRole('heading', { name: 'Knowledge base' })).toBeVisible();
});

test('no runs and nothing known shows Still learning', async ({ page }) => {
  await openProfilePage(page, {
    view: 'Learnings',
    commands: { get_profile_insights: { reply: { run_stats: { run_count: 0, skipped_count: 0 }, knowledge: { background: '', domains: [], focus_areas: [] }, buckets: [] } } },
  });
  const panel = view(page).locator('[data-panel="still-learning"]');
  await expect(panel.getByRole('heading')).toHaveText('Still learning');
  await expect(panel).toContainText('warming up');
  await expect(panel).toContainText('Keep dictating — after a handful of dictations Tolvane builds a per-app profile');
  await expect(page).toHaveScreenshot('learnings-still-learning-dark.png');
});

for (const theme of ['dark', 'light'] as const) {
  test(`the knowledge base with its chips and style boxes (${theme})`, async ({ page }) => {
    await openProfilePage(page, { view: 'Learnings', theme, commands: { get_profile_insights: { reply: studied } } });
    const panel = view(page).locator('[data-panel="knowledge"]');
    await expect(panel.locator('.lx-label')).toHaveText('3 runs');
    await expect(panel.locator('.lx-runs')).toHaveText('Tolvane has studied your dictation 3 times · last updated 2m ago · 1 skipped (nothing new)');
    await expect(panel.locator('.lx-chip')).toHaveText(['Payments', 'Distributed systems', 'Postgres tuning', 'On-call hand-offs']);
    const boxes = view(page).locator('.lx-style-box');
    await expect(boxes.locator('h3')).toHaveText(['Coding', 'Messaging', 'release_notes']);
    await expect(boxes.first().locator('li')).toHaveText(['Short imperative commit lines', 'Says “PR” for pull request']);
    await expect(page).toHaveScreenshot(`learnings-knowledge-${theme}.png`);
  });
}

test('a vocabulary change refetches the open page after 1.5 s and 10 s, even when fresh', async ({ page }) => {
  const { bridge, clock } = await openProfilePage(page, {
    view: 'Learnings',
    commands: { get_profile_insights: { reply: { ...(studied as object), run_stats: { run_count: 1, skipped_count: 0 } } } },
  });
  await expect(view(page).locator('.lx-label')).toHaveText('1 run');
  await expect(view(page).locator('.lx-runs')).toHaveText('Tolvane has studied your dictation 1 time');
  expect(await callsOf(bridge, 'get_profile_insights')).toHaveLength(1);
  expect(await bridge.fire('vocabulary-changed')).toBeGreaterThan(0);
  await clock.runFor(1_499);
  expect(await callsOf(bridge, 'get_profile_insights')).toHaveLength(1);
  await clock.runFor(1);
  await expect.poll(async () => (await callsOf(bridge, 'get_profile_insights')).length).toBe(2);
  await clock.runFor(8_500);
  await expect.poll(async () => (await callsOf(bridge, 'get_profile_insights')).length).toBe(3);

  // Leaving and coming back within the minute shows the cached answer without asking again.
  await page.locator('.sb-root').getByRole('button', { name: 'Dashboard', exact: true }).click();
  await page.locator('.sb-root').getByRole('button', { name: 'Learnings New', exact: true }).click();
  await expect(view(page).locator('.lx-label')).toHaveText('1 run');
  expect(await callsOf(bridge, 'get_profile_insights')).toHaveLength(3);
});
