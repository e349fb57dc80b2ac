import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { errorText } from '../../src/shell/errors';
import type { Json } from './harness/fakeBridge';
import { CLOCK_START, DAY_MS, HOUR_MS, MINUTE_MS, navigateTo, openListPage, wavBytes } from './harness/listPages';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

type Row = Record<string, Json>;

const filler = (n: number) => Array.from({ length: n }, (_, i) => `word${i + 1}`).join(' ');

// A long history: one row a minute back from the paused clock.
const series = (count: number, from = 0): Row[] =>
  Array.from({ length: count }, (_, i) => ({
    id: `r${from + i}`,
    timestamp_ms: CLOCK_START - (from + i + 1) * MINUTE_MS,
    polished: `Dictation number ${from + i}`,
    word_count: 3,
  }));

// A history the way the core pages it: newest first, older than the cursor.
function pagedHistory(rows: () => Row[]) {
  return (args: Record<string, unknown>) => {
    const before = typeof args.before === 'number' ? args.before : Infinity;
    return rows()
      .filter((r) => (r.timestamp_ms as number) < before)
      .slice(0, Number(args.limit));
  };
}

const SAMPLE: Row[] = [
  {
    id: 'notes',
    timestamp_ms: CLOCK_START - 30 * MINUTE_MS,
    polished: 'Send the quarterly report to Priya before the review on Thursday.',
    transcript: 'send the quarterly report to preya before the review on thursday',
    target_app: 'com.apple.Notes',
    model_used: 'whisper-large-v3-turbo',
    word_count: 11,
    recording_seconds: 6.4,
    audio_id: 'a-notes',
  },
  {
    id: 'slack',
    timestamp_ms: CLOCK_START - 2 * HOUR_MS,
    polished: 'Standup moved to ten, bring the launch checklist.',
    transcript: 'Standup moved to ten, bring the launch checklist.',
    target_app: 'com.slack.Slack',
    model_used: 'groq-distil',
    word_count: 8,
    recording_seconds: 4,
  },
  {
    id: 'long',
    timestamp_ms: CLOCK_START - DAY_MS - HOUR_MS,
    polished: filler(61),
    target_app: 'com.example.codepad',
    word_count: 61,
    recording_seconds: 31,
    audio_id: 'a-long',
  },
  {
    id: 'bare',
    timestamp_ms: CLOCK_START - 5 * DAY_MS,
    polished: null,
    transcript: null,
    target_app: null,
    word_count: null,
    audio_id: null,
  },
];

