import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import type { Json } from './harness/fakeBridge';
import { LIBRARY, calls, card, held, meeting, openMeetings, row, rowIds, status, type Row } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const MISSING_MODEL: Json = {
  recommended_model: 'nemotron-q4',
  models: [{ key: 'nemotron-q4', name: 'Nemotron Q4', size_hint: '700 MB', installed: false }],
};

test('placeholders until the list answers, the time-out with Retry, then rows with a live badge', async ({ page }) => {
  const first = held<Json>();
  let answers = 0;
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_list_meetings: () => (++answers === 1 ? first.answer() : LIBRARY),
  });
  await expect(page.locator('.meeting-row--placeholder')).toHaveCount(7);
  await expect(page).toHaveScreenshot('meetings-loading-dark.png');
  await clock.runFor(7_999);
  await expect(page.locator('.meeting-row--placeholder')).toHaveCount(7);
  await clock.runFor(1);
  await expect(page.getByRole('alert')).toContainText('list_meetings timed out');
  // A late answer of the abandoned call changes nothing.
  first.release([meeting('late', 'Late answer', 1)]);
  await page.getByRole('button', { name: 'Retry' }).click();
  await expect.poll(() => rowIds(page)).toEqual(['m-live', 'm-plan', 'm-sync', 'm-old']);
  await expect(row(page, 'm-live').getByText('Live', { exact: true })).toBeVisible();
  await expect(page.getByText('1 live · 4 ended')).toBeVisible();
  await expect(page.locator('.meeting-lib-section')).toHaveText('MAR 2025');
  await expect(row(page, 'm-plan')).toContainText('4210 words');
  await expect(row(page, 'm-plan')).toContainText('3 actions');
  await expect(row(page, 'm-plan')).toContainText('#planning +2');
  await expect(page).toHaveScreenshot('meetings-rows-dark.png');
  expect((await calls(bridge, 'meeting_engine_list_meetings')).length).toBe(2);
});

test('the model banner downloads the missing model, and the background reload brings new meetings', async ({ page }) => {
  let installed = false;
  let list: Row[] = LIBRARY.slice(0, 2);
  const download = held<Json>();
  const { bridge, clock } = await openMeetings(page, {
    get_stt_setup_policy: { reply: { setup_kind: 'local_required' } },
    local_model_inventory: () =>
      installed ? { recommended_model: 'nemotron-q4', models: [{ key: 'nemotron-q4', name: 'Nemotron Q4', size_hint: '700 MB', installed: true }] } : MISSING_MODEL,
    download_nemotron_model: () => download.answer(),
    meeting_engine_list_meetings: () => list,
  });
  const banner = page.locator('.meeting-model-banner');
  await expect(banner).toContainText('Meetings use Nemotron Q4 locally (700 MB).');
  await expect(banner).toContainText('Download it to start a meeting.');
  const newMeeting = page.locator('.meeting-new-btn');
  await expect(newMeeting).toBeDisabled();
  await expect(newMeeting).toHaveAttribute('title', 'Meetings require Nemotron Q4');
  await expect(page).toHaveScreenshot('meetings-model-banner-dark.png');

  await banner.getByRole('button', { name: 'Download 700 MB' }).click();
  await expect(banner.getByRole('button', { name: 'Downloading…' })).toBeDisabled();
  expect(await calls(bridge, 'download_nemotron_model')).toEqual([{ variant: 'q4' }]);
  installed = true;
  download.release(null);
  await expect(banner).toHaveCount(0);
  await expect(newMeeting).toBeEnabled();
  await expect(newMeeting).toHaveAttribute('title', 'New Meeting');

  list = LIBRARY.slice(0, 3);
  await clock.runFor(15_000);
  await expect.poll(() => rowIds(page)).toEqual(['m-live', 'm-plan', 'm-sync']);
  await expect(page.locator('.meeting-row--placeholder')).toHaveCount(0);
});

