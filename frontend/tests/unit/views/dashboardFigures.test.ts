// The dashboard's figures on a fixed clock in a zone with daylight saving (New York), so local
// midnights and day boundaries are those a user there sees.
process.env.TZ = 'America/New_York';

import { describe, expect, it } from 'vitest';
import type { Recording } from '../../../src/views/historyCache';
import {
  activityBarHeight,
  activitySeries,
  appCountRows,
  clockTime,
  editorialFigures,
  editorialTitle,
  iconStack,
  topAppsText,
  minutesUnit,
  paceComparison,
  recentGroups,
  recentRowFileName,
  relativeAge,
  sparkHeights,
  splitFigures,
  todayRowFileName,
  topApps,
} from '../../../src/views/dashboard/dashboardFigures';
import { fallbackAppName } from '../../../src/views/displayRules';

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
// Saturday 14 December 2024, 15:00 in New York.
const NOW = at(2024, 12, 14, 15);
let n = 0;
const rec = (timestamp_ms: number, fields: Partial<Recording> = {}): Recording => ({ id: `r${++n}`, timestamp_ms, ...fields });

describe('editorial figures', () => {
  it.each([
    { words: [0], title: 'Ready when you are.', minutes: 0 },
    { words: [1], title: 'You dictated 1 word today.', minutes: 0 },
    { words: [1000, 234], title: 'You dictated 1,234 words today.', minutes: 21 },
    { words: [100], title: 'You dictated 100 words today.', minutes: 2 },
  ])('$title', ({ words, title, minutes }) => {
    const rows = [...words.map((w, i) => rec(NOW - i * 60_000, { word_count: w })), rec(at(2024, 12, 13, 23, 59), { word_count: 500 })];
    const f = editorialFigures(rows, NOW);
    expect(editorialTitle(f.wordsToday)).toBe(title);
    expect(f.minutesSaved).toBe(minutes);
    expect(f.today).toHaveLength(words.length);
  });

  // With something the program found missing, nothing is "ready"; words today still count.
  it.each([
    { words: 0, blocked: true, title: 'Not ready to dictate yet.' },
    { words: 0, blocked: false, title: 'Ready when you are.' },
    { words: 12, blocked: true, title: 'You dictated 12 words today.' },
  ])('a title for $words words when blocked=$blocked', ({ words, blocked, title }) => {
    expect(editorialTitle(words, blocked)).toBe(title);
  });

  it.each([
    [[], ''],
    [['Firefox'], 'Firefox'],
    [['Firefox', 'Terminal'], 'Firefox and Terminal'],
    [['Firefox', 'Terminal', 'Slack', 'Mail'], 'Firefox, Terminal and 2 more'],
  ])('top apps %j in words', (names, text) => {
    expect(topAppsText(names)).toBe(text);
  });

  it('says minute only for exactly one', () => {
    expect([0, 1, 2].map(minutesUnit)).toEqual(['minutes', 'minute', 'minutes']);
  });

  it('sums edits over every row read, missing counts as none', () => {
    const rows = [rec(NOW, { edit_count: 2 }), rec(NOW - 5 * 86_400_000, { edit_count: 3 }), rec(NOW - 1000), rec(NOW, { edit_count: null as never })];
    expect(editorialFigures(rows, NOW).editsLearned).toBe(5);
  });

  it('ranks top apps by count, ties by first (newest) appearance, blanks skipped, four kept', () => {
    const apps = ['  com.b ', 'com.a', '', 'com.c', 'com.a', 'com.b', 'com.d', 'com.e', 'com.e', '   '];
    const rows = apps.map((app, i) => rec(NOW - i * 1000, { target_app: app }));
    expect(topApps(rows)).toEqual([
      { key: 'com.b', count: 2 },
      { key: 'com.a', count: 2 },
      { key: 'com.e', count: 2 },
      { key: 'com.c', count: 1 },
    ]);
  });

  it('stacks the top app icons at 85 % of the previous size', () => {
    expect(iconStack(4)).toEqual([
      { size: 34, left: 0, radius: 10 },
      { size: 27, left: 29, radius: 8 },
      { size: 22, left: 52, radius: 6 },
      { size: 19, left: 71, radius: 5 },
    ]);
    expect(iconStack(6)).toHaveLength(4);
  });

  it('builds 14 local days ending today with their keys, labels and words', () => {
    const rows = [rec(at(2024, 12, 14, 0, 0), { word_count: 10 }), rec(at(2024, 12, 13, 23, 59), { word_count: 7 }), rec(at(2024, 12, 1, 9), { word_count: 99 }), rec(at(2024, 11, 30, 9), { word_count: 1000 })];
    const days = activitySeries(rows, NOW);
    expect(days).toHaveLength(14);
    expect(days[0]).toMatchObject({ key: '2024-11-1', longLabel: 'Sun, Dec 1', shortLabel: '1', words: 99, midnight: at(2024, 12, 1, 0) });
    expect(days[7].shortLabel).toBe('8');
    expect(days[12]).toMatchObject({ key: '2024-11-13', longLabel: 'Fri, Dec 13', words: 7 });
    expect(days[13]).toMatchObject({ key: '2024-11-14', longLabel: 'Sat, Dec 14', shortLabel: '14', words: 10 });
  });

  it('keeps each day a whole local day across the autumn clock change', () => {
    // 3 November 2024 is 25 hours long in New York.
    const now = at(2024, 11, 10, 8);
    const rows = [rec(at(2024, 11, 3, 23, 30), { word_count: 5 }), rec(at(2024, 11, 4, 0, 10), { word_count: 3 })];
    const days = activitySeries(rows, now);
    const nov3 = days.find((d) => d.key === '2024-10-3')!;
    const nov4 = days.find((d) => d.key === '2024-10-4')!;
    expect([nov3.words, nov4.words]).toEqual([5, 3]);
    expect(nov4.midnight - nov3.midnight).toBe(25 * 3_600_000);
  });

  it.each([
    { words: 0, largest: 500, height: 8 },
    { words: 1, largest: 500, height: 8 },
    { words: 250, largest: 500, height: 32 },
    { words: 500, largest: 500, height: 64 },
    { words: 3, largest: 0, height: 192 },
  ])('activity bar of $words words of $largest is $height px', ({ words, largest, height }) => {
    expect(activityBarHeight(words, largest)).toBe(height);
  });
});

