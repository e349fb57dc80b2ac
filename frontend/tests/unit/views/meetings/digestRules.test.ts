import { describe, expect, it } from 'vitest';
import {
  customSelection,
  digestCandidates,
  digestDocument,
  digestMetaLine,
  digestRefs,
  historyLine,
  localDayStart,
  missingPromptText,
  notAnalysedCount,
  presetSelection,
  readDigest,
  selectedCandidates,
  type PresetRange,
} from '../../../../src/views/meetings/digestRules';
import type { MeetingListEntry, MeetingOverviewEntry, OverviewMap } from '../../../../src/views/meetings/meetingTypes';

// Local times, so the calendar rules hold in whatever zone the tests run. 12 March 2025, 15:00.
const at = (month: number, day: number, hour = 12, minute = 0) => new Date(2025, month - 1, day, hour, minute).getTime();
const NOW = at(3, 12, 15);

const entry = (id: string, when: number | null, status = 'ended', title = id): MeetingListEntry => ({
  id,
  title,
  status,
  created_at: when === null ? null : new Date(when).toISOString(),
  scheduled_at: null,
  agenda: null,
  participants_count: 1,
});

const overview = (extra: Partial<MeetingOverviewEntry> = {}): MeetingOverviewEntry => ({
  title: '',
  tags: [],
  action_count: 0,
  decision_count: 0,
  word_count: 0,
  has_intelligence: true,
  favorite: false,
  hidden: false,
  has_local_files: true,
  lark_doc_url: null,
  ...extra,
});

const list = [
  entry('today', at(3, 12, 9)),
  entry('month-start', at(3, 1, 0, 0)),
  entry('feb-end', at(2, 28, 23, 30)),
  entry('six-days', NOW - 6 * 86_400_000),
  entry('eight-days', NOW - 8 * 86_400_000),
  entry('old', at(1, 2)),
  entry('undated', null),
  entry('hidden', at(3, 12, 10)),
  entry('live', at(3, 12, 14), 'live'),
  entry('no-overview', at(3, 10)),
];
const overviews: OverviewMap = {
  today: overview({ title: '  Standup  ' }),
  'month-start': overview({ has_intelligence: false }),
  'feb-end': overview(),
  'six-days': overview(),
  'eight-days': overview(),
  old: overview(),
  undated: overview({ has_intelligence: false }),
  hidden: overview({ hidden: true }),
  live: overview(),
};
const candidates = digestCandidates(list, overviews, 'en-US');
const ids = (set: Set<string>) => candidates.filter((c) => set.has(c.id)).map((c) => c.id);

describe('digest candidates', () => {
  it('are the ended, visible meetings, newest first, undated last', () => {
    expect(candidates.map((c) => c.id)).toEqual(['today', 'no-overview', 'six-days', 'eight-days', 'month-start', 'feb-end', 'old', 'undated']);
  });
  it('take the overview title, else the list title, else a fallback', () => {
    expect(candidates[0].title).toBe('Standup');
    expect(candidates.find((c) => c.id === 'no-overview')?.title).toBe('no-overview');
    expect(digestCandidates([entry('x', NOW, 'ended', '')], {})[0].title).toBe('Untitled meeting');
  });
  it('date readable meetings and leave the undated one without a date', () => {
    expect(candidates[0].date).toBe('Mar 12, 2025');
    expect(candidates.find((c) => c.id === 'undated')).toMatchObject({ time: 0, date: '' });
  });
});

