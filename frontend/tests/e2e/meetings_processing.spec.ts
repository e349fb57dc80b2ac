import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { lowContrastTexts } from './harness/contrast';
import { calls, card, held, openMeetings, row, status, type Row } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const SHOT = { timeout: 30_000 };
const banner = (page: Page) => card(page).locator('.meeting-proc');
const statusCalls = async (bridge: Parameters<typeof calls>[0]) => (await calls(bridge, 'meeting_engine_get_processing_status')).length;

test('a running meeting is polled every 2 s with its trail, and can be cancelled', async ({ page }) => {
  let now: Row = status('m-plan', {
    phase: 'transcribing',
    stage: 'transcribing',
    running: true,
    can_cancel: true,
    has_intelligence: false,
    progress: { stage: 'transcribing', current: 1, total: 2, label: '' },
  });
  const cancelled = held<Json>();
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_get_processing_status: () => now,
    meeting_engine_cancel_processing: () => cancelled.answer(),
  });
  await row(page, 'm-plan').click();
  const b = banner(page);
  await expect(b).toContainText('Processing your meeting…');
  await expect(b.locator('.meeting-proc-step')).toHaveText(['Queued', '›Transcribing 1/2', '›Cleaning', '›Summarizing', '›Done']);
  await expect(b.locator('[aria-current="step"]')).toContainText('Transcribing 1/2');
  await expect(card(page).getByRole('button', { name: 'Processing…' })).toBeDisabled();
  await expect(page).toHaveScreenshot('meeting-banner-running-dark.png', SHOT);
  const before = await statusCalls(bridge);
  await clock.runFor(1_999);
  expect(await statusCalls(bridge)).toBe(before);
  now = { ...now, stage: 'cleaning', progress: null };
  await clock.runFor(1);
  await expect(b.locator('[aria-current="step"]')).toContainText('Cleaning');
  expect(await statusCalls(bridge)).toBe(before + 1);

  await b.getByRole('button', { name: 'Cancel' }).click();
  await expect(b).toContainText('Cancelling processing…');
  await expect(b.getByRole('button', { name: 'Cancel' })).toHaveCount(0);
  now = status('m-plan', { phase: 'cancelled', stage: 'cancelled', has_intelligence: false, can_retry: true });
  cancelled.release(null);
  await expect(b).toContainText('Processing cancelled');
  // A cancelled run the core can run again offers it.
  await expect(b.getByRole('button', { name: 'Retry' })).toBeEnabled();
  await expect(page).toHaveScreenshot('meeting-banner-cancelled-dark.png', SHOT);
  expect(await calls(bridge, 'meeting_engine_cancel_processing')).toEqual([{ meetingId: 'm-plan' }]);
  // The poll already due still comes; its final phase ends the polling.
  await clock.runFor(2_000);
  const settled = await statusCalls(bridge);
  await clock.runFor(10_000);
  expect(await statusCalls(bridge)).toBe(settled);
  await b.getByRole('button', { name: 'Dismiss processing message' }).click();
  await expect(b).toHaveCount(0);
});

