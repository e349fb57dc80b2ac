import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Answer, Json } from './harness/fakeBridge';
import { workspace, workspaceOrigin } from './harness/workspaceServer';
import { CLOCK_START, DAY_MS, HOUR_MS, LIBRARY, calls, held, meeting, openMeetings } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const SHOT = { timeout: 30_000 };

// Ended and visible: m-plan (3 h ago, analysed), m-sync (30 h), m-old (10 days), m-retro (20 days,
// analysed) and m-undated; m-gone is hidden and m-live still records.
const DIGEST_LIBRARY: Json = [
  ...LIBRARY,
  meeting('m-retro', 'Sprint retro', 20 * 24, { has_intelligence: true }),
  meeting('m-undated', 'Hallway chat', 0, { created_at_ms: null }),
];

const DIGEST = {
  id: 'dg-1',
  title: 'Launch week digest',
  date_range: 'Feb 28 – Mar 1, 2025',
  meeting_count: 2,
  skipped: ['m-sync'],
  model: 'gemma-3',
  markdown: [
    '# Launch week digest',
    '',
    '## Executive Summary',
    'The launch moves to **June** and pricing stays flat.',
    '',
    '## Decisions',
    '- Launch moves to June',
    '',
    '## Action Items',
    '- Priya sends the revised plan by Friday',
  ].join('\n'),
  executive_summary: 'The launch moves to June and pricing stays flat.',
  action_items: [{ title: 'Send the revised timeline', owner: 'Priya' }, { title: 'Check the pricing page', owner: null }],
  decisions: [{ text: 'Launch moves to June' }, { text: '' }],
  per_meeting: [
    { id: 'm-sync', title: 'Customer sync — Acme', date: 'Feb 28, 2025' },
    { id: 'm-plan', title: 'Quarterly planning', date: 'Mar 1, 2025' },
  ],
};

const SAVED = [
  { id: 'dg-1', title: 'Launch week digest', date_range: 'Feb 28 – Mar 1, 2025', meeting_count: 2, created_at: CLOCK_START - 2 * HOUR_MS },
  { id: 'dg-0', title: 'February in review', date_range: '', meeting_count: 1, created_at: CLOCK_START - 3 * DAY_MS },
];

const ACTIVE_WORKSPACE = { orgs: [{ id: 'org-1', name: 'Glossmere Labs' }], active_org_id: 'org-1', personal_mode: false };

async function openDigest(page: Page, commands: Record<string, Answer> = {}) {
  const opened = await openMeetings(page, {
    meeting_engine_list_meetings: { reply: DIGEST_LIBRARY },
    meeting_engine_list_digests: { reply: [] },
    list_workspaces: { reply: ACTIVE_WORKSPACE },
    open_external: { reply: null },
    ...commands,
  });
  await page.getByRole('group', { name: 'Meetings sections' }).getByRole('button', { name: 'Digest' }).click();
  const view = page.locator('.meeting-digest');
  await expect(view).toBeVisible();
  return { ...opened, view };
}

const candidate = (page: Page, title: string) => page.locator('.meeting-digest').getByRole('checkbox', { name: new RegExp(title) });
const checkedIds = (page: Page) =>
  page.locator('.meeting-digest-candidate[aria-checked="true"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-meeting-id')));

test.beforeEach(async () => {
  await workspace.reset();
});