describe('split figures', () => {
  it('gives 0 minutes for 400 words spoken over 700 seconds', () => {
    const rows = [rec(NOW, { word_count: 250, recording_seconds: 400 }), rec(NOW - 1, { word_count: 150, recording_seconds: 300 })];
    const f = splitFigures(rows, NOW, fallbackAppName);
    expect([f.words, f.dictations, f.minutesSaved]).toEqual([400, 2, 0]);
  });

  it('draws the newest ten records oldest first, scaled to the largest', () => {
    const counts = [72, 36, 0, 18, 9, 1, 72, 72, 72, 72, 999];
    const rows = counts.map((w, i) => rec(NOW - i * 1000, { word_count: w }));
    expect(sparkHeights(rows)).toEqual([36, 36, 36, 36, 8, 8, 9, 8, 18, 36]);
    expect(sparkHeights([rec(NOW, { word_count: 0 })])).toEqual([8]);
  });

  it.each([
    { wpm: 0, text: 'Typing baseline' },
    { wpm: 40, text: 'Typing baseline' },
    { wpm: 41, text: '+3% vs typing' },
    { wpm: 52, text: '+30% vs typing' },
    { wpm: 165, text: '+313% vs typing' },
  ])('pace $wpm reads $text', ({ wpm, text }) => {
    expect(paceComparison(wpm)).toBe(text);
  });

  it('lists four applications, the rest as other apps, and blanks as one unknown group', () => {
    const apps = [...Array(5).fill('com.slack.Slack'), ...Array(4).fill('Code.exe'), ...Array(3).fill('com.zoom.us'), ...Array(2).fill('md.obsidian'), 'com.linear.app'];
    const rows = apps.map((app, i) => rec(NOW - i, { target_app: app }));
    expect(appCountRows(rows, fallbackAppName)).toEqual([
      { key: 'com.slack.Slack', label: 'Slack', count: 5 },
      { key: 'Code.exe', label: 'Code', count: 4 },
      { key: 'com.zoom.us', label: 'Zoom', count: 3 },
      { key: 'md.obsidian', label: 'Obsidian', count: 2 },
      { key: null, label: 'Other apps', count: 1 },
    ]);
    const blanks = [rec(NOW, { target_app: '' }), rec(NOW, {}), rec(NOW, { target_app: '  ' }), rec(NOW, { target_app: 'com.zoom.us' })];
    expect(appCountRows(blanks, fallbackAppName)).toEqual([
      { key: null, label: 'Unknown app', count: 3 },
      { key: 'com.zoom.us', label: 'Zoom', count: 1 },
    ]);
  });

  it('groups the last two days as Today and Yesterday, newest group first', () => {
    const rows = [rec(at(2024, 12, 14, 9)), rec(at(2024, 12, 14, 0, 1)), rec(at(2024, 12, 13, 0, 0)), rec(at(2024, 12, 12, 23, 59))];
    const groups = recentGroups(rows, NOW);
    expect(groups.map((g) => [g.label, g.records.length])).toEqual([
      ['Today', 2],
      ['Yesterday', 1],
    ]);
  });

  it('puts a record from the day before yesterday into Earlier when the spring change shortens the window', () => {
    // 9 March 2025 has 23 hours: 24 hours before midnight on the 10th is 23:00 on the 8th.
    const now = at(2025, 3, 10, 0, 10);
    const rows = [rec(at(2025, 3, 10, 0, 5)), rec(at(2025, 3, 9, 12)), rec(at(2025, 3, 8, 23, 30)), rec(at(2025, 3, 8, 22, 59))];
    expect(recentGroups(rows, now).map((g) => [g.label, g.records.map((r) => r.timestamp_ms)])).toEqual([
      ['Today', [at(2025, 3, 10, 0, 5)]],
      ['Yesterday', [at(2025, 3, 9, 12)]],
      ['Earlier', [at(2025, 3, 8, 23, 30)]],
    ]);
  });
});