test('a failed meeting re-transcribes with an optimistic banner, then reloads its transcript', async ({ page }) => {
  const engineLine = 'failed to write conditioned ASR WAV: No space left on device';
  let now: Row = status('m-plan', { phase: 'failed', stage: 'failed', has_intelligence: false, can_retry: true, error: engineLine });
  const started = held<Json>();
  let artifactReads = 0;
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_get_processing_status: () => now,
    meeting_engine_retranscribe: () => started.answer(),
    meeting_engine_get_cached_artifacts: () => {
      artifactReads += 1;
      return { audio_path: null, audio_duration_ms: 60_000, transcript: artifactReads > 1 ? 'Fresh words from the new pass.' : '', segments: [] };
    },
  });
  await row(page, 'm-plan').click();
  const b = banner(page);
  await expect(b).toContainText('Processing failed');
  // A sentence with what to do; the engine's line only behind Details.
  await expect(b.locator('.meeting-proc-error')).toHaveText('The disk is full, so processing stopped. Free some space, then press Retry.');
  await expect(b.getByText(engineLine)).toBeHidden();
  await expect(page).toHaveScreenshot('meeting-banner-failed-dark.png', SHOT);
  await b.getByText('Details', { exact: true }).click();
  await expect(b.getByText(engineLine)).toBeVisible();
  await b.getByRole('button', { name: 'Retry' }).click();
  // Shown before the core is asked.
  await expect(b).toContainText('Queued for processing…');
  await expect(b.locator('[aria-current="step"]')).toContainText('Queued');
  await clock.runFor(50);
  await expect.poll(() => calls(bridge, 'meeting_engine_retranscribe')).toEqual([{ meetingId: 'm-plan' }]);
  now = status('m-plan', { phase: 'transcribing', stage: 'transcribing', running: true, can_cancel: true, has_intelligence: false });
  started.release(null);
  await expect(b.locator('[aria-current="step"]')).toContainText('Transcribing');
  await card(page).getByRole('tab', { name: 'Transcript' }).click();
  await expect(card(page).getByRole('button', { name: 'Re-transcribing…' })).toBeDisabled();
  now = status('m-plan', { phase: 'summarized', stage: 'summarized', has_intelligence: true });
  await clock.runFor(2_000);
  await expect(b).toHaveCount(0);
  await expect(card(page).locator('.meeting-transcript-plain')).toHaveText('Fresh words from the new pass.');
  await expect(card(page).getByRole('button', { name: 'Re-transcribe' })).toBeEnabled();
});

test('a failed summary offers its regeneration; a dismissed problem stays hidden when the meeting is reopened', async ({ page }) => {
  const refusal =
    "summary failed: meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. " +
    '{"error":{"message":"Incorrect API key provided: [redacted]","code":"invalid_api_key"}}';
  await openMeetings(page, {
    meeting_engine_get_processing_status: (args) =>
      status(String(args.meetingId), { phase: 'summarized', stage: 'summary_failed', summary_failed: true, has_intelligence: false, can_retry: true, error: refusal }),
  });
  await row(page, 'm-plan').click();
  const b = banner(page);
  await expect(b).toContainText('Summary failed — transcript is saved');
  // The Summary tab's sentence after a refused reanalysis, not the provider's answer.
  await expect(b.locator('.meeting-proc-error')).toHaveText(
    'The summary could not be made: the provider refused the key (401). Check the key in Settings, then try again.',
  );
  await expect(b.getByText('invalid_api_key', { exact: false })).toBeHidden();
  await expect(page).toHaveScreenshot('meeting-banner-summary-failed-dark.png', SHOT);
  await b.getByRole('button', { name: 'Regenerate summary' }).click();
  await expect(card(page).getByPlaceholder('Add context or a focus for this reanalysis…')).toBeFocused();
  await b.getByRole('button', { name: 'Dismiss processing message' }).click();
  await expect(b).toHaveCount(0);
  await page.keyboard.press('Escape');
  await expect(card(page)).toHaveCount(0);
  await row(page, 'm-plan').click();
  await expect(card(page).locator('.meeting-ai-lead')).toBeVisible();
  await expect(banner(page)).toHaveCount(0);
});

for (const theme of ['light', 'dark'] as const) {
  test(`the running banner's steps to come read at 4.5:1 in the ${theme} theme`, async ({ page }) => {
    await openMeetings(
      page,
      { meeting_engine_get_processing_status: () => status('m-plan', { phase: 'transcribing', stage: 'transcribing', running: true, can_cancel: true, has_intelligence: false }) },
      { theme },
    );
    await row(page, 'm-plan').click();
    const b = banner(page);
    await expect(b.locator('.meeting-proc-step[data-state="later"]')).toHaveCount(3);
    expect(await lowContrastTexts(page, '.meeting-proc')).toEqual([]);
  });
}