test('a failed download shows its text until the next background reload; a cancelled one says nothing', async ({ page }) => {
  let answer: 'fail' | 'cancel' = 'fail';
  const { clock } = await openMeetings(page, {
    get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked' } },
    local_model_inventory: { reply: { recommended_model: 'oriserve', models: [{ key: 'oriserve', name: 'Hinglish Whisper', size_hint: null, installed: false }] } },
    meeting_download_whisper_model: () => {
      throw new Error(answer === 'fail' ? 'disk full' : 'cancelled');
    },
  });
  await page.getByRole('button', { name: 'Download model' }).click();
  await expect(page.getByRole('alert')).toHaveText(/Couldn't download the transcription model: disk full/);
  await clock.runFor(15_000);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(row(page, 'm-plan')).toBeVisible();
  answer = 'cancel';
  await page.getByRole('button', { name: 'Download model' }).click();
  await expect(page.getByRole('button', { name: 'Download model' })).toBeEnabled();
  await expect(page.getByRole('alert')).toHaveCount(0);
});

test('a build without a download address says where the whisper model goes and offers no download', async ({ page }) => {
  const { bridge } = await openMeetings(page, {
    get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked' } },
    local_model_inventory: {
      reply: {
        recommended_model: 'oriserve',
        models: [{ key: 'oriserve', name: 'Hinglish Whisper', size_hint: '148 MB', installed: false }],
        whisper_model_placement: { folder: '/home/u/.local/share/Glossmere/models', file_name: 'ggml-oriserve-hinglish-fp16.bin' },
      },
    },
  });
  const banner = page.locator('.meeting-model-banner');
  await expect(banner).toContainText(
    'This build of Tolvane has no download address for Hinglish Whisper, so put the file ggml-oriserve-hinglish-fp16.bin in the ' +
      'folder /home/u/.local/share/Glossmere/models and Tolvane will use it from there.',
  );
  await expect(banner.getByRole('button')).toHaveCount(0);
  await expect(page.locator('.meeting-new-btn')).toBeDisabled();
  expect(await calls(bridge, 'meeting_download_whisper_model')).toEqual([]);
});

test('search asks the core 220 ms after typing, shows snippets and ignores a dropped search', async ({ page }) => {
  const slow = held<Json>();
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_search_meetings: (args) =>
      args.query === 'pric'
        ? slow.answer()
        : [
            { id: 'm-sync', score: 0.4, snippet: 'renewal at the same price' },
            { id: 'm-plan', score: 0.9, snippet: 'keep pricing flat' },
          ],
  });
  await expect(row(page, 'm-plan')).toBeVisible();
  const field = page.getByPlaceholder('Search title, tags, summary, notes, transcript…');
  await field.fill('pric');
  await clock.runFor(220);
  await expect.poll(() => calls(bridge, 'meeting_engine_search_meetings')).toHaveLength(1);
  await field.fill('pricing');
  await expect(page.getByText('Searching…')).toBeVisible();
  await clock.runFor(219);
  expect(await calls(bridge, 'meeting_engine_search_meetings')).toHaveLength(1);
  await clock.runFor(1);
  await expect.poll(() => rowIds(page)).toEqual(['m-plan', 'm-sync']);
  expect((await calls(bridge, 'meeting_engine_search_meetings'))[1]).toEqual({
    query: 'pricing',
    meetings: LIBRARY.map((m) => ({ id: m.id, title: m.title })),
  });
  await expect(page.locator('.meeting-lib-section')).toHaveText('2 results');
  await expect(row(page, 'm-plan').locator('.meeting-row-snippet')).toHaveText('keep pricing flat');
  // The first search answers late: it was dropped, so its hit does not come back.
  slow.release([{ id: 'm-old', score: 5, snippet: 'old' }]);
  await expect(row(page, 'm-old')).toHaveCount(0);
  await field.press('Escape');
  await expect(field).toHaveValue('');
  await expect.poll(() => rowIds(page)).toEqual(['m-live', 'm-plan', 'm-sync', 'm-old']);
});

// The library whose favourite star the core keeps.
async function openWithFavorites(page: Page) {
  let list = LIBRARY;
  return openMeetings(page, {
    meeting_engine_list_meetings: () => list,
    meeting_engine_set_meeting_favorite: (args) => {
      list = list.map((m) => (m.id === args.meetingId ? { ...m, favorite: args.favorite as boolean } : m));
      return null;
    },
  });
}

test('filters, recent tags and the favourite star', async ({ page }) => {
  const { bridge } = await openWithFavorites(page);
  await expect(row(page, 'm-plan')).toBeVisible();
  const tags = page.locator('.meeting-recent-tags');
  await expect(tags.locator('.tag-chip')).toHaveText(['#design', '#planning', '#q2', '#finance', '#sales']);
  await tags.getByRole('button', { name: '#sales' }).click();
  await expect.poll(() => rowIds(page)).toEqual(['m-sync']);
  await expect(tags.locator('.tag-chip[data-active="true"]')).toHaveText('#sales');
  await tags.getByRole('button', { name: 'Clear tag filter #sales' }).click();

  const chip = (name: string) => page.locator('.meeting-filters').getByRole('button', { name, exact: true });
  // 1 March 2025 is a Saturday: the week began on Sunday 23 February.
  for (const [name, ids] of [
    ['Today', ['m-live', 'm-plan']],
    ['Week', ['m-live', 'm-plan', 'm-sync']],
    ['Favorites', ['m-plan']],
    ['Archived', ['m-gone']],
  ] as const) {
    await chip(name).click();
    await expect.poll(() => rowIds(page)).toEqual([...ids]);
  }
  await expect(page.locator('.meeting-lib-section')).toHaveText('ARCHIVED');
  await chip('Favorites').click();
  await row(page, 'm-plan').getByRole('button', { name: 'Remove from favorites' }).click();
  await expect(page.getByText('No favorite meetings yet')).toBeVisible();
  await expect(card(page)).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_set_meeting_favorite')).toEqual([{ meetingId: 'm-plan', favorite: false }]);
  await expect(page).toHaveScreenshot('meetings-empty-filter-dark.png');
  await chip('All').click();
  await row(page, 'm-sync').getByRole('button', { name: 'Add to favorites' }).click();
  await expect(row(page, 'm-sync').getByRole('button', { name: 'Remove from favorites' })).toBeVisible();
});

