import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { LIVE_ID, STOPPED, captureChip, chunk, engineStatus, liveView, openLive, sessionButton, transcript, transcriptLines } from './livePage';
import { CLOCK_START, calls, card, held } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const SHOT = { timeout: 30_000 };

test('the session starts, its status shows, and chunks from the poll and the event are shown once', async ({ page }) => {
  const first = transcript([chunk(0, 'mic', 'You', 4, 'Let us start with the launch date.')]);
  const answer = held<Json>();
  const { bridge } = await openLive(page, { meeting_engine_get_live_transcript: { reply: first }, meeting_engine_chat: () => answer.answer() });
  expect(await calls(bridge, 'meeting_engine_start_session')).toEqual([{ meetingId: LIVE_ID }]);
  const view = liveView(page);
  await expect(view.locator('.meeting-live-duration')).toHaveText('1:05');
  await expect(view.locator('.meeting-live-duration')).toHaveAttribute('title', 'Meeting duration');
  await expect(sessionButton(page)).toHaveText('Recording');
  await expect(sessionButton(page)).toHaveAttribute('title', 'Mute meeting session');
  await expect(captureChip(page)).toHaveText('Mic + system');
  await expect(captureChip(page)).toHaveAttribute('data-tone', 'green');
  await expect(transcriptLines(page)).toHaveCount(1);

  // The same chunk again, a chunk of another session, and two new ones out of order.
  await bridge.fire('meeting-engine-live-transcript', first);
  await bridge.fire('meeting-engine-live-transcript', transcript([chunk(9, 'sys', 'Priya', 2, 'Not ours.')], 'local-other'));
  await bridge.fire(
    'meeting-engine-live-transcript',
    transcript([chunk(2, 'system', 'Priya', 21, 'June works for marketing.', 'system'), chunk(1, 'mic', 'You', 12, 'Pricing stays flat for existing customers.')]),
  );
  // A re-sent chunk with a changed text is one more line, placed by its time.
  await bridge.fire('meeting-engine-live-transcript', transcript([chunk(1, 'mic', 'You', 12, 'Pricing stays flat for all existing customers.')], null));
  await expect(transcriptLines(page)).toHaveCount(4);
  await expect(view.locator('.meeting-live-text')).toHaveText([
    'Let us start with the launch date.',
    'Pricing stays flat for existing customers.',
    'Pricing stays flat for all existing customers.',
    'June works for marketing.',
  ]);
  // Speaker and time only where the speaker changes.
  await expect(view.locator('.meeting-live-speaker')).toHaveText(['You0:04', 'Priya0:21']);

  // The chat asks with what has been said so far.
  const input = view.getByRole('textbox', { name: 'Question' });
  await input.fill('What did we decide?');
  await input.press('Enter');
  await expect.poll(() => calls(bridge, 'meeting_engine_chat')).toHaveLength(1);
  const [sent] = (await calls(bridge, 'meeting_engine_chat')) as Record<string, unknown>[];
  expect(sent).toMatchObject({
    question: 'What did we decide?',
    summary: null,
    notes: null,
    meetingId: LIVE_ID,
    transcriptOverride: [
      '[0:04 You] Let us start with the launch date.',
      '[0:12 You] Pricing stays flat for existing customers.',
      '[0:12 You] Pricing stays flat for all existing customers.',
      '[0:21 Priya] June works for marketing.',
    ].join('\n'),
  });
  await bridge.fire('meeting-chat-delta', { request_id: sent.requestId as string, delta: 'Launch moves to **June**.' });
  await expect(view.locator('.meeting-chat-bubble[data-role="assistant"]')).toContainText('Launch moves to June.');
  answer.release({ answer: 'Launch moves to **June**; pricing stays flat [0:12].', transcript_source: 'live', model: 'gemma-3', latency_ms: 900 });
  await expect(view.locator('.meeting-chat-meta')).toHaveText('live · gemma-3 · 0.9s');
  await expect(page).toHaveScreenshot('meeting-live-transcript-chat-dark.png', SHOT);
});