test('the ranges pick ended, visible meetings; All takes undated ones and never hidden ones', async ({ page }) => {
  const { view } = await openDigest(page);
  await expect(view.getByText('Combine meetings into one smart report you can chat with.')).toBeVisible();
  await expect(view.locator('.meeting-digest-candidate')).toHaveCount(5);
  await expect(view.locator('.meeting-digest-count')).toContainText('0 of 5 selected');
  await expect(view.getByRole('button', { name: 'Generate digest (0)' })).toBeDisabled();
  await expect(candidate(page, 'Customer sync')).toContainText('Feb 28, 2025 · not analyzed');
  await expect(candidate(page, 'Quarterly planning')).not.toContainText('not analyzed');
  await expect(view.getByText('Build a cross-meeting digest')).toBeVisible();
  await expect(page).toHaveScreenshot('meeting-digest-empty-dark.png', SHOT);

  const ranges = view.getByRole('group', { name: 'Date ranges' });
  const cases: [string, string[]][] = [
    ['Last 7d', ['m-plan', 'm-sync']],
    ['30d', ['m-plan', 'm-sync', 'm-old', 'm-retro']],
    ['This month', ['m-plan']],
    ['All', ['m-plan', 'm-sync', 'm-old', 'm-retro', 'm-undated']],
  ];
  for (const [label, ids] of cases) {
    await ranges.getByRole('button', { name: label, exact: true }).click();
    await expect.poll(() => checkedIds(page), label).toEqual(ids);
  }
  await expect(view.getByRole('button', { name: 'Generate digest (5)' })).toBeEnabled();
  await view.getByRole('button', { name: 'Clear' }).click();
  await expect(view.locator('.meeting-digest-count')).toContainText('0 of 5 selected');

  // Custom: only a to-date takes everything up to the end of that (local) day.
  await ranges.getByRole('button', { name: 'Custom' }).click();
  await view.getByLabel('To date').fill('2025-02-28');
  await view.getByRole('button', { name: 'Apply' }).click();
  await expect.poll(() => checkedIds(page)).toEqual(['m-sync', 'm-old', 'm-retro', 'm-undated']);
  await view.getByLabel('From date').fill('2025-02-19');
  await view.getByRole('button', { name: 'Apply' }).click();
  await expect.poll(() => checkedIds(page)).toEqual(['m-sync', 'm-old']);

  // Space toggles a candidate.
  await candidate(page, 'Sprint retro').focus();
  await page.keyboard.press('Space');
  await expect.poll(() => checkedIds(page)).toEqual(['m-sync', 'm-old', 'm-retro']);
  await page.keyboard.press('Space');
  await expect.poll(() => checkedIds(page)).toEqual(['m-sync', 'm-old']);
  // The selection survives a visit to the list.
  await page.getByRole('group', { name: 'Meetings sections' }).getByRole('button', { name: 'Meetings' }).click();
  await expect(view).toBeHidden();
  await page.getByRole('group', { name: 'Meetings sections' }).getByRole('button', { name: 'Digest' }).click();
  await expect.poll(() => checkedIds(page)).toEqual(['m-sync', 'm-old']);
});

test('meetings not analysed yet ask first: generate them or skip them', async ({ page }) => {
  const { bridge, view } = await openDigest(page, { meeting_engine_generate_digest: { reject: 'The language model is offline' } });
  await candidate(page, 'Quarterly planning').click();
  await candidate(page, 'Customer sync').click();
  await view.getByRole('button', { name: 'Generate digest (2)' }).click();
  const prompt = view.locator('.meeting-digest-missing');
  await expect(prompt).toContainText("1 of 2 selected meetings isn't analyzed yet.");
  expect(await calls(bridge, 'meeting_engine_generate_digest')).toEqual([]);
  await expect(page).toHaveScreenshot('meeting-digest-prompt-dark.png', SHOT);

  const refs = [
    { id: 'm-sync', title: 'Customer sync — Acme', date: 'Feb 28, 2025' },
    { id: 'm-plan', title: 'Quarterly planning', date: 'Mar 1, 2025' },
  ];
  await prompt.getByRole('button', { name: 'Skip them' }).click();
  await expect(view.locator('.meeting-digest-error')).toHaveText('The language model is offline');
  await expect(prompt).toHaveCount(0);
  await view.getByRole('button', { name: 'Generate digest (2)' }).click();
  await view.getByRole('button', { name: 'Generate them first' }).click();
  await expect.poll(() => calls(bridge, 'meeting_engine_generate_digest')).toEqual([
    { refs, missing: 'skip' },
    { refs, missing: 'generate' },
  ]);
});