test('each row is one Tab stop and the arrow keys reach its star', async ({ page }) => {
  const { bridge } = await openWithFavorites(page);
  const ids = (await rowIds(page)).filter((id): id is string => id !== null);
  expect(ids.length).toBeGreaterThan(1);
  const [first, second] = ids;
  await row(page, first).focus();
  await page.keyboard.press('Tab');
  await expect(row(page, second)).toBeFocused();
  await page.keyboard.press('ArrowRight');
  const star = row(page, second).locator('.meeting-star');
  await expect(star).toBeFocused();
  const pressed = await star.getAttribute('aria-pressed');
  await page.keyboard.press('Enter');
  await expect(star).not.toHaveAttribute('aria-pressed', pressed ?? 'false');
  await expect(card(page)).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_set_meeting_favorite')).toEqual([{ meetingId: second, favorite: pressed !== 'true' }]);
  await page.keyboard.press('Escape');
  await expect(row(page, second)).toBeFocused();
  // The row holds no other Tab stop: Tab backwards from it lands on the row above.
  await page.keyboard.press('Shift+Tab');
  await expect(row(page, first)).toBeFocused();
});

test('rows open by keyboard; remove offers Undo and Delete files; restore brings a meeting back', async ({ page }) => {
  let list = LIBRARY;
  const hide = (id: unknown, hidden: unknown) => {
    list = list.map((m) => (m.id === id ? { ...m, hidden: hidden as boolean } : m));
    return null;
  };
  const { bridge } = await openMeetings(page, {
    meeting_engine_list_meetings: () => list,
    meeting_engine_set_meeting_hidden: (args) => hide(args.meetingId, args.hidden),
    meeting_engine_delete_meeting_files: (args) => {
      list = list.filter((m) => m.id !== args.meetingId);
      return null;
    },
  });
  await row(page, 'm-sync').focus();
  await page.keyboard.press('Enter');
  await expect(card(page)).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(card(page)).toHaveCount(0);
  await expect(row(page, 'm-sync')).toBeFocused();
  await page.keyboard.press(' ');
  await expect(card(page)).toBeVisible();

  await card(page).getByRole('button', { name: 'Remove meeting' }).click();
  await expect(card(page)).toHaveCount(0);
  const banner = page.locator('.meeting-removed-banner');
  await expect(banner).toHaveText(/Customer sync — Acme removed — files still on disk\./);
  await expect.poll(() => rowIds(page)).toEqual(['m-live', 'm-plan', 'm-old']);
  await banner.getByRole('button', { name: 'Undo' }).click();
  await expect(card(page)).toBeVisible();
  await expect(card(page).locator('.meeting-detail-title')).toHaveText('Customer sync — Acme');
  expect(await calls(bridge, 'meeting_engine_set_meeting_hidden')).toEqual([
    { meetingId: 'm-sync', hidden: true },
    { meetingId: 'm-sync', hidden: false },
  ]);

  await card(page).getByRole('button', { name: 'Remove meeting' }).click();
  await banner.getByRole('button', { name: 'Delete files' }).click();
  await expect(banner).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_delete_meeting_files')).toEqual([{ meetingId: 'm-sync' }]);
  await page.locator('.meeting-filters').getByRole('button', { name: 'Archived' }).click();
  await expect.poll(() => rowIds(page)).toEqual(['m-gone']);
  await row(page, 'm-gone').click();
  await card(page).getByRole('button', { name: 'Restore' }).click();
  await expect(page.locator('.meeting-filters').getByRole('button', { name: 'All' })).toHaveAttribute('aria-pressed', 'true');
  await expect(card(page).getByRole('button', { name: 'Remove meeting' })).toBeVisible();
  await expect(row(page, 'm-gone')).toBeVisible();
});

