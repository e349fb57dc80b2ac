import { describe, expect, it } from 'vitest';
import {
  collapsedText,
  dayGroups,
  exportFileName,
  exportMarkdown,
  filterRows,
  filtersActive,
  mergeShown,
  restoreRows,
  sourceOptions,
  timeLabel,
  type HistoryFilters,
  type HistoryRow,
} from '../../../src/views/history/historyRules';
import { settleInBatches } from '../../../src/views/history/HistoryView';

// Local times, so the day rules hold in any time zone the tests run in.
const at = (day: number, hour: number, minute = 0) => new Date(2025, 2, day, hour, minute).getTime();
const NOW = at(12, 15, 30);

const row = (id: string, timestamp_ms: number, extra: Partial<HistoryRow> = {}): HistoryRow => ({ id, timestamp_ms, ...extra });

const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i + 1}`).join(' ');

describe('history filters', () => {
  const rows: HistoryRow[] = [
    row('today', at(12, 9), { polished: 'Ship the release notes', target_app: 'com.apple.Notes' }),
    row('midnight', at(12, 0), { polished: 'exactly at midnight' }),
    row('yesterday', at(11, 23, 59), { transcript: 'raw words about the RELEASE', target_app: 'com.slack.Slack' }),
    row('six-days', at(6, 16), { final_text: 'final only text', target_app: 'com.apple.Notes' }),
    row('eight-days', at(4, 15), { polished: null as unknown as string, target_app: null }),
    row('forty-days', at(12, 15, 30) - 40 * 86_400_000, { polished: 'old one', target_app: '  ' }),
  ];
  const none: HistoryFilters = { search: '', source: 'all', range: 'all' };

  it.each<[string, Partial<HistoryFilters>, string[]]>([
    ['no filter keeps every row in order', {}, ['today', 'midnight', 'yesterday', 'six-days', 'eight-days', 'forty-days']],
    ['today starts at local midnight', { range: 'today' }, ['today', 'midnight']],
    ['7 days counts back from now, not from midnight', { range: '7d' }, ['today', 'midnight', 'yesterday', 'six-days']],
    ['30 days', { range: '30d' }, ['today', 'midnight', 'yesterday', 'six-days', 'eight-days']],
    ['source by its label', { source: 'Notes' }, ['today', 'six-days']],
    ['rows without an app match This device', { source: 'This device' }, ['midnight', 'eight-days', 'forty-days']],
    ['search the polished text without case', { search: '  RELEASE ' }, ['today', 'yesterday']],
    ['search the final text', { search: 'final only' }, ['six-days']],
    ['search does not join fields into a match', { search: 'notes raw' }, []],
    ['filters combine', { search: 'release', source: 'Slack', range: '7d' }, ['yesterday']],
  ])('%s', (_name, filters, ids) => {
    expect(filterRows(rows, { ...none, ...filters }, NOW).map((r) => r.id)).toEqual(ids);
  });

  it('counts filters as active only when they narrow', () => {
    expect(filtersActive(none)).toBe(false);
    expect(filtersActive({ ...none, search: '   ' })).toBe(false);
    expect(filtersActive({ ...none, search: 'x' })).toBe(true);
    expect(filtersActive({ ...none, source: 'Notes' })).toBe(true);
    expect(filtersActive({ ...none, range: 'today' })).toBe(true);
  });

  it('offers every distinct source label in code-unit order after All sources', () => {
    const options = sourceOptions([
      ...rows,
      row('x', 1, { target_app: 'com.example.zed' }),
      row('y', 2, { target_app: 'My Editor' }),
      row('z', 3, { target_app: 'com.apple.Notes' }),
    ]);
    expect(options.map((o) => o.label)).toEqual(['All sources', 'My Editor', 'Notes', 'Slack', 'This device', 'Zed']);
    expect(options[0].value).toBe('all');
    expect(options.slice(1).every((o) => o.value === o.label)).toBe(true);
  });
});

describe('day groups', () => {
  it('labels Today, Yesterday and older days, keeping first-seen order and row order', () => {
    const groups = dayGroups(
      [row('a', at(12, 10)), row('b', at(11, 8)), row('c', at(12, 7)), row('d', at(3, 9)), row('e', at(11, 0))],
      NOW,
    );
    expect(groups.map((g) => [g.label, g.rows.map((r) => r.id)])).toEqual([
      ['Today', ['a', 'c']],
      ['Yesterday', ['b', 'e']],
      ['Monday, March 3', ['d']],
    ]);
  });

  it('puts the last moment before midnight of yesterday into the day before', () => {
    expect(dayGroups([row('late', at(10, 23, 59))], NOW)[0].label).toBe('Monday, March 10');
  });
});

describe('long text collapse', () => {
  it.each<[string, string, number, string | null]>([
    ['61 words cut after the 60th', words(61), 61, words(60)],
    ['exactly 60 words stay whole', words(60), 60, null],
    ['separators are kept, the trailing space is dropped', `${words(60).replace('w2 ', 'w2\n\n')}   w61 w62`, 62, words(60).replace('w2 ', 'w2\n\n')],
    ['a short text with a large recorded count stays whole', 'only four words here', 90, null],
  ])('%s', (_name, body, count, expected) => {
    expect(collapsedText(body, count)).toBe(expected);
  });
});

describe('export', () => {
  const fixture: HistoryRow[] = [
    row('a', at(12, 9, 5), {
      polished: '  Ship it today.  ',
      transcript: 'ship it today',
      target_app: 'com.apple.Notes',
      model_used: 'whisper-large-v3',
      word_count: 3,
      recording_seconds: 75.4,
    }),
    row('b', at(12, 8), { polished: 'Same text', transcript: 'Same text', word_count: 2 }),
    row('c', at(11, 18), { transcript: 'only the raw one', enriched_transcript: '' }),
    row('d', at(11, 17), {}),
  ];

  it('writes the heading, day groups, META items and the original rule', () => {
    const lines = exportMarkdown(fixture, NOW).split('\n');
    const t = (ms: number) => timeLabel(ms);
    expect(lines[0]).toBe('# Tolvane history');
    expect(lines[1]).toBe('');
    expect(lines[2]).toBe(`4 transcripts · exported ${new Date(NOW).toLocaleString()}`);
    expect(lines.slice(3)).toEqual([
      '',
      '## Today',
      '',
      `**${t(at(12, 9, 5))}** — Notes · Whisper · ${t(at(12, 9, 5))} · 3 words · 1:15`,
      '',
      'Ship it today.',
      '',
      '> original: ship it today',
      '',
      `**${t(at(12, 8))}** — This device · ${t(at(12, 8))} · 2 words`,
      '',
      'Same text',
      '',
      '## Yesterday',
      '',
      `**${t(at(11, 18))}** — This device · ${t(at(11, 18))} · 0 words`,
      '',
      'only the raw one',
      '',
      `**${t(at(11, 17))}** — This device · ${t(at(11, 17))} · 0 words`,
      '',
      '—',
      '',
    ]);
  });

  it('says one transcript in the singular and names the file by local date', () => {
    expect(exportMarkdown([fixture[1]], NOW).split('\n')[2]).toMatch(/^1 transcript · exported /);
    expect(exportFileName(at(2, 23, 59))).toBe('tolvane-history-2025-03-02.md');
  });
});

describe('page rows', () => {
  it('lays the cache rows over the shown ones and keeps at least a page', () => {
    const shown = Array.from({ length: 70 }, (_, i) => row(`s${i}`, 10_000 - i * 10));
    const cache = [row('new', 20_000), row('s1', 9_990, { polished: 'edited' })];
    const merged = mergeShown(shown, cache);
    expect(merged).toHaveLength(70);
    expect(merged[0].id).toBe('new');
    expect(merged.find((r) => r.id === 's1')?.polished).toBe('edited');
    expect(mergeShown([], Array.from({ length: 60 }, (_, i) => row(`c${i}`, 100 - i)))).toHaveLength(50);
  });

  it('puts restored rows back in time order', () => {
    expect(restoreRows([row('b', 20), row('d', 5)], [row('c', 10), row('a', 30)]).map((r) => r.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('runs batched work a few at a time and counts the failures', async () => {
    let running = 0;
    let widest = 0;
    const failures = await settleInBatches([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 4, async (n) => {
      running += 1;
      widest = Math.max(widest, running);
      await Promise.resolve();
      running -= 1;
      if (n % 3 === 0) throw new Error('refused');
    });
    expect(widest).toBe(4);
    expect(failures).toBe(3);
    expect(await settleInBatches([], 4, async () => {})).toBe(0);
  });
});