test('generating, then the report with its actions and a chat across its meetings', async ({ page }) => {
  const generated = held<Json>();
  const answer = held<Json>();
  let saved: Json = [];
  const { bridge, view } = await openDigest(page, {
    meeting_engine_generate_digest: () => generated.answer(),
    meeting_engine_list_digests: () => saved,
    meeting_engine_digest_chat: () => answer.answer(),
  });
  await candidate(page, 'Quarterly planning').click();
  await candidate(page, 'Sprint retro').click();
  await view.getByRole('button', { name: 'Generate digest (2)' }).click();
  await expect(view.getByText('Synthesizing 2 meetings…')).toBeVisible();
  await expect(view.getByRole('button', { name: 'Generating…' })).toBeDisabled();
  await expect(page).toHaveScreenshot('meeting-digest-generating-dark.png', SHOT);

  saved = SAVED;
  generated.release(DIGEST);
  const report = view.locator('.meeting-digest-report');
  await expect(report.locator('.meeting-digest-doc-title')).toHaveText('Launch week digest');
  await expect(report.locator('.meeting-digest-doc-meta')).toHaveText('Feb 28 – Mar 1, 2025 · 2 meetings · 1 skipped · gemma-3');
  // The document starts at its first section: the title line is not repeated.
  await expect(report.locator('.meeting-doc-heading').first()).toHaveText('Executive Summary');
  await expect(report.locator('.meeting-doc')).not.toContainText('# Launch week digest');
  // Saved digests were read again, so History is offered.
  await expect(report.getByRole('button', { name: 'History' })).toBeVisible();

  // The actions, in order, by keyboard.
  const chatButton = report.getByRole('button', { name: 'Chat', exact: true });
  await chatButton.focus();
  for (const name of ['History', 'Copy', 'Export to Lark']) {
    await page.keyboard.press('Tab');
    await expect(report.getByRole('button', { name, exact: true })).toBeFocused();
  }

  const chat = report.locator('.meeting-digest-chat');
  await expect(chat.getByRole('heading', { name: 'Ask across these meetings' })).toBeVisible();
  await expect(chat.getByText('Ask across these meetings — compare decisions, find an owner, track a topic over time. Answers cite the source meeting.')).toBeVisible();
  const input = chat.getByRole('textbox', { name: 'Question' });
  await expect(input).toHaveAttribute('placeholder', 'Ask about these meetings…');
  await input.fill('Who owns the timeline?');
  await input.press('Enter');
  await expect.poll(() => calls(bridge, 'meeting_engine_digest_chat')).toHaveLength(1);
  const [sent] = (await calls(bridge, 'meeting_engine_digest_chat')) as Record<string, unknown>[];
  expect(sent).toMatchObject({ question: 'Who owns the timeline?', refs: DIGEST.per_meeting, digestSummary: DIGEST.executive_summary, summary: DIGEST.executive_summary });
  answer.release({ answer: 'Priya owns it (Quarterly planning).', transcript_source: 'digest', model: 'gemma-3', latency_ms: 2100 });
  await expect(chat.locator('.meeting-chat-meta')).toHaveText('digest · gemma-3 · 2.1s');
  // Tall enough to show the report's head and its chat below it.
  await page.setViewportSize({ width: 1100, height: 1080 });
  await page.locator('#main-content').evaluate((e) => e.scrollTo(0, 0));
  await expect(page).toHaveScreenshot('meeting-digest-report-chat-dark.png', SHOT);

  // The chat hides and shows again.
  await chat.getByRole('button', { name: 'Hide chat' }).click();
  await expect(chat).toHaveCount(0);
  await expect(chatButton).toHaveAttribute('title', 'Show chat');
  await chatButton.click();
  await expect(report.locator('.meeting-digest-chat')).toBeVisible();
});