test('a new meeting first checks the permission, a running recording and other processing', async ({ page }) => {
  let granted = false;
  let active = true;
  const { bridge } = await openMeetings(page, {
    screen_recording_granted: () => granted,
    request_screen_recording: { reply: false },
    meeting_engine_get_status: () => ({ active, session_id: active ? 'm-live' : null }),
    meeting_engine_get_processing_status: (args): Json =>
      args.meetingId === 'm-sync'
        ? { meeting_id: 'm-sync', phase: 'transcribing', stage: 'queued', running: true, queued: true }
        : { meeting_id: String(args.meetingId), phase: 'summarized', stage: 'summarized', running: false, queued: false },
    meeting_engine_cancel_processing: { reply: null },
    meeting_engine_new_local_meeting: { reply: 'local-1740819600000-1' },
  });
  const start = page.locator('.meeting-new-btn');
  await expect(start).toBeEnabled();
  await start.click();
  await expect(page.getByRole('alert')).toContainText('Tolvane needs Screen Recording permission to capture meeting audio.');
  expect(await calls(bridge, 'request_screen_recording')).toHaveLength(1);
  expect(await calls(bridge, 'meeting_engine_get_status')).toHaveLength(0);

  granted = true;
  await page.getByRole('button', { name: 'Retry' }).click();
  await start.click();
  const recording = page.getByRole('alertdialog', { name: 'A meeting is already in progress' });
  await expect(recording).toContainText('Finish the current meeting before starting a new one.');
  await expect(recording.getByRole('button', { name: 'Open it' })).toBeVisible();
  await recording.getByRole('button', { name: 'Cancel' }).click();
  await expect(recording).toHaveCount(0);

  active = false;
  await start.click();
  const other = page.getByRole('alertdialog', { name: 'Another meeting is processing' });
  await expect(other).toContainText('live transcript may arrive late while Customer sync — Acme is queued.');
  await expect(page).toHaveScreenshot('meetings-other-processing-dark.png');
  await other.getByRole('button', { name: 'Pause processing & start' }).click();
  await expect(other).toHaveCount(0);
  expect(await calls(bridge, 'meeting_engine_cancel_processing')).toEqual([{ meetingId: 'm-sync' }]);
  await expect.poll(() => calls(bridge, 'meeting_engine_new_local_meeting')).toHaveLength(1);
  // Meetings were asked one at a time, in list order, until the processing one.
  expect((await calls(bridge, 'meeting_engine_get_processing_status')).map((a) => (a as { meetingId: string }).meetingId)).toEqual([
    'm-live',
    'm-plan',
    'm-sync',
  ]);
});

test('a meeting processed again after a crash shows its stage, not 0 words, until its job ends', async ({ page }) => {
  let running = true;
  const recovered = meeting('local-1740812400000-1', 'Untitled meeting', 1);
  const recoveredId = String(recovered.id);
  const { bridge, clock } = await openMeetings(page, {
    meeting_engine_list_meetings: { reply: [recovered, LIBRARY[1]] },
    meeting_engine_get_processing_status: (args) =>
      status(String(args.meetingId), {
        phase: running ? 'transcribing' : 'idle',
        stage: running ? 'transcribing' : 'idle',
        running,
        has_transcript: false,
        has_intelligence: false,
      }),
  });
  const mark = row(page, recoveredId).getByTestId('meeting-row-processing');
  await expect(mark).toHaveText('Processing');
  await expect(row(page, recoveredId).locator('.meeting-row-meta')).toContainText('Transcribing…');
  await expect(row(page, recoveredId)).not.toContainText('0 words');
  // A meeting with words and a summary is not asked about.
  await expect(row(page, 'm-plan')).toContainText('4210 words');
  expect((await calls(bridge, 'meeting_engine_get_processing_status')).map((a) => (a as { meetingId: string }).meetingId)).not.toContain('m-plan');
  running = false;
  await clock.runFor(15_000);
  await expect(mark).toHaveCount(0);
  await expect(row(page, recoveredId)).toContainText('0 words');
});

test('an empty library under All says how to start a meeting', async ({ page }) => {
  await openMeetings(page, { meeting_engine_list_meetings: { reply: [] } });
  await expect(page.locator('.meeting-lib-empty')).toHaveText('No meetings yet. Press New Meeting to record your first one.');
  await expect(page.getByRole('button', { name: 'New Meeting' })).toBeVisible();
});

test('a meeting whose processing record cannot be read is listed and says so', async ({ page }) => {
  const unreadable = meeting('m-odd', 'Budget call', 5, { word_count: 12, state_error: 'failed to read meeting state: Is a directory' });
  await openMeetings(page, { meeting_engine_list_meetings: { reply: [...LIBRARY, unreadable] } });
  await expect(row(page, 'm-odd')).toContainText('Its processing record could not be read');
  await expect(row(page, 'm-plan')).not.toContainText('could not be read');
});