test('before the first lines the view says when they will come, counting down from the start', async ({ page }) => {
  let started = false;
  const status = () => (started ? engineStatus({ started_at_ms: CLOCK_START }) : STOPPED);
  const { bridge, clock } = await openLive(page, {
    meeting_engine_get_status: () => status(),
    meeting_engine_start_session: () => {
      started = true;
      return status();
    },
  });
  const hint = liveView(page).locator('.meeting-live-first-lines');
  await expect(hint).toHaveText('The first lines come in about 35 seconds: the transcript arrives 30 seconds at a time.');
  await clock.runFor(20_000);
  await expect(hint).toHaveText('The first lines come in about 15 seconds: the transcript arrives 30 seconds at a time.');
  await bridge.fire('meeting-engine-live-transcript', transcript([chunk(0, 'mic', 'You', 31, 'Here we go.')]));
  await expect(transcriptLines(page)).toHaveCount(1);
  await expect(hint).toHaveCount(0);
});

test('waiting for the first chunk: the texts follow the live transcript status', async ({ page }) => {
  const { bridge } = await openLive(page);
  const view = liveView(page);
  await expect(view.locator('.meeting-live-waiting p').first()).toHaveText('Listening; waiting for the first transcript chunk.');
  // The recording started 65 seconds ago: the first 30-second part has passed without speech.
  await expect(view.locator('.meeting-live-first-lines')).toHaveText(
    'The first lines come once something has been said: the transcript arrives 30 seconds at a time.',
  );
  await expect(view.getByText('Ask anything from this meeting — "What are the decisions?", "What did I say?", "What should I do next?"')).toBeVisible();
  await expect(page).toHaveScreenshot('meeting-live-waiting-dark.png', SHOT);
  // Nothing spoken yet: a question gets the waiting text and keeps its words.
  const input = view.getByRole('textbox', { name: 'Question' });
  await input.fill('Anything yet?');
  await input.press('Enter');
  await expect(view.locator('.meeting-chat-error')).toHaveText('Listening; waiting for the first transcript chunk.');
  await expect(input).toHaveValue('Anything yet?');

  await bridge.fire('meeting-engine-state', engineStatus({ live_transcript_status: 'skipped_no_model' }));
  await expect(view.locator('.meeting-live-waiting')).toHaveText('Live transcript could not start. Check whisper.cpp settings.');
  await bridge.fire('meeting-engine-state', engineStatus({ live_transcript_error: 'whisper crashed' }));
  await expect(view.locator('.meeting-live-waiting')).toHaveText('Live transcript unavailable: whisper crashed');
  // No start time yet: the chip shows 00:00.
  await bridge.fire('meeting-engine-state', engineStatus({ started_at_ms: null }));
  await expect(view.locator('.meeting-live-duration')).toHaveText('00:00');
});

test('the status is polled every 3 s while the transcription or its cleanup runs, and no longer', async ({ page }) => {
  const { bridge, clock, engine } = await openLive(page);
  const polls = async () => (await calls(bridge, 'meeting_engine_get_status')).length;
  // The engine says the same by event and by poll, as the core does.
  const engineSays = async (status: ReturnType<typeof engineStatus>) => {
    engine.status = status;
    await bridge.fire('meeting-engine-state', status);
  };
  await expect(sessionButton(page)).toHaveText('Recording');
  const opened = await polls();
  await clock.runFor(6_000);
  expect(await polls()).toBe(opened);

  await engineSays(engineStatus({ active: false, transcription_running: true, transcription_status: 'running' }));
  await expect(sessionButton(page)).toHaveText('Transcribing');
  await clock.runFor(3_000);
  await expect.poll(polls).toBe(opened + 1);
  await clock.runFor(3_000);
  await expect.poll(polls).toBe(opened + 2);
  await engineSays(engineStatus({ active: false, transcription_status: 'completed', transcript_cleanup_status: 'running' }));
  await clock.runFor(3_000);
  await expect.poll(polls).toBe(opened + 3);
  await engineSays(engineStatus({ active: false, transcription_status: 'completed', transcript_cleanup_status: 'completed' }));
  await expect(sessionButton(page)).toHaveText('Stopped');
  await clock.runFor(9_000);
  expect(await polls()).toBe(opened + 3);
});