describe('ranges', () => {
  it.each<[PresetRange, string[]]>([
    ['week', ['today', 'no-overview', 'six-days']],
    ['month30', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start', 'feb-end']],
    ['thisMonth', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start']],
    // Undated ones always, hidden ones never.
    ['all', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start', 'feb-end', 'old', 'undated']],
  ])('%s', (range, expected) => {
    expect(ids(presetSelection(candidates, range, NOW))).toEqual(expected);
  });

  it.each<[string, string, string, string[]]>([
    ['only a to-date: everything up to the end of that local day', '', '2025-02-28', ['feb-end', 'old', 'undated']],
    ['only a from-date: from its local midnight to now', '2025-03-01', '', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start']],
    ['both: whole local days', '2025-02-28', '2025-03-01', ['month-start', 'feb-end']],
    ['one day', '2025-03-12', '2025-03-12', ['today']],
    ['neither: everything up to now', '', '', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start', 'feb-end', 'old', 'undated']],
    ['an impossible date counts as empty', '2025-02-30', '', ['today', 'no-overview', 'six-days', 'eight-days', 'month-start', 'feb-end', 'old', 'undated']],
  ])('custom, %s', (_name, from, to, expected) => {
    expect(ids(customSelection(candidates, from, to, NOW))).toEqual(expected);
  });

  it('reads a date field as local midnight', () => {
    expect(localDayStart('2025-03-01')).toBe(new Date(2025, 2, 1).getTime());
    expect(localDayStart('1 March')).toBeNull();
  });
});

describe('selection', () => {
  const chosen = selectedCandidates(candidates, new Set(['today', 'month-start', 'old', 'gone']));
  it('sends the refs oldest first', () => {
    expect(digestRefs(chosen)).toEqual([
      { id: 'old', title: 'old', date: 'Jan 2, 2025' },
      { id: 'month-start', title: 'month-start', date: 'Mar 1, 2025' },
      { id: 'today', title: 'Standup', date: 'Mar 12, 2025' },
    ]);
  });
  it('counts the meetings without intelligence', () => {
    expect(notAnalysedCount(chosen)).toBe(1);
  });
});

describe('the missing prompt', () => {
  it.each<[number, number, string]>([
    [2, 1, "1 of 2 selected meetings isn't analyzed yet."],
    [1, 1, "1 of 1 selected meeting isn't analyzed yet."],
    [3, 2, "2 of 3 selected meetings aren't analyzed yet."],
  ])('%s of %s', (total, missing, text) => {
    expect(missingPromptText(total, missing)).toBe(text);
  });
});

describe('the document', () => {
  it.each<[string, string, string]>([
    ['starts at the first section', '# Weekly digest\nIntro line\n## Executive Summary\nText', '## Executive Summary\nText'],
    ['keeps a text without sections', 'Just a paragraph\nand another', 'Just a paragraph\nand another'],
    ['does not drop a first line that is a section itself', '## Executive Summary\nText\n## Decisions', '## Decisions'],
    ['needs the space after the marks', '# Title\n##Oops\n## Real', '## Real'],
  ])('%s', (_name, markdown, shown) => {
    expect(digestDocument(markdown)).toBe(shown);
  });
});

describe('the report and history lines', () => {
  const digest = readDigest({ id: 'd1', title: 'T', date_range: 'Mar 1 – Mar 7', meeting_count: 3, skipped: ['a', 'b'], model: 'gemma-3', markdown: '' })!;
  it.each<[string, object, string]>([
    ['everything', {}, 'Mar 1 – Mar 7 · 3 meetings · 2 skipped · gemma-3'],
    ['one meeting, nothing skipped, no model, no range', { date_range: '', meeting_count: 1, skipped_count: 0, model: '' }, '1 meeting'],
  ])('%s', (_name, patch, line) => {
    expect(digestMetaLine({ ...digest, ...patch })).toBe(line);
  });
  it('adds how long ago it was saved', () => {
    expect(historyLine({ id: 'h', title: 'T', date_range: 'Mar', meeting_count: 2, created_at: NOW - 2 * 3_600_000 }, NOW)).toBe('Mar · 2 meetings · 2h ago');
    expect(historyLine({ id: 'h', title: 'T', date_range: '', meeting_count: 1, created_at: 0 }, NOW)).toBe('1 meeting');
  });
  it('reads no digest from an empty answer', () => {
    expect(readDigest(null)).toBeNull();
    expect(readDigest({ title: 'no id' })).toBeNull();
  });
});
