import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { workspace, workspaceOrigin } from './harness/workspaceServer';
import { INTELLIGENCE, calls, card, held, openMeetings, row } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

// The blurred veil over the whole window is slow to draw on a loaded machine.
const SHOT = { timeout: 30_000 };

const tab = (page: Page, name: string | RegExp) => card(page).getByRole('tab', { name });

async function larkLink(link: 'linked' | 'expired' | 'missing') {
  const response = await fetch(`${workspaceOrigin()}/__fake/lark`, { method: 'POST', body: JSON.stringify({ link }) });
  expect(response.status).toBe(204);
}

test.beforeEach(async () => {
  await workspace.reset();
});

test('the five reads start together; the summary shows its lead, decisions and document; every tab draws', async ({ page }) => {
  // Six whole-window images under a blurred veil.
  test.setTimeout(180_000);
  const reads = ['meeting_engine_get_manual_actions', 'meeting_engine_get_user_tags', 'meeting_engine_get_notes', 'meeting_engine_get_cached_artifacts', 'meeting_engine_get_cached_intelligence'];
  const gates = Object.fromEntries(reads.map((name) => [name, held<Json>()]));
  const { bridge } = await openMeetings(page, Object.fromEntries(reads.map((name) => [name, () => gates[name].answer()])));
  await row(page, 'm-plan').click();
  await expect(card(page).getByText('Loading generated summary')).toBeVisible();
  // Every read was asked before any answered (the processing check of a finished meeting reads the
  // artifacts once more).
  await expect.poll(async () => [...new Set((await bridge.invoked()).map((c) => c.name))].filter((n) => reads.includes(n)).sort()).toEqual([...reads].sort());
  gates.meeting_engine_get_manual_actions.release([{ title: 'Book the room', done: false }]);
  gates.meeting_engine_get_user_tags.release(['Roadmap', 'PLANNING']);
  gates.meeting_engine_get_notes.release('');
  gates.meeting_engine_get_cached_artifacts.release({
    audio_path: null,
    audio_duration_ms: 95_000,
    transcript: 'Priya: We should move the launch.',
    segments: [
      { start_ms: 0, end_ms: 40_000, speaker_id: 'Speaker 1', speaker_name: 'Priya', text: 'We should move the launch.' },
      { start_ms: 40_000, end_ms: 95_000, speaker_id: 'Speaker 2', speaker_name: 'Marco', text: 'June works for marketing.' },
    ],
  });
  gates.meeting_engine_get_cached_intelligence.release(INTELLIGENCE);

  const c = card(page);
  await expect(c.locator('.meeting-ai-lead')).toHaveText('The team agreed to move the launch to June and to keep pricing flat for existing customers.');
  await expect(c.locator('.meeting-decisions')).toContainText('Decisions');
  await expect(c.locator('.meeting-decision')).toContainText('Launch moves to June');
  await expect(c.locator('.meeting-decision-evidence').first()).toHaveText('Everyone agreed after the demo');
  await expect(c.locator('.meeting-detail-meta')).toContainText('1:35');
  await expect(c.locator('.meeting-detail-meta')).toContainText('local · gemma-3');
  // The header counts the speakers the transcript holds, as the transcript tab does.
  await expect(c.locator('.meeting-detail-meta')).toContainText('2 speakers');
  // What the lead box and the decisions list show is not printed again in the document below.
  await expect(c.getByText('The team agreed to move the launch to June', { exact: false })).toHaveCount(1);
  await expect(c.getByText('Launch moves to June', { exact: true })).toHaveCount(1);
  await expect(c.locator('.meeting-doc')).toContainText('Priya sends the revised timeline');
  // AI tags first, the user's after; a case twin shows once.
  await expect(c.locator('.meeting-tag')).toHaveText(['#planning', '#q2', '#finance', '#Roadmap']);
  await expect(tab(page, 'Actions & Decisions 4')).toBeVisible();
  await expect(page).toHaveScreenshot('meeting-detail-summary-dark.png', SHOT);
  for (const [name, shot] of [
    ['My Notes', 'notes'],
    ['Transcript', 'transcript'],
    [/Actions & Decisions/, 'actions'],
    ['AI Chat', 'chat'],
  ] as const) {
    await tab(page, name).click();
    await expect(tab(page, name)).toHaveAttribute('aria-selected', 'true');
    await expect(page).toHaveScreenshot(`meeting-detail-${shot}-dark.png`, SHOT);
  }
  // Tabs by keyboard: the arrows move between them.
  await tab(page, 'AI Chat').focus();
  await page.keyboard.press('ArrowRight');
  await expect(tab(page, 'Summary')).toBeFocused();
  await expect(tab(page, 'Summary')).toHaveAttribute('aria-selected', 'true');
});