test('notes are saved 600 ms after the last edit, and a failed save tries again on the next edit', async ({ page }) => {
  let fail = true;
  const { bridge, clock } = await openLive(page, {
    meeting_engine_get_notes: { reply: 'Agenda: launch' },
    meeting_engine_set_notes: () => {
      if (fail) throw new Error('disk full');
      return null;
    },
  });
  const view = liveView(page);
  await view.getByRole('button', { name: 'Notes' }).click();
  const dialog = page.getByRole('dialog', { name: 'Notes' });
  const area = dialog.getByRole('textbox', { name: 'Notes' });
  await expect(area).toHaveValue('Agenda: launch');
  await expect(area).toBeFocused();
  await expect(area).toHaveAttribute('placeholder', 'Notes...');
  await area.press('End');
  await area.pressSequentially('\n- Priya owns the timeline');
  await expect(dialog.getByRole('status')).toHaveText('Saving…');
  await clock.runFor(599);
  expect(await calls(bridge, 'meeting_engine_set_notes')).toEqual([]);
  await clock.runFor(1);
  await expect.poll(() => calls(bridge, 'meeting_engine_set_notes')).toEqual([{ meetingId: LIVE_ID, notes: 'Agenda: launch\n- Priya owns the timeline' }]);
  // Failed: nothing said, the text stays.
  await expect(dialog.getByRole('status')).toHaveText('');
  await expect(area).toHaveValue('Agenda: launch\n- Priya owns the timeline');

  fail = false;
  await area.pressSequentially('.');
  await clock.runFor(600);
  await expect(dialog.getByRole('status')).toHaveText('Saved');
  expect(await calls(bridge, 'meeting_engine_set_notes')).toHaveLength(2);
  await expect(page).toHaveScreenshot('meeting-live-notes-dark.png', SHOT);

  // Escape closes the dialog and the focus goes back to its button; the chat sends the notes.
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(view.getByRole('button', { name: 'Notes' })).toBeFocused();
  // A click outside closes it too.
  await view.getByRole('button', { name: 'Notes' }).click();
  await page.mouse.click(10, 400);
  await expect(page.getByRole('dialog', { name: 'Notes' })).toHaveCount(0);
});

test('mute is busy until the core answers, a failure shows in a bubble, and muted turns the button red', async ({ page }) => {
  const answers = [held<Json>(), held<Json>()];
  let asked = 0;
  const { bridge } = await openLive(page, { meeting_engine_toggle_mute: () => answers[asked++].answer() });
  const button = sessionButton(page);
  await expect(button).toHaveText('Recording');
  await button.click();
  await expect(button).toBeDisabled();
  await expect(button.locator('.spinner, svg').first()).toBeVisible();
  await expect(liveView(page).getByRole('button', { name: 'Leave', exact: true })).toBeDisabled();
  answers[0].release(engineStatus({ muted: true }));
  await expect(button).toHaveText('Muted');
  await expect(button).toBeEnabled();
  await expect(button).toHaveAttribute('data-tone', 'red');
  await expect(button).toHaveAttribute('title', 'Resume meeting session');
  await expect(captureChip(page)).toHaveText('Engine muted');
  await expect(captureChip(page)).toHaveAttribute('data-tone', 'red');
  await expect(page).toHaveScreenshot('meeting-live-muted-dark.png', SHOT);

  // By keyboard: from the leave button to the session button.
  await liveView(page).locator('.meeting-live-hangup').focus();
  await page.keyboard.press('Tab');
  await expect(button).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(button).toBeDisabled();
  answers[1].fail('Microphone is in use by another app');
  await expect(liveView(page).locator('.meeting-live-error')).toHaveText('Microphone is in use by another app');
  await expect(button).toBeEnabled();
  await expect(button).toHaveText('Muted');
  expect(await calls(bridge, 'meeting_engine_toggle_mute')).toHaveLength(2);
});