const page$ = (page: Page) => page.locator('[data-view-page="history"]');
const card = (page: Page, id: string) => page.locator(`.hx-card[data-row-id="${id}"]`);
const cardIds = (page: Page) => page.locator('.hx-card[data-row-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-row-id')));
const toast = (page: Page, title: string) => page.locator('.vt-toast', { hasText: title });
const invokedNamed = async (bridge: { invoked(): Promise<{ name: string; args: unknown }[]> }, name: string) =>
  (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('paging', () => {
  for (const [count, offered] of [
    [50, true],
    [49, false],
  ] as const) {
    test(`${count} rows ${offered ? 'offer' : 'do not offer'} Load older`, async ({ page }) => {
      const rows = series(count);
      await openListPage(page, 'History', { get_history: pagedHistory(() => rows) });
      await expect(page.getByTestId('history-count')).toHaveText(`${count} transcripts · stored on this device`);
      await expect(page.getByRole('button', { name: 'Load older' })).toHaveCount(offered ? 1 : 0);
    });
  }

  test('loads older rows, and a finished dictation reloads the newest 50', async ({ page }) => {
    let rows = series(120);
    const { bridge, clock } = await openListPage(page, 'History', { get_history: pagedHistory(() => rows) });
    await expect(page.getByTestId('history-count')).toHaveText('50 transcripts · stored on this device');
    await page.getByRole('button', { name: 'Load older' }).click();
    await expect(page.getByTestId('history-count')).toHaveText('100 transcripts · stored on this device');
    expect((await cardIds(page)).slice(48, 52)).toEqual(['r48', 'r49', 'r50', 'r51']);

    rows = [{ id: 'fresh', timestamp_ms: CLOCK_START, polished: 'Just said this', word_count: 3 }, ...rows];
    await bridge.fire('voice-done', { polished: 'Just said this', run_id: 'run-1' });
    await clock.runFor(300);
    await expect(page.getByTestId('history-count')).toHaveText('50 transcripts · stored on this device');
    expect((await cardIds(page))[0]).toBe('fresh');
    await expect(page.getByRole('button', { name: 'Load older' })).toBeVisible();
  });
});

test.describe('a refused read', () => {
  test('says the history could not be read and why, and reads again on request', async ({ page }) => {
    let backend = false;
    await openListPage(page, 'History', {
      get_history: (args) => {
        if (!backend) throw new Error('backend not yet started');
        return pagedHistory(() => SAMPLE)(args);
      },
    });
    const failure = page$(page).locator('[data-state="failed"]');
    await expect(failure).toContainText('Couldn’t read your history');
    await expect(failure).toContainText('Backend service not running.');
    await expect(page$(page).locator('[data-state="empty"]')).toHaveCount(0);
    backend = true;
    await failure.getByRole('button', { name: 'Try again' }).click();
    await expect(card(page, 'notes')).toBeVisible();
    await expect(failure).toHaveCount(0);
  });

  test('another refusal gives its own reason', async ({ page }) => {
    await openListPage(page, 'History', { get_history: { reject: 'connection refused' } });
    await expect(page$(page).locator('[data-state="failed"]')).toContainText(errorText('connection refused'));
  });
});

test.describe('filters', () => {
  test('search, source and range narrow the list; Clear filters brings it back', async ({ page }) => {
    await openListPage(page, 'History', { get_history: { reply: SAMPLE } });
    await expect(page.locator('.hx-group-head')).toHaveText(['Today· 2', 'Yesterday· 1', 'Monday, February 24· 1']);

    await page.getByLabel('Search transcripts').fill('CHECKLIST');
    expect(await cardIds(page)).toEqual(['slack']);
    // The search reads the raw transcript too.
    await page.getByLabel('Search transcripts').fill('preya');
    expect(await cardIds(page)).toEqual(['notes']);
    await page.getByRole('button', { name: 'Clear search' }).click();
    expect(await cardIds(page)).toEqual(['notes', 'slack', 'long', 'bare']);

    // The source menu by keyboard: Enter opens on the chosen entry, arrows move, Enter chooses.
    const sourceButton = page.getByRole('button', { name: 'All sources: All sources' });
    await sourceButton.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'All sources' });
    await expect(menu.getByRole('menuitemradio')).toHaveText(['All sources', 'Codepad', 'Notes', 'Slack', 'This device']);
    await expect(menu.getByRole('menuitemradio', { name: 'All sources' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    await expect(menu.getByRole('menuitemradio', { name: 'Notes' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(sourceButton).toBeFocused();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowUp');
    await expect(menu.getByRole('menuitemradio', { name: 'This device' })).toBeFocused();
    await page.keyboard.press('Enter');
    expect(await cardIds(page)).toEqual(['bare']);

    await page.getByRole('button', { name: 'All sources: This device' }).click();
    await page.getByRole('menuitemradio', { name: 'Notes' }).click();
    await page.getByRole('button', { name: 'All time: All time' }).click();
    await expect(page.getByRole('menuitemradio', { name: 'All time' })).toHaveAttribute('aria-checked', 'true');
    await page.getByRole('menuitemradio', { name: 'Today' }).click();
    expect(await cardIds(page)).toEqual(['notes']);
    await page.getByLabel('Search transcripts').fill('standup');
    await expect(page.locator('[data-state="no-matches"]')).toContainText('No matchesTry a different search or filter.');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    expect(await cardIds(page)).toEqual(['notes', 'slack', 'long', 'bare']);
    await expect(page.getByLabel('Search transcripts')).toHaveValue('');
  });

  test('a press outside closes an open menu', async ({ page }) => {
    await openListPage(page, 'History', { get_history: { reply: SAMPLE } });
    await page.getByRole('button', { name: 'All time: All time' }).click();
    await expect(page.getByRole('menu', { name: 'All time' })).toBeVisible();
    await page.getByTestId('history-count').click();
    await expect(page.getByRole('menu', { name: 'All time' })).toHaveCount(0);
  });
});

test.describe('cards', () => {
  test('collapses past 60 words, toggles the original, and hides what a row does not have', async ({ page }) => {
    await openListPage(page, 'History', { get_history: { reply: SAMPLE } });
    const long = card(page, 'long');
    await expect(long.locator('.hx-text')).toHaveText(`${filler(60)} … more`);
    await long.getByRole('button', { name: '… more' }).click();
    await expect(long.locator('.hx-text')).toHaveText(`${filler(61)} Show less`);
    await expect(long.locator('.hx-meta')).toContainText('Codepad·');

    const notes = card(page, 'notes');
    await expect(notes.locator('.hx-meta')).toHaveText('Notes·Whisper·08:30 AM·11 words·0:06·Show original');
    await notes.getByRole('button', { name: 'Show original' }).click();
    await expect(notes.locator('.hx-original')).toContainText('Original transcript');
    await expect(notes.locator('.hx-original-text')).toHaveText('send the quarterly report to preya before the review on thursday');
    await expect(notes.getByRole('button', { name: 'Hide raw STT' })).toBeVisible();

    // Same text before and after polish: no toggle. Nothing typed: the italic note.
    await expect(card(page, 'slack').getByRole('button', { name: 'Show original' })).toHaveCount(0);
    await expect(card(page, 'bare').locator('.hx-text')).toHaveText('No text — nothing was typed for this take.');
    await expect(card(page, 'bare').locator('.hx-meta')).toHaveText('This device·09:00 AM·0 words');
  });

  test('the card menu opens with Enter, moves with arrows and Tab, closes with Escape', async ({ page }) => {
    await openListPage(page, 'History', { get_history: { reply: SAMPLE } });
    const more = card(page, 'slack').getByRole('button', { name: 'More options' });
    await more.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Dictation actions' });
    // The slack row has no audio: its two audio entries are disabled and skipped.
    await expect(menu.getByRole('menuitem', { name: 'Play recording' })).toBeDisabled();
    await expect(menu.getByRole('menuitem', { name: 'Download audio' })).toBeDisabled();
    await expect(menu.getByRole('menuitem', { name: 'Copy polished text' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(menu.getByRole('menuitem', { name: 'Copy original' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(menu.getByRole('menuitem', { name: 'Delete' })).toBeFocused();
    await page.keyboard.press('ArrowDown');
    await expect(menu.getByRole('menuitem', { name: 'Copy polished text' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(more).toBeFocused();
  });

  test('copies the polished text and the original', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await openListPage(page, 'History', { get_history: { reply: SAMPLE } });
    await card(page, 'notes').hover();
    await card(page, 'notes').getByRole('button', { name: 'Copy polished text' }).click();
    await expect(toast(page, 'Copied to clipboard')).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(SAMPLE[0].polished);
    await card(page, 'notes').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Copy original' }).click();
    await expect(toast(page, 'Original copied')).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(SAMPLE[0].transcript);
  });
});

test.describe('audio', () => {
  const audio = wavBytes();

  test('plays and pauses; a take without audio says so and leaves the other playing', async ({ page }) => {
    const rows: Row[] = [
      { ...SAMPLE[0] },
      // No audio id, but the probe finds audio: the play button shows once it answers.
      { id: 'probed', timestamp_ms: CLOCK_START - 40 * MINUTE_MS, polished: 'Found by the probe', word_count: 4 },
      { id: 'gone', timestamp_ms: CLOCK_START - 50 * MINUTE_MS, polished: 'Audio was removed', word_count: 3, audio_id: 'a-gone' },
      { id: 'silent', timestamp_ms: CLOCK_START - 55 * MINUTE_MS, polished: 'Never had audio', word_count: 3 },
    ];
    const { bridge } = await openListPage(page, 'History', {
      get_history: { reply: rows },
      get_recording_audio_bytes: (args) => (args.id === 'notes' || args.id === 'probed' ? audio : []),
    });
    await expect(card(page, 'probed').getByRole('button', { name: 'Play', exact: true })).toHaveCount(1);
    await expect(card(page, 'silent').getByRole('button', { name: 'Play', exact: true })).toHaveCount(0);
    // Other views (the dashboard's rows) may have fetched audio before this page opened; count from here.
    const fetchedIds = async () =>
      (await invokedNamed(bridge, 'get_recording_audio_bytes')).map((a) => (a as { id: string }).id);
    const before = await fetchedIds();
    const countOf = (ids: string[], id: string) => ids.filter((x) => x === id).length;

    await card(page, 'notes').hover();
    await card(page, 'notes').getByRole('button', { name: 'Play', exact: true }).click();
    await expect(card(page, 'notes').locator('.hx-playing')).toHaveText('Playing');
    await expect(card(page, 'notes').getByRole('button', { name: 'Pause' })).toBeVisible();

    await card(page, 'gone').hover();
    await card(page, 'gone').getByRole('button', { name: 'Play', exact: true }).click();
    await expect(toast(page, 'No audio for this take')).toBeVisible();
    await expect(card(page, 'notes').locator('.hx-playing')).toHaveText('Playing');

    // A second row that plays stops the first.
    await card(page, 'probed').hover();
    await card(page, 'probed').getByRole('button', { name: 'Play', exact: true }).click();
    await expect(card(page, 'probed').locator('.hx-playing')).toBeVisible();
    await expect(page.locator('.hx-playing')).toHaveCount(1);
    await card(page, 'probed').getByRole('button', { name: 'Pause' }).click();
    await expect(page.locator('.hx-playing')).toHaveCount(0);
    // Each play fetched its clip once.
    const fetched = await fetchedIds();
    expect(countOf(fetched, 'notes') - countOf(before, 'notes')).toBe(1);
    expect(countOf(fetched, 'probed') - countOf(before, 'probed')).toBe(1);
  });

  test('leaving the page silences the player and releases its address', async ({ page }) => {
    await page.addInitScript(() => {
      const w = window as unknown as { __revoked: string[]; __paused: number };
      w.__revoked = [];
      w.__paused = 0;
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.revokeObjectURL = (url: string) => {
        w.__revoked.push(url);
        revoke(url);
      };
      const pause = HTMLMediaElement.prototype.pause;
      HTMLMediaElement.prototype.pause = function () {
        w.__paused += 1;
        return pause.call(this);
      };
    });
    await openListPage(page, 'History', { get_history: { reply: SAMPLE }, get_recording_audio_bytes: { reply: audio } });
    await card(page, 'notes').hover();
    await card(page, 'notes').getByRole('button', { name: 'Play', exact: true }).click();
    await expect(card(page, 'notes').locator('.hx-playing')).toBeVisible();
    await navigateTo(page, 'Vocabulary');
    const after = await page.evaluate(() => {
      const w = window as unknown as { __revoked: string[]; __paused: number };
      return { __revoked: w.__revoked, __paused: w.__paused };
    });
    expect(after.__paused).toBe(1);
    expect(after.__revoked).toHaveLength(1);
    expect(after.__revoked[0]).toMatch(/^blob:/);
  });

  test('downloads under the dated name, and reports a failure', async ({ page }) => {
    let fail = false;
    const { bridge } = await openListPage(page, 'History', {
      get_history: { reply: SAMPLE },
      download_recording_audio: (args) => {
        if (fail) throw new Error('Downloads folder not found');
        return `/home/ada/Downloads/${String(args.filename)}`;
      },
    });
    await card(page, 'notes').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Download audio' }).click();
    await expect(page.getByTestId('download-toast')).toContainText('Saved to /home/ada/Downloads/tolvane-2025-03-01-0830-11-words.wav');
    expect(await invokedNamed(bridge, 'download_recording_audio')).toEqual([{ id: 'notes', filename: 'tolvane-2025-03-01-0830-11-words.wav' }]);

    fail = true;
    await card(page, 'long').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Download audio' }).click();
    await expect(toast(page, 'Download failed')).toContainText(errorText('Downloads folder not found'));
    // The window's download toast is still up: the page's toast stands above it, not over it.
    const saved = (await page.getByTestId('download-toast').boundingBox())!;
    const failed = (await toast(page, 'Download failed').boundingBox())!;
    expect(failed.y + failed.height).toBeLessThanOrEqual(saved.y);
    expect((await invokedNamed(bridge, 'download_recording_audio'))[1]).toEqual({ id: 'long', filename: 'tolvane-2025-02-28-0800-61-words.wav' });
  });
});

test.describe('deleting', () => {
  test('Undo inside 5 s sends nothing; the window ending sends the delete', async ({ page }) => {
    const { bridge, clock } = await openListPage(page, 'History', { get_history: { reply: SAMPLE }, delete_recording: { reply: null } });
    await card(page, 'slack').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await expect(card(page, 'slack')).toHaveCount(0);
    await expect(page.getByTestId('history-count')).toHaveText('3 transcripts · stored on this device');
    await clock.runFor(4_900);
    await toast(page, 'Recording deleted').getByRole('button', { name: 'Undo' }).click();
    expect(await cardIds(page)).toEqual(['notes', 'slack', 'long', 'bare']);
    await clock.runFor(10_000);
    expect(await invokedNamed(bridge, 'delete_recording')).toEqual([]);

    await card(page, 'long').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await clock.runFor(4_999);
    expect(await invokedNamed(bridge, 'delete_recording')).toEqual([]);
    await clock.runFor(1);
    await expect.poll(() => invokedNamed(bridge, 'delete_recording')).toEqual([{ id: 'long' }]);
  });

  test('leaving the page inside the window sends the delete at once', async ({ page }) => {
    const { bridge } = await openListPage(page, 'History', { get_history: { reply: SAMPLE }, delete_recording: { reply: null } });
    await card(page, 'notes').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    expect(await invokedNamed(bridge, 'delete_recording')).toEqual([]);
    await navigateTo(page, 'Dashboard');
    await expect.poll(() => invokedNamed(bridge, 'delete_recording')).toEqual([{ id: 'notes' }]);
  });

  test('a refused delete puts the row back and says so', async ({ page }) => {
    const { clock } = await openListPage(page, 'History', {
      get_history: { reply: SAMPLE },
      delete_recording: { reject: 'delete error: 500' },
    });
    await card(page, 'slack').getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await clock.runFor(5_000);
    await expect(toast(page, 'Couldn’t delete')).toContainText('It’s back in your history.');
    expect(await cardIds(page)).toEqual(['notes', 'slack', 'long', 'bare']);
  });

  test('Clear all takes only what the filters show, with Undo, and sends a few deletes at a time', async ({ page }) => {
    let running = 0;
    let widest = 0;
    // The first delete is held until a second one is in flight, so the overlap is seen however
    // the page's calls are spaced; deletes sent one at a time never release it and the clear
    // stalls short of twelve.
    let overlapped = () => {};
    const overlap = new Promise<void>((r) => (overlapped = r));
    const rows = [...SAMPLE, ...series(8, 100).map((r) => ({ ...r, target_app: 'com.apple.Notes' }))];
    const { bridge, clock } = await openListPage(page, 'History', {
      get_history: { reply: rows },
      delete_recording: async () => {
        running += 1;
        widest = Math.max(widest, running);
        if (running > 1) overlapped();
        await overlap;
        await new Promise((r) => setImmediate(r));
        running -= 1;
        return null;
      },
    });
    await page.getByRole('button', { name: 'All sources: All sources' }).click();
    await page.getByRole('menuitemradio', { name: 'Notes' }).click();
    await page.getByRole('button', { name: 'Clear all' }).click();
    await expect(page.getByRole('group', { name: 'Confirm clear' })).toContainText('Only what your filters show; 3 others stay.');
    await page.getByRole('button', { name: 'Clear 9' }).click();
    await expect(toast(page, 'Cleared 9 recordings')).toBeVisible();
    await expect(page.getByTestId('history-count')).toHaveText('3 transcripts · stored on this device');
    await toast(page, 'Cleared 9 recordings').getByRole('button', { name: 'Undo' }).click();
    await expect(page.getByTestId('history-count')).toHaveText('12 transcripts · stored on this device');
    await clock.runFor(6_000);
    expect(await invokedNamed(bridge, 'delete_recording')).toEqual([]);

    // Without filters every loaded row goes; the order of the rows comes back with Undo.
    await page.getByRole('button', { name: 'All sources: Notes' }).click();
    await page.getByRole('menuitemradio', { name: 'All sources' }).click();
    const before = await cardIds(page);
    await page.getByRole('button', { name: 'Clear all' }).click();
    await expect(page.getByRole('group', { name: 'Confirm clear' })).not.toContainText('filters');
    await page.getByRole('button', { name: 'Clear 12' }).click();
    await expect(page.locator('[data-state="empty"]')).toContainText('No history yet');
    await toast(page, 'Cleared 12 recordings').getByRole('button', { name: 'Undo' }).click();
    expect(await cardIds(page)).toEqual(before);

    await page.getByRole('button', { name: 'Clear all' }).click();
    await page.getByRole('button', { name: 'Clear 12' }).click();
    await clock.runFor(5_000);
    await expect.poll(async () => (await invokedNamed(bridge, 'delete_recording')).length).toBe(12);
    expect(widest).toBeGreaterThan(1);
    expect(widest).toBeLessThanOrEqual(4);
  });

  test('a partly failed Clear all says how many failed and reloads', async ({ page }) => {
    let served = SAMPLE;
    const { bridge, clock } = await openListPage(page, 'History', {
      get_history: () => served,
      delete_recording: (args) => {
        if (args.id === 'long' || args.id === 'bare') throw new Error('delete error: 503');
        return null;
      },
    });
    await page.getByRole('button', { name: 'Clear all' }).click();
    await page.getByRole('button', { name: 'Clear 4' }).click();
    served = SAMPLE.slice(2);
    await clock.runFor(5_000);
    await expect(toast(page, 'Couldn’t delete 2 recordings')).toContainText('Refreshing…');
    await expect.poll(() => cardIds(page)).toEqual(['long', 'bare']);
    expect((await invokedNamed(bridge, 'delete_recording')).length).toBe(4);
  });
});

test.describe('export', () => {
  test('exports the filtered rows and reveals the file', async ({ page }) => {
    const { bridge } = await openListPage(page, 'History', {
      get_history: { reply: SAMPLE },
      export_history: (args) => `/home/ada/Downloads/${String(args.filename)}`,
      reveal_downloaded_file: { reply: null },
    });
    await page.getByLabel('Search transcripts').fill('quarterly');
    await page.getByRole('button', { name: 'Export' }).click();
    const done = toast(page, 'Exported 1 transcript');
    await expect(done).toContainText('/home/ada/Downloads/tolvane-history-2025-03-01.md');
    const [call] = (await invokedNamed(bridge, 'export_history')) as { content: string; filename: string }[];
    expect(call.filename).toBe('tolvane-history-2025-03-01.md');
    expect(call.content).toContain('## Today');
    expect(call.content).toContain('> original: send the quarterly report to preya');
    expect(call.content).not.toContain('Standup');
    await done.getByRole('button', { name: 'Reveal' }).click();
    expect(await invokedNamed(bridge, 'reveal_downloaded_file')).toEqual([{ path: '/home/ada/Downloads/tolvane-history-2025-03-01.md' }]);
    await expect(done).toHaveCount(0);
  });

  test('an empty selection sends nothing; a failure shows its text', async ({ page }) => {
    const { bridge } = await openListPage(page, 'History', {
      get_history: { reply: SAMPLE },
      export_history: { reject: 'Downloads folder not found' },
    });
    await page.getByLabel('Search transcripts').fill('no such words');
    await page.getByRole('button', { name: 'Export' }).click();
    await expect(toast(page, 'Nothing to export')).toBeVisible();
    expect(await invokedNamed(bridge, 'export_history')).toEqual([]);
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await page.getByRole('button', { name: 'Export' }).click();
    await expect(toast(page, 'Export failed')).toContainText(errorText('Downloads folder not found'));
  });
});

test.describe('toasts', () => {
  test('show at most four, newest lowest, each on its own timer', async ({ page }) => {
    const { clock } = await openListPage(page, 'History', { get_history: { reply: SAMPLE }, delete_recording: { reply: null } });
    await page.getByLabel('Search transcripts').fill('zzz');
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Export' }).click();
    await expect(page.locator('.vt-toast')).toHaveCount(4);
    const ids = await page.locator('.vt-toast').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-toast-id'))));
    expect(ids).toEqual([2, 3, 4, 5]);
    await clock.runFor(2_500);
    await expect(page.locator('.vt-toast')).toHaveCount(0);
  });
});

for (const theme of ['dark', 'light'] as const) {
  test.describe(`screenshots, ${theme}`, () => {
    test('loading', async ({ page }) => {
      await openListPage(page, 'History', { get_history: () => new Promise<Json>(() => {}) }, theme);
      await expect(page$(page).locator('[data-state="loading"]')).toBeVisible();
      await expect(page).toHaveScreenshot(`history-loading-${theme}.png`);
    });

    test('empty history', async ({ page }) => {
      await openListPage(page, 'History', {}, theme);
      await expect(page$(page).locator('[data-state="empty"]')).toBeVisible();
      await expect(page).toHaveScreenshot(`history-empty-${theme}.png`);
      await navigateTo(page, 'Dashboard');
    });

    test('groups, an expanded card, the original, a menu and the toasts', async ({ page }) => {
      const { clock } = await openListPage(
        page,
        'History',
        {
          get_history: { reply: SAMPLE },
          delete_recording: { reply: null },
          export_history: { reply: '/home/ada/Downloads/tolvane-history-2025-03-01.md' },
          download_recording_audio: { reject: 'couldn\'t save audio: disk full' },
        },
        theme,
      );
      await card(page, 'long').getByRole('button', { name: '… more' }).click();
      await page.mouse.move(0, 0);
      await expect(page).toHaveScreenshot(`history-groups-${theme}.png`);

      await card(page, 'notes').getByRole('button', { name: 'Show original' }).click();
      await expect(card(page, 'notes')).toHaveScreenshot(`history-original-${theme}.png`);

      await card(page, 'slack').getByRole('button', { name: 'More options' }).click();
      await expect(page).toHaveScreenshot(`history-menu-${theme}.png`);
      await page.keyboard.press('Escape');

      await page.getByLabel('Search transcripts').fill('nothing like this');
      await expect(page$(page).locator('[data-state="no-matches"]')).toBeVisible();
      await expect(page).toHaveScreenshot(`history-no-matches-${theme}.png`);
      await page.getByRole('button', { name: 'Clear filters' }).click();
      await card(page, 'slack').getByRole('button', { name: 'More options' }).click();
      await page.getByRole('menuitem', { name: 'Delete' }).click();
      await page.getByRole('button', { name: 'Export' }).click();
      await card(page, 'notes').getByRole('button', { name: 'More options' }).click();
      await page.getByRole('menuitem', { name: 'Download audio' }).click();
      await page.getByLabel('Search transcripts').fill('zzz');
      await page.getByRole('button', { name: 'Export' }).click();
      await expect(page.locator('.vt-toast')).toHaveCount(4);
      await clock.runFor(0);
      await page.mouse.move(0, 0);
      await expect(page.locator('.vt-stack')).toHaveScreenshot(`history-toasts-${theme}.png`);
    });
  });
}