test('the card in the light theme keeps the focus inside and gives it back to its row', async ({ page }) => {
  await openMeetings(page, {}, { theme: 'light' });
  await row(page, 'm-plan').click();
  await expect(card(page).locator('.meeting-ai-lead')).toBeVisible();
  await expect(page).toHaveScreenshot('meeting-detail-summary-light.png', SHOT);
  await card(page).getByRole('button', { name: 'Close' }).focus();
  await page.keyboard.press('Shift+Tab');
  await expect(card(page).locator(':focus')).toHaveCount(1);
  for (let i = 0; i < 40; i++) await page.keyboard.press('Tab');
  await expect(card(page).locator(':focus')).toHaveCount(1);
  await page.keyboard.press('Escape');
  await expect(card(page)).toHaveCount(0);
  await expect(row(page, 'm-plan')).toBeFocused();
});

test('one generation for a reanalysis, shown again with its result when the meeting is reopened', async ({ page }) => {
  const generation = held<Json>();
  const { bridge } = await openMeetings(page, { meeting_engine_generate_intelligence: () => generation.answer() });
  await row(page, 'm-plan').click();
  const c = card(page);
  await c.getByRole('button', { name: 'Reanalyze', exact: true }).click();
  await c.getByPlaceholder('Add context or a focus for this reanalysis…').fill('  Focus on the budget  ');
  await c.locator('.meeting-reanalyse .btn-primary').evaluate((button: HTMLButtonElement) => {
    button.click();
    button.click();
  });
  await expect(c.getByText('Reanalyzing with your context…')).toBeVisible();
  await expect(c.getByRole('button', { name: 'Reanalyzing…' })).toBeDisabled();
  await page.keyboard.press('Escape');
  await expect(card(page)).toHaveCount(0);
  await row(page, 'm-plan').click();
  await expect(c.getByText('Reanalyzing with your context…')).toBeVisible();
  generation.release({ ...(INTELLIGENCE as object), summary: 'Budget comes first this quarter.', analysis_context: 'Focus on the budget' } as Json);
  await expect(c.locator('.meeting-ai-lead')).toHaveText('Budget comes first this quarter.');
  await expect(c.getByText('Reanalyzing with your context…')).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_generate_intelligence')).toEqual([{ meetingId: 'm-plan', analysisContext: 'Focus on the budget' }]);
  await c.getByRole('button', { name: 'Reanalyze', exact: true }).click();
  await expect(c.getByPlaceholder('Add context or a focus for this reanalysis…')).toHaveValue('Focus on the budget');
});

test('a reanalysis the provider refuses keeps the minutes on the page under one sentence', async ({ page }) => {
  const refusal =
    "meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. " +
    '{"error":{"message":"Incorrect API key provided: sk-…a1b2","type":"invalid_request_error"}}';
  await openMeetings(page, { meeting_engine_generate_intelligence: { reject: refusal } });
  await row(page, 'm-plan').click();
  const c = card(page);
  await expect(c.locator('.meeting-ai-lead')).toHaveText('The team agreed to move the launch to June and to keep pricing flat for existing customers.');
  await c.getByRole('button', { name: 'Reanalyze', exact: true }).click();
  await c.locator('.meeting-reanalyse .btn-primary').click();
  await expect(c.getByRole('alert')).toHaveText('The summary could not be made: the provider refused the key (401). Check the key in Settings, then try again.');
  await expect(c.locator('.meeting-ai-lead')).toHaveText('The team agreed to move the launch to June and to keep pricing flat for existing customers.');
  await expect(c.locator('.meeting-decision')).toContainText('Launch moves to June');
  await expect(c.getByText('invalid_request_error', { exact: false })).toBeHidden();
  // The provider's answer is there for whoever opens Details.
  await c.locator('.meeting-failure-details summary').click();
  await expect(c.getByText('invalid_request_error', { exact: false })).toBeVisible();
});