test('a failed start shows through the chip and the button, and the meeting can still be ended', async ({ page }) => {
  const { bridge, clock } = await openLive(page, {
    meeting_engine_start_session: { reject: 'The local transcription model is not installed.' },
  });
  const chip = captureChip(page);
  // The refusal is read on the page, labelled by its cause, not hidden in the chip's tooltip.
  const refusal = liveView(page).getByRole('alert').filter({ hasText: 'Speech model missing' });
  await expect(refusal).toHaveText('Speech model missingThe local transcription model is not installed.');
  await expect(refusal).toBeVisible();
  await expect(chip).toHaveText('Speech model missing');
  await expect(chip).toHaveAttribute('data-tone', 'red');
  await expect(chip).toHaveAttribute('title', 'Mic: The local transcription model is not installed. · idle');
  await expect(sessionButton(page)).toHaveText('Stopped');
  await expect(sessionButton(page)).toBeDisabled();
  await expect(liveView(page).locator('.meeting-live-duration')).toHaveText('00:00');
  await expect(page).toHaveScreenshot('meeting-live-capture-error-dark.png', SHOT);

  await liveView(page).getByRole('button', { name: 'End meeting now' }).click();
  await expect(page.getByText('Wrapping up your meeting…')).toBeVisible();
  expect(await calls(bridge, 'meeting_engine_stop_session')).toHaveLength(1);
  await clock.runFor(1_500);
  await expect(card(page)).toBeVisible();
});

