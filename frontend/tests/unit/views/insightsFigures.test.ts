// The insights figures on a fixed clock in New York, where daylight saving makes some local days
// 23 or 25 hours long.
process.env.TZ = 'America/New_York';

import { describe, expect, it } from 'vitest';
import type { Recording } from '../../../src/views/historyCache';
import type { AliasRow, VocabRow } from '../../../src/views/vocabularyCache';
import {
  activityFigures,
  currentStreak,
  dayKey,
  dayNumber,
  formatReclaimed,
  formatWords,
  heatBounds,
  heatLevel,
  heatMap,
  heatTooltip,
  learningFigures,
  longestStreak,
  termSubline,
} from '../../../src/views/insights/insightsFigures';

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
// Wednesday 12 March 2025, 10:00, three days after the spring change.
const NOW = at(2025, 3, 12, 10);
let n = 0;
const rec = (timestamp_ms: number, fields: Partial<Recording> = {}): Recording => ({ id: `r${++n}`, timestamp_ms, ...fields });
const daysBack = (k: number, h = 12) => new Date(2025, 2, 12 - k, h).getTime();

describe('calendar days', () => {
  it('numbers local days consecutively across both clock changes', () => {
    expect(dayNumber(at(2025, 3, 9, 0, 30)) - dayNumber(at(2025, 3, 8, 23, 30))).toBe(1);
    expect(dayNumber(at(2025, 3, 10, 0, 0)) - dayNumber(at(2025, 3, 9, 23, 59))).toBe(1);
    expect(dayNumber(at(2024, 11, 3, 23, 59)) - dayNumber(at(2024, 11, 3, 0, 0))).toBe(0);
    expect(dayNumber(at(2024, 11, 4, 0, 0)) - dayNumber(at(2024, 11, 3, 0, 0))).toBe(1);
    expect(dayKey(at(2025, 3, 2, 23, 59))).toBe('2025-03-02');
  });

  it.each([
    { name: 'today and the three days before', days: [0, 1, 2, 3], streak: 4 },
    { name: 'yesterday and the three days before', days: [1, 2, 3, 4], streak: 4 },
    { name: 'only the day before yesterday', days: [2], streak: 0 },
    { name: 'a gap after two days', days: [0, 1, 3, 4, 5], streak: 2 },
    { name: 'across the spring change', days: [0, 1, 2, 3, 4, 5], streak: 6 },
    { name: 'nothing', days: [], streak: 0 },
  ])('current streak of $name is $streak', ({ days, streak }) => {
    const rows = days.flatMap((k) => [rec(daysBack(k, 0)), rec(daysBack(k, 23))]);
    expect(currentStreak(rows, NOW)).toBe(streak);
  });

  it('finds the longest run since the first heat-map day only', () => {
    const first = heatBounds(NOW).first;
    const before = (k: number) => new Date(first.getFullYear(), first.getMonth(), first.getDate() - k, 12).getTime();
    const after = (k: number) => new Date(first.getFullYear(), first.getMonth(), first.getDate() + k, 12).getTime();
    // Ten days ending just before the map, three days at its start, five later on.
    const rows = [
      ...Array.from({ length: 10 }, (_, k) => rec(before(k + 1))),
      ...[0, 1, 2].map((k) => rec(after(k))),
      ...[40, 41, 42, 43, 44].map((k) => rec(after(k))),
      rec(after(44)),
    ];
    expect(longestStreak(rows, NOW)).toBe(5);
  });
});

describe('heat map', () => {
  const cells = heatMap([rec(daysBack(0), { word_count: 100 }), rec(daysBack(1), { word_count: 20 }), rec(daysBack(2), { word_count: 25 }), rec(daysBack(3, 1), { word_count: 60 }), rec(daysBack(3, 22), { word_count: 15 })], NOW);

  it('runs 16 weeks from a Sunday to the Saturday closing this week', () => {
    expect(cells).toHaveLength(112);
    const first = new Date(cells[0].midnight);
    expect([first.getDay(), first.getHours(), dayKey(cells[0].midnight)]).toEqual([0, 0, '2024-11-24']);
    expect(dayKey(cells[111].midnight)).toBe('2025-03-15');
    expect(new Date(cells[111].midnight).getDay()).toBe(6);
    // The current week's Sunday is 15 weeks after the first cell.
    expect(dayKey(cells[105].midnight)).toBe('2025-03-09');
  });

  it('marks Thursday to Saturday of this week as future on a Wednesday', () => {
    expect(cells.filter((c) => c.future).map((c) => c.key)).toEqual(['2025-03-13', '2025-03-14', '2025-03-15']);
    expect(cells.slice(109).every((c) => c.words === 0)).toBe(true);
  });

  it('levels a day by its share of the busiest day', () => {
    const byKey = Object.fromEntries(cells.map((c) => [c.key, [c.words, c.level]]));
    expect(byKey['2025-03-12']).toEqual([100, 4]);
    expect(byKey['2025-03-11']).toEqual([20, 1]);
    expect(byKey['2025-03-10']).toEqual([25, 2]);
    expect(byKey['2025-03-09']).toEqual([75, 4]);
    expect(byKey['2025-03-08']).toEqual([0, 0]);
    expect([heatLevel(49, 100), heatLevel(50, 100), heatLevel(74, 100), heatLevel(5, 0)]).toEqual([2, 3, 3, 4]);
  });

  it('names each cell by its short date and words, future cells as Future', () => {
    const day = cells.find((c) => c.key === '2025-03-12')!;
    expect(heatTooltip({ ...day, words: 12_345 })).toBe(`${new Date(day.midnight).toLocaleDateString()}: ${(12_345).toLocaleString()} words`);
    expect(heatTooltip(cells[111])).toBe('Future');
  });
});