test('saved digests open, close back to the list, and delete', async ({ page }) => {
  let saved: Json = SAVED;
  const { bridge, view } = await openDigest(page, {
    meeting_engine_list_digests: () => saved,
    meeting_engine_get_digest: (args) => (args.id === 'dg-1' ? DIGEST : null),
    meeting_engine_delete_digest: (args) => {
      saved = SAVED.filter((d) => d.id !== args.id);
      return null;
    },
  });
  const report = view.locator('.meeting-digest-report');
  await expect(report.getByRole('heading', { name: 'Recent digests' })).toBeVisible();
  await expect(report.locator('.meeting-digest-saved-meta')).toHaveText(['Feb 28 – Mar 1, 2025 · 2 meetings · 2h ago', '1 meeting · 3d ago']);
  await report.locator('.meeting-digest-saved-row').first().hover();
  await expect(page).toHaveScreenshot('meeting-digest-saved-dark.png', SHOT);

  await report.getByRole('button', { name: /^Launch week digest/ }).click();
  await expect(report.locator('.meeting-digest-doc-title')).toHaveText('Launch week digest');
  expect(await calls(bridge, 'meeting_engine_get_digest')).toEqual([{ id: 'dg-1' }]);
  await report.getByRole('button', { name: 'History' }).click();
  await expect(report.getByRole('heading', { name: 'Recent digests' })).toBeVisible();

  // An empty answer opens nothing.
  await report.getByRole('button', { name: /^February in review/ }).click();
  await expect(report.getByRole('heading', { name: 'Recent digests' })).toBeVisible();

  await report.getByRole('button', { name: 'Delete digest Launch week digest' }).click();
  await expect(report.locator('.meeting-digest-saved-row')).toHaveCount(1);
  expect(await calls(bridge, 'meeting_engine_delete_digest')).toEqual([{ id: 'dg-1' }]);
});

test('Lark export asks for a workspace first, then opens the new document; a lapsed link asks to reconnect', async ({ page }) => {
  let workspaces: Json = { orgs: [{ id: 'org-1', name: 'Glossmere Labs' }, { id: 'org-2', name: 'Side project' }], active_org_id: null, personal_mode: false };
  const { bridge, view } = await openDigest(page, {
    meeting_engine_generate_digest: { reply: DIGEST },
    list_workspaces: () => workspaces,
  });
  await candidate(page, 'Quarterly planning').click();
  await view.getByRole('button', { name: 'Generate digest (1)' }).click();
  const report = view.locator('.meeting-digest-report');
  await report.getByRole('button', { name: 'Export to Lark' }).click();
  await expect(report.locator('.meeting-digest-export-error')).toHaveText('Pick a workspace first, then export.');
  expect((await workspace.requests()).filter((r) => r.path === '/v1/lark/export-doc')).toEqual([]);

  workspaces = ACTIVE_WORKSPACE;
  await report.getByRole('button', { name: 'Export to Lark' }).click();
  await expect(report.getByRole('button', { name: 'Open in Lark' })).toBeVisible();
  await expect(report.locator('.meeting-digest-export-error')).toHaveCount(0);
  expect(await calls(bridge, 'open_external')).toEqual([{ url: 'https://lark.example.test/docx/doc-1' }]);
  const [sent] = (await workspace.requests()).filter((r) => r.path === '/v1/lark/export-doc');
  expect(JSON.parse(sent.body)).toEqual({
    title: 'Launch week digest',
    summary: DIGEST.markdown,
    action_items: [
      { title: 'Send the revised timeline', assignee: 'Priya' },
      { title: 'Check the pricing page', assignee: null },
    ],
    decisions: ['Launch moves to June'],
  });
  await report.getByRole('button', { name: 'Open in Lark' }).click();
  expect(await calls(bridge, 'open_external')).toHaveLength(2);

  // A new report forgets the address; an expired link asks to reconnect, in amber.
  await view.getByRole('button', { name: 'Generate digest (1)' }).click();
  const response = await fetch(`${workspaceOrigin()}/__fake/lark`, { method: 'POST', body: JSON.stringify({ link: 'expired' }) });
  expect(response.status).toBe(204);
  await report.getByRole('button', { name: 'Export to Lark' }).click();
  await expect(report.locator('.meeting-digest-export-error')).toHaveText('Your Lark connection expired. Reconnect Lark.');
  await expect(report.getByRole('button', { name: 'Reconnect Lark' })).toHaveAttribute('data-tone', 'amber');
});