test('notes save 600 ms after the last key, and a meeting with notes opens in Preview', async ({ page }) => {
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_get_notes: (args) => (args.meetingId === 'm-sync' ? 'Ask about **renewal** at [1:05]' : ''),
    meeting_engine_set_notes: { reply: null },
  });
  await row(page, 'm-plan').click();
  await tab(page, 'My Notes').click();
  const editor = card(page).getByRole('textbox', { name: 'My notes' });
  await editor.fill('Follow up');
  await clock.runFor(300);
  await editor.fill('Follow up Friday');
  await expect(card(page).getByText('Saving…')).toBeVisible();
  await clock.runFor(599);
  expect(await calls(bridge, 'meeting_engine_set_notes')).toEqual([]);
  await clock.runFor(1);
  await expect(card(page).getByText('Saved ✓')).toBeVisible();
  expect(await calls(bridge, 'meeting_engine_set_notes')).toEqual([{ meetingId: 'm-plan', notes: 'Follow up Friday' }]);
  // Typing keeps the editor.
  await expect(editor).toBeVisible();
  await page.keyboard.press('Escape');

  await row(page, 'm-sync').click();
  await tab(page, 'My Notes').click();
  await expect(card(page).locator('.meeting-notes-preview')).toContainText('Ask about renewal');
  await expect(card(page).getByRole('button', { name: 'Preview' })).toHaveAttribute('aria-pressed', 'true');
  await card(page).getByRole('button', { name: 'Write' }).click();
  await expect(card(page).getByRole('textbox', { name: 'My notes' })).toHaveValue('Ask about **renewal** at [1:05]');
});

test('actions go to the core whole; AI ticks stay on the page', async ({ page }) => {
  const { bridge } = await openMeetings(page, { meeting_engine_set_manual_actions: { reply: null } });
  await row(page, 'm-plan').click();
  await tab(page, /Actions & Decisions/).click();
  const c = card(page);
  await expect(c.locator('.meeting-action-detail')).toHaveText(['Priya · Friday', 'Marco offered at 12:40']);
  await c.getByPlaceholder('Add an action item…').fill('  Book the room ');
  await page.keyboard.press('Enter');
  await c.getByPlaceholder('Add an action item…').fill('Send notes');
  await c.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(tab(page, 'Actions & Decisions 5')).toBeVisible();
  await c.locator('.meeting-action', { hasText: 'Book the room' }).getByRole('button', { name: 'Mark complete' }).click();
  await c.locator('.meeting-action', { hasText: 'Send notes' }).hover();
  await c.locator('.meeting-action', { hasText: 'Send notes' }).getByRole('button', { name: 'Remove action' }).click();
  await c.locator('.meeting-action', { hasText: 'Check the pricing page' }).getByRole('button', { name: 'Mark complete' }).click();
  await expect(c.locator('.meeting-action', { hasText: 'Check the pricing page' })).toHaveAttribute('data-done', 'true');
  expect(await calls(bridge, 'meeting_engine_set_manual_actions')).toEqual([
    { meetingId: 'm-plan', items: [{ title: 'Book the room', done: false }] },
    { meetingId: 'm-plan', items: [{ title: 'Book the room', done: false }, { title: 'Send notes', done: false }] },
    { meetingId: 'm-plan', items: [{ title: 'Book the room', done: true }, { title: 'Send notes', done: false }] },
    { meetingId: 'm-plan', items: [{ title: 'Book the room', done: true }] },
  ]);
});

