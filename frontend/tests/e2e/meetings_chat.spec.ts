import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { ARTIFACTS, INTELLIGENCE, calls, card, held, openMeetings, row } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const SHOT = { timeout: 30_000 };

async function openChat(page: Page, id: string) {
  await row(page, id).click();
  await card(page).getByRole('tab', { name: 'AI Chat' }).click();
  return card(page).getByRole('textbox', { name: 'Question' });
}

test('an answer streams in, then the final one replaces it with its source line', async ({ page }) => {
  const answers = [held<Json>(), held<Json>()];
  let asked = 0;
  const { bridge } = await openMeetings(page, {
    meeting_engine_get_notes: { reply: 'Budget is **tight**' },
    meeting_engine_get_manual_actions: { reply: [{ title: 'Book the room', done: true }] },
    meeting_engine_chat: () => answers[asked++].answer(),
  });
  const input = await openChat(page, 'm-plan');
  await input.fill('When is the launch?');
  // Shift+Enter makes a new line and sends nothing.
  await input.press('Shift+Enter');
  await input.pressSequentially('Exactly?');
  await expect(input).toHaveValue('When is the launch?\nExactly?');
  expect(await calls(bridge, 'meeting_engine_chat')).toEqual([]);
  await input.press('Enter');
  const c = card(page);
  await expect(c.locator('.meeting-chat-bubble[data-role="user"]')).toHaveText(/When is the launch\?\s*Exactly\?/);
  await expect(c.getByText('Tolvane is thinking')).toBeVisible();
  await expect(c.getByRole('button', { name: 'Send' })).toBeDisabled();
  await expect(page).toHaveScreenshot('meeting-chat-thinking-dark.png', SHOT);

  await expect.poll(() => calls(bridge, 'meeting_engine_chat')).toHaveLength(1);
  const [sent] = (await calls(bridge, 'meeting_engine_chat')) as Record<string, unknown>[];
  expect(sent).toEqual({
    requestId: sent.requestId,
    question: 'When is the launch?\nExactly?',
    summary: (INTELLIGENCE as { summary: string }).summary,
    transcriptOverride: (ARTIFACTS as { transcript: string }).transcript,
    notes: 'Budget is **tight**\n\nManual action items:\n- Book the room (done)',
    meetingId: 'm-plan',
  });
  expect(String(sent.requestId)).toMatch(/^\d+-[0-9a-z]+$/);
  await bridge.fire('meeting-chat-delta', { request_id: sent.requestId as string, delta: 'The launch ' });
  await bridge.fire('meeting-chat-delta', { request_id: 'someone-else', delta: 'WRONG ' });
  await bridge.fire('meeting-chat-delta', { request_id: sent.requestId as string, delta: 'moves to June [0:25]' });
  const answer = c.locator('.meeting-chat-bubble[data-role="assistant"]');
  await expect(answer).toContainText('The launch moves to June');
  await expect(answer).not.toContainText('WRONG');
  await expect(answer.getByRole('button', { name: '[0:25]' })).toBeVisible();
  answers[0].release({ answer: 'June, decided at [0:25].', transcript_source: 'local', model: 'gemma-3', latency_ms: 1234 });
  await expect(answer.locator('.meeting-chat-text')).toHaveText('June, decided at [0:25].');
  await expect(answer.locator('.meeting-chat-meta')).toHaveText('local · gemma-3 · 1.2s');
  await expect(page).toHaveScreenshot('meeting-chat-answer-dark.png', SHOT);

  // A failure keeps the question and drops the thinking bubble.
  await input.fill('And the budget?');
  await input.press('Enter');
  await expect(c.getByText('Tolvane is thinking')).toBeVisible();
  answers[1].fail('The language model is offline');
  await expect(c.locator('.meeting-chat-error')).toHaveText('The language model is offline');
  await expect(c.getByText('Tolvane is thinking')).toHaveCount(0);
  await expect(c.locator('.meeting-chat-bubble')).toHaveCount(3);
  await expect(c.locator('.meeting-chat-bubble').last()).toHaveText(/And the budget\?/);
});

test('another meeting drops the running question and its late answer; nothing to chat about says so', async ({ page }) => {
  const late = held<Json>();
  const { bridge } = await openMeetings(page, {
    meeting_engine_chat: () => late.answer(),
    meeting_engine_get_cached_artifacts: (args) => (args.meetingId === 'm-old' ? { audio_path: null, transcript: '', segments: [] } : ARTIFACTS),
    meeting_engine_get_cached_intelligence: (args) => (args.meetingId === 'm-old' ? null : INTELLIGENCE),
  });
  let input = await openChat(page, 'm-plan');
  await input.fill('Who owns the timeline?');
  await input.press('Enter');
  await expect.poll(() => calls(bridge, 'meeting_engine_chat')).toHaveLength(1);
  const [{ requestId }] = (await calls(bridge, 'meeting_engine_chat')) as { requestId: string }[];
  await page.keyboard.press('Escape');
  input = await openChat(page, 'm-sync');
  await bridge.fire('meeting-chat-delta', { request_id: requestId, delta: 'Priya owns it' });
  late.release({ answer: 'Priya owns it.', transcript_source: 'local', model: 'gemma-3', latency_ms: 800 });
  const c = card(page);
  await expect(c.getByText('Ask about this recording. Answers use the selected meeting transcript and generated MoM.')).toBeVisible();
  await expect(c.locator('.meeting-chat-bubble')).toHaveCount(0);
  await expect(c.getByRole('button', { name: 'Send' })).toBeDisabled();
  await input.fill('Anything?');
  await expect(c.getByRole('button', { name: 'Send' })).toBeEnabled();

  await page.keyboard.press('Escape');
  input = await openChat(page, 'm-old');
  await input.fill('What happened?');
  await expect(card(page).getByRole('button', { name: 'Send' })).toBeDisabled();
  await input.press('Enter');
  await expect(card(page).locator('.meeting-chat-error')).toHaveText('This meeting has no transcript or summary to chat about yet.');
  await expect(input).toHaveValue('What happened?');
  expect(await calls(bridge, 'meeting_engine_chat')).toHaveLength(1);
});