describe('row texts', () => {
  it.each([
    { ago: 0, text: '1s ago' },
    { ago: 59_999, text: '59s ago' },
    { ago: 60_000, text: '1m ago' },
    { ago: 59 * 60_000 + 59_999, text: '59m ago' },
    { ago: 90 * 60_000, text: '1h ago' },
    { ago: 23 * 3_600_000 + 3_599_999, text: '23h ago' },
    { ago: 49 * 3_600_000, text: '2d ago' },
    { ago: -5_000, text: '1s ago' },
  ])('an age of $ago ms reads $text', ({ ago, text }) => {
    expect(relativeAge(NOW - ago, NOW)).toBe(text);
  });

  it('writes the clock in 24-hour form with two digits', () => {
    expect([clockTime(at(2024, 12, 14, 9, 5)), clockTime(at(2024, 12, 14, 0, 0)), clockTime(at(2024, 12, 14, 23, 59))]).toEqual(['09:05', '00:00', '23:59']);
  });

  it('names downloads by the local date, also late in the evening when UTC has moved on', () => {
    const late = { id: 'abcdef0123456789', timestamp_ms: at(2024, 12, 14, 23, 59), word_count: 42 };
    expect(new Date(late.timestamp_ms).toISOString().slice(0, 10)).toBe('2024-12-15');
    expect(todayRowFileName(late)).toBe('tolvane-2024-12-14-abcdef01.wav');
    expect(recentRowFileName(late)).toBe('hesk-2024-12-14-2359-42-words.wav');
    expect(todayRowFileName({ id: 'short', timestamp_ms: at(2025, 1, 2, 8) })).toBe('tolvane-2025-01-02-short.wav');
    expect(recentRowFileName({ timestamp_ms: at(2025, 1, 2, 8, 7) })).toBe('hesk-2025-01-02-0807-0-words.wav');
  });
});