test('tags are added, removed and dismissed; an emptied title returns to the default; Escape spares the editors', async ({ page }) => {
  let userTags: string[] = ['ops'];
  const { bridge } = await openMeetings(page, {
    meeting_engine_get_user_tags: () => userTags,
    meeting_engine_add_user_tag: (args) => (userTags = [...userTags, String(args.tag)]),
    meeting_engine_remove_user_tag: (args) => (userTags = userTags.filter((t) => t !== args.tag)),
    meeting_engine_dismiss_ai_tag: { reply: null },
    meeting_engine_set_meeting_title: { reply: null },
  });
  await row(page, 'm-plan').click();
  const c = card(page);
  await expect(c.locator('.meeting-tag')).toHaveText(['#planning', '#q2', '#finance', '#ops']);
  await c.getByRole('button', { name: 'Add tag' }).click();
  await c.getByPlaceholder('Tag name').fill('  ##Roadmap ');
  await page.keyboard.press('Escape');
  await expect(c).toBeVisible();
  await expect(c.getByPlaceholder('Tag name')).toHaveCount(0);
  await c.getByRole('button', { name: 'Add tag' }).click();
  await expect(c.getByPlaceholder('Tag name')).toHaveValue('');
  await c.getByPlaceholder('Tag name').fill('  ##Roadmap ');
  await page.keyboard.press('Enter');
  await expect(c.locator('.meeting-tag')).toHaveText(['#planning', '#q2', '#finance', '#ops', '#Roadmap']);
  for (const tag of ['ops', 'q2']) {
    await c.locator('.meeting-tag', { hasText: `#${tag}` }).hover();
    await c.getByRole('button', { name: `Remove tag ${tag}` }).click();
  }
  await expect(c.locator('.meeting-tag')).toHaveText(['#planning', '#q2', '#finance', '#Roadmap']);
  expect(await calls(bridge, 'meeting_engine_add_user_tag')).toEqual([{ meetingId: 'm-plan', tag: 'Roadmap' }]);
  expect(await calls(bridge, 'meeting_engine_remove_user_tag')).toEqual([{ meetingId: 'm-plan', tag: 'ops' }]);
  expect(await calls(bridge, 'meeting_engine_dismiss_ai_tag')).toEqual([{ meetingId: 'm-plan', tag: 'q2' }]);

  await c.getByRole('button', { name: 'Edit title' }).click();
  const title = c.getByPlaceholder('Meeting title');
  await expect(title).toHaveValue('Quarterly planning');
  await title.fill('   ');
  await page.keyboard.press('Enter');
  await expect(title).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_set_meeting_title')).toEqual([{ meetingId: 'm-plan', title: null }]);
  await c.getByRole('button', { name: 'Edit title' }).click();
  await page.keyboard.press('Escape');
  await expect(c).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(c).toHaveCount(0);
});

test('Lark export opens the new document, and a lapsed link asks to reconnect', async ({ page }) => {
  const { bridge } = await openMeetings(page, { meeting_engine_set_meeting_lark_doc: { reply: null }, open_external: { reply: null } });
  await row(page, 'm-plan').click();
  const c = card(page);
  await c.getByRole('button', { name: 'Export to Lark' }).click();
  await expect(c.getByRole('button', { name: 'Re-export to Lark' })).toBeVisible();
  await expect(c.getByRole('button', { name: 'Open in Lark' })).toBeVisible();
  const [doc] = (await calls(bridge, 'meeting_engine_set_meeting_lark_doc')) as { meetingId: string; url: string }[];
  expect(doc).toEqual({ meetingId: 'm-plan', url: 'https://lark.example.test/docx/doc-1' });
  expect(await calls(bridge, 'open_external')).toEqual([{ url: doc.url }]);
  const sent = (await workspace.requests()).filter((r) => r.path === '/v1/lark/export-doc');
  expect(JSON.parse(sent[0].body)).toEqual({
    title: 'Planning — launch date',
    summary: (INTELLIGENCE as { summary: string }).summary,
    action_items: [
      { title: 'Send the revised timeline', assignee: 'Priya' },
      { title: 'Check the pricing page', assignee: null },
    ],
    decisions: ['Launch moves to June'],
  });

  await larkLink('expired');
  await c.getByRole('button', { name: 'Re-export to Lark' }).click();
  await expect(c.locator('.meeting-lark-error')).toContainText('Lark export: Your Lark connection expired. Reconnect Lark.');
  await c.getByRole('button', { name: 'Reconnect Lark' }).click();
  await expect(page.locator('main[data-window="main"]')).toHaveAttribute('data-settings-section', 'enterprise');
  await expect(page.locator('main[data-window="main"]')).toHaveAttribute('data-settings-open', 'true');
});