test('the header asks before ending; Escape, Keep recording and a click outside keep recording', async ({ page }) => {
  const { bridge, clock } = await openLive(page);
  const view = liveView(page);
  const dialog = page.getByRole('dialog', { name: 'End this meeting?' });

  await view.getByRole('button', { name: 'Leave', exact: true }).click();
  await expect(dialog).toContainText('Recording will stop and the meeting will be processed into a summary.');
  await expect(dialog.getByRole('button', { name: 'Keep recording' })).toBeFocused();
  await expect(page).toHaveScreenshot('meeting-live-end-dialog-dark.png', SHOT);
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);

  await view.getByRole('button', { name: 'Back to meetings' }).click();
  await dialog.getByRole('button', { name: 'Keep recording' }).click();
  await expect(dialog).toHaveCount(0);
  await view.getByRole('button', { name: 'Leave', exact: true }).click();
  await page.mouse.click(5, 700);
  await expect(dialog).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_stop_session')).toEqual([]);

  // By keyboard: Tab to End meeting and press it.
  await view.getByRole('button', { name: 'Leave', exact: true }).click();
  await page.keyboard.press('Tab');
  await expect(dialog.getByRole('button', { name: 'End meeting' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByText('Wrapping up your meeting…')).toBeVisible();
  expect((await bridge.emitted()).map((e) => e.name)).toContain('meeting/request-stop');
  expect(await calls(bridge, 'meeting_engine_stop_session')).toHaveLength(1);
  await expect(page).toHaveScreenshot('meeting-live-wrapup-dark.png', SHOT);

  // Then the library, with the meeting opened.
  await clock.runFor(1_500);
  await expect(page.locator('.meeting-live')).toHaveCount(0);
  await expect(card(page)).toBeVisible();
  await expect(card(page).locator('.meeting-detail-title')).toHaveText('Weekly sync');
});

test('the bottom leave button ends at once, without asking', async ({ page }) => {
  const { bridge } = await openLive(page);
  await liveView(page).locator('.meeting-live-hangup').click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(page.getByText('Wrapping up your meeting…')).toBeVisible();
  expect(await calls(bridge, 'meeting_engine_stop_session')).toEqual([{}]);
  expect((await bridge.emitted()).filter((e) => e.name === 'meeting/request-stop')).toEqual([{ name: 'meeting/request-stop', args: null }]);
});

test('the meeting pill shows on the first focus loss, hides on focus, and hides when the meeting ends', async ({ page }) => {
  const { bridge } = await openLive(page);
  const pillCalls = async () => (await bridge.invoked()).filter((c) => c.name.endsWith('_meeting_pill')).map((c) => c.name);
  await expect(sessionButton(page)).toHaveText('Recording');
  expect(await pillCalls()).toEqual([]);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await expect.poll(pillCalls).toEqual(['show_meeting_pill']);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect.poll(pillCalls).toEqual(['show_meeting_pill', 'hide_meeting_pill']);
  await liveView(page).locator('.meeting-live-hangup').click();
  await expect.poll(pillCalls).toEqual(['show_meeting_pill', 'hide_meeting_pill', 'hide_meeting_pill']);
  // Ended: the focus no longer moves the pill.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  expect(await pillCalls()).toHaveLength(3);
});

test('a view closed and opened again at once keeps the session; closed for good, it stops it', async ({ page }) => {
  const { bridge, clock, engine } = await openLive(page);
  await expect(sessionButton(page)).toHaveText('Recording');
  const closeFromToast = async () => {
    await bridge.fire('voice-error', { message: 'Dictation failed', audio_id: null, owned_by_tolvane: false });
    await page.getByTestId('recording-failed').getByRole('button', { name: 'History' }).click();
    await expect(page.locator('.meeting-live')).toHaveCount(0);
  };
  await closeFromToast();
  // Back before the event loop turns (the page clock is paused): the recording is offered again.
  await page.locator('.sb-root').getByRole('button', { name: 'Meetings', exact: true }).click();
  await page.getByRole('button', { name: 'New Meeting' }).click();
  await page.getByRole('alertdialog', { name: 'A meeting is already in progress' }).getByRole('button', { name: 'Open it' }).click();
  await expect(sessionButton(page)).toHaveText('Recording');
  await clock.runFor(10);
  expect(await calls(bridge, 'meeting_engine_stop_session')).toEqual([]);
  expect(await calls(bridge, 'meeting_engine_start_session')).toEqual([{ meetingId: LIVE_ID }, { meetingId: LIVE_ID }]);
  expect(engine.status.active).toBe(true);

  // An edit still waiting for its save is written as the view closes, not lost with it.
  await liveView(page).getByRole('button', { name: 'Notes' }).click();
  await page.getByRole('dialog', { name: 'Notes' }).getByRole('textbox', { name: 'Notes' }).fill('Follow up with Acme');
  await page.keyboard.press('Escape');
  expect(await calls(bridge, 'meeting_engine_set_notes')).toEqual([]);
  const hidden = (await calls(bridge, 'hide_meeting_pill')).length;
  await closeFromToast();
  await expect.poll(() => calls(bridge, 'meeting_engine_set_notes')).toEqual([{ meetingId: LIVE_ID, notes: 'Follow up with Acme' }]);
  await expect.poll(async () => (await calls(bridge, 'hide_meeting_pill')).length).toBe(hidden + 1);
  expect(await calls(bridge, 'meeting_engine_stop_session')).toEqual([]);
  await clock.runFor(1);
  await expect.poll(() => calls(bridge, 'meeting_engine_stop_session')).toHaveLength(1);
  await clock.runFor(1_000);
  expect(await calls(bridge, 'meeting_engine_set_notes')).toHaveLength(1);
});

test('the live view in the light theme', async ({ page }) => {
  const { bridge } = await openLive(page, {}, { theme: 'light' });
  await bridge.fire('meeting-engine-live-transcript', transcript([chunk(0, 'mic', 'You', 4, 'Morning, everyone.'), chunk(1, 'system', 'Priya', 9, 'Morning! Shall we start?', 'system')]));
  await expect(transcriptLines(page)).toHaveCount(2);
  await expect(page).toHaveScreenshot('meeting-live-transcript-light.png', SHOT);
});

test('a toast never lies over the question box: it moves to the top lane while the live view shows', async ({ page }) => {
  const { bridge } = await openLive(page);
  const input = liveView(page).getByRole('textbox', { name: 'Question' });
  await expect(input).toBeVisible();
  await bridge.fire('voice-error', { message: 'no keys', error_code: 'missing_api_keys' });
  await bridge.fire('voice-error', { message: 'The polish service did not answer in time', audio_id: 'aud-1' });
  const toasts = page.locator('.toast, .toast-error');
  await expect(toasts).toHaveCount(2);
  await expect(page.locator('.toast-layer')).toHaveAttribute('data-lane', 'top');
  const field = (await input.boundingBox())!;
  for (const toast of await toasts.all()) {
    const box = (await toast.boundingBox())!;
    const apart =
      box.x + box.width <= field.x || field.x + field.width <= box.x || box.y + box.height <= field.y || field.y + field.height <= box.y;
    expect(apart, `${await toast.textContent()}`).toBe(true);
    await expect(toast).toBeInViewport();
  }
});