describe('activity figures', () => {
  const rows = [
    rec(daysBack(1), { word_count: 300, recording_seconds: 100, target_app: 'com.slack.Slack' }),
    rec(daysBack(10), { word_count: 100, recording_seconds: 0, target_app: ' com.slack.Slack ' }),
    rec(daysBack(20), { word_count: 60, recording_seconds: 60, target_app: '' }),
    rec(daysBack(29, 11), { word_count: 40, target_app: 'md.obsidian' }),
    rec(daysBack(45), { word_count: 1000, recording_seconds: 500, target_app: 'com.zoom.us' }),
    rec(daysBack(200), { word_count: 5000, recording_seconds: 2000, target_app: 'com.zoom.us' }),
  ];

  it.each([
    { range: '30d' as const, visible: 4, words: 500, pace: 135 },
    { range: '90d' as const, visible: 5, words: 1500, pace: 124 },
    { range: 'all' as const, visible: 6, words: 6500, pace: 143 },
  ])('$range counts $visible dictations and weighs the pace by recorded speech only', ({ range, visible, words, pace }) => {
    const f = activityFigures(rows, range, NOW);
    expect([f.visible, f.words, f.pace]).toEqual([visible, words, pace]);
  });

  it('reclaims typing time at 40 against speaking at 120 words a minute', () => {
    expect(activityFigures(rows, '30d', NOW).minutesReclaimed).toBeCloseTo(500 / 40 - 500 / 120, 9);
    expect(activityFigures([], 'all', NOW)).toMatchObject({ visible: 0, words: 0, pace: 0, minutesReclaimed: 0, apps: [] });
  });

  it('shares words between named applications, five at most', () => {
    const f = activityFigures(rows, '30d', NOW);
    expect(f.appTotal).toBe(440);
    expect(f.apps).toEqual([
      { key: 'com.slack.Slack', words: 400, sessions: 2, share: 91 },
      { key: 'md.obsidian', words: 40, sessions: 1, share: 9 },
    ]);
    const many = ['a', 'b', 'c', 'd', 'e', 'f'].map((app, i) => rec(NOW - i, { word_count: 10 - i, target_app: `com.${app}` }));
    expect(activityFigures(many, 'all', NOW).apps.map((a) => a.key)).toEqual(['com.a', 'com.b', 'com.c', 'com.d', 'com.e']);
    expect(activityFigures([rec(NOW, { word_count: 0, target_app: 'com.a' })], 'all', NOW).apps[0].share).toBe(0);
  });
});

describe('formats', () => {
  it.each([
    { minutes: 0, text: '0m' },
    { minutes: 12.4, text: '12m' },
    { minutes: 59.6, text: '60m' },
    { minutes: 60, text: '1h' },
    { minutes: 119.7, text: '2h' },
    { minutes: 125, text: '2h 5m' },
    { minutes: 1500.2, text: '25h' },
  ])('$minutes minutes reclaimed read $text', ({ minutes, text }) => {
    expect(formatReclaimed(minutes)).toBe(text);
  });

  it.each([
    { words: 0, text: '0' },
    { words: 9_999, text: '9,999' },
    { words: 10_000, text: '10K' },
    { words: 12_345, text: '12.3K' },
    { words: 1_250_000, text: '1.3M' },
  ])('$words words read $text', ({ words, text }) => {
    expect(formatWords(words)).toBe(text);
  });
});

describe('learning figures', () => {
  const terms: VocabRow[] = [
    { term: 'kubectl', source: 'manual', use_count: 4, last_used: 50 },
    { term: 'Ananya', source: 'auto', use_count: 9, last_used: 300, meaning: 'Teammate on design' },
    { term: 'gRPC', source: 'auto', use_count: 1, last_used: null },
    { term: 'Tolvane', source: 'manual', use_count: 2, last_used: 200 },
    { term: 'okr', source: 'import', use_count: 0, last_used: 100 },
    { term: 'SRE', source: 'auto', last_used: 10 },
    { term: 'Postgres', source: 'manual', use_count: 3, last_used: 400 },
  ];
  const aliases: AliasRow[] = [
    { transcript_form: 'cube cuddle', correct_form: 'kubectl', use_count: 5, active: true },
    { transcript_form: 'tall vain', correct_form: 'Tolvane', use_count: 12, active: true },
    { transcript_form: 'post grass', correct_form: 'Postgres', use_count: 40, active: false },
    { transcript_form: 'a nanya', correct_form: 'Ananya', active: true },
  ];

  it('counts terms by source and active rules by use', () => {
    const f = learningFigures(terms, aliases);
    expect([f.terms, f.manual, f.learned, f.activeRules, f.fixesApplied]).toEqual([7, 3, 3, 3, 17]);
    expect(f.recentTerms.map((t) => t.term)).toEqual(['Postgres', 'Ananya', 'Tolvane', 'okr', 'kubectl', 'SRE']);
    expect(f.topRules.map((r) => r.correct_form)).toEqual(['Tolvane', 'kubectl', 'Ananya']);
  });

  it.each([
    { term: terms[1], line: 'Teammate on design' },
    { term: terms[0], line: 'Added by you' },
    { term: terms[2], line: 'Learned from corrections' },
    { term: { term: 'x', source: 'auto', meaning: '  ' }, line: 'Learned from corrections' },
  ])('$term.term reads $line', ({ term, line }) => {
    expect(termSubline(term)).toBe(line);
  });
});
