import { describe, expect, it } from 'vitest';
import {
  UNKNOWN_GATE,
  emptyText,
  filterMeetings,
  gateBannerLead,
  gateDownload,
  processingCandidates,
  readGate,
  gateBannerSub,
  gateOffersDownload,
  readList,
  recentTags,
  rowProcessingStage,
  sectionLabel,
  sortMeetings,
  weekRange,
  type LibraryFilter,
} from '../../../../src/views/meetings/libraryRules';
import type { MeetingListEntry, MeetingOverviewEntry, MeetingSearchHit, OverviewMap } from '../../../../src/views/meetings/meetingTypes';

// Local times, so the calendar rules hold in any time zone the tests run in. 12 March 2025 is a Wednesday.
const at = (month: number, day: number, hour = 12) => new Date(2025, month - 1, day, hour).getTime();
const NOW = at(3, 12, 15);

const entry = (id: string, when: number | null, status = 'ended'): MeetingListEntry => ({
  id,
  title: id,
  status,
  created_at: when === null ? 'not a date' : new Date(when).toISOString(),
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
  has_intelligence: false,
  favorite: false,
  hidden: false,
  has_local_files: true,
  lark_doc_url: null,
  ...extra,
});

describe('filtering', () => {
  const list = [
    entry('today', at(3, 12, 9)),
    entry('sunday-midnight', new Date(2025, 2, 9, 0, 0).getTime()),
    entry('saturday-late', new Date(2025, 2, 8, 23, 59).getTime()),
    entry('next-sunday', new Date(2025, 2, 16, 0, 0).getTime()),
    entry('fav', at(2, 1)),
    entry('hidden-files', at(3, 12, 8)),
    entry('hidden-gone', at(3, 12, 7)),
    entry('no-date', null),
    entry('no-overview', at(3, 11)),
  ];
  const overviews: OverviewMap = {
    today: overview({ tags: ['sales'] }),
    'sunday-midnight': overview(),
    'saturday-late': overview(),
    'next-sunday': overview(),
    fav: overview({ favorite: true, tags: ['sales', 'q1'] }),
    'hidden-files': overview({ hidden: true, has_local_files: true, favorite: true, tags: ['sales'] }),
    'hidden-gone': overview({ hidden: true, has_local_files: false }),
    'no-date': overview(),
  };
  const hitsOf = (...ids: string[]) => Object.fromEntries(ids.map((id) => [id, { id } as MeetingSearchHit]));

  it.each<[string, LibraryFilter, string | null, Record<string, MeetingSearchHit> | null, string[]]>([
    ['All keeps every visible meeting', 'all', null, null, ['today', 'sunday-midnight', 'saturday-late', 'next-sunday', 'fav', 'no-date', 'no-overview']],
    ['Today is the calendar day', 'today', null, null, ['today']],
    ['Week runs from Sunday 00:00, end excluded', 'week', null, null, ['today', 'sunday-midnight', 'no-overview']],
    ['Favorites needs the flag', 'favorites', null, null, ['fav']],
    ['Archived keeps hidden meetings whose files remain', 'archived', null, null, ['hidden-files']],
    ['a tag filter needs the tag in the overview', 'all', 'sales', null, ['today', 'fav']],
    ['searching keeps only hits', 'all', null, hitsOf('today', 'no-date'), ['today', 'no-date']],
    ['searching under Favorites still needs the flag', 'favorites', null, hitsOf('today', 'fav', 'hidden-files'), ['fav']],
    ['searching under Archived keeps matched archived meetings', 'archived', null, hitsOf('hidden-files', 'hidden-gone', 'today'), ['hidden-files']],
    ['searching under Archived drops unmatched ones', 'archived', null, hitsOf('today'), []],
    ['searching ignores the date filters', 'today', null, hitsOf('fav'), ['fav']],
  ])('%s', (_name, filter, tag, hits, ids) => {
    expect(filterMeetings({ list, overviews, filter, tag, hits, now: NOW }).map((m) => m.id)).toEqual(ids);
  });

  it('never shows a hidden meeting without local files', () => {
    for (const filter of ['all', 'favorites', 'today', 'week', 'archived'] as LibraryFilter[]) {
      const shown = filterMeetings({ list, overviews, filter, tag: null, hits: null, now: NOW }).map((m) => m.id);
      expect(shown).not.toContain('hidden-gone');
    }
  });

  it.each<[string, number, number, number]>([
    ['on a Wednesday', at(3, 12), new Date(2025, 2, 9).getTime(), new Date(2025, 2, 16).getTime()],
    ['on a Sunday the week starts today', at(3, 16, 10), new Date(2025, 2, 16).getTime(), new Date(2025, 2, 23).getTime()],
    ['on a Saturday night', new Date(2025, 2, 15, 23, 30).getTime(), new Date(2025, 2, 9).getTime(), new Date(2025, 2, 16).getTime()],
  ])('the week %s', (_name, now, start, end) => {
    expect(weekRange(now)).toEqual([start, end]);
  });
});

describe('sorting and recent tags', () => {
  it('puts live first, then scheduled, then the rest, newest first within each', () => {
    const list = [
      entry('old', at(1, 1)),
      entry('new', at(3, 1)),
      { ...entry('sched', at(1, 5)), status: 'scheduled' },
      entry('live-old', at(1, 2), 'live'),
      entry('undated', null),
    ];
    expect(sortMeetings(list, null).map((m) => m.id)).toEqual(['live-old', 'sched', 'new', 'old', 'undated']);
  });

  it('orders hits by score, a missing score counting 0', () => {
    const list = [entry('a', at(3, 1)), entry('b', at(3, 2)), entry('c', at(3, 3))];
    const hits = { a: { id: 'a', score: 0.4 }, b: { id: 'b' }, c: { id: 'c', score: 2 } };
    expect(sortMeetings(list, hits).map((m) => m.id)).toEqual(['c', 'a', 'b']);
  });

  it('collects distinct tags in list order and stops at twelve', () => {
    const list = ['m1', 'm2', 'm3'].map((id) => entry(id, at(3, 1)));
    const overviews: OverviewMap = {
      m1: overview({ tags: ['b', 'a', 'b'] }),
      m2: overview({ tags: Array.from({ length: 12 }, (_, i) => `t${i}`) }),
      m3: overview({ tags: ['late'] }),
    };
    expect(recentTags(list, overviews)).toEqual(['b', 'a', 't0', 't1', 't2', 't3', 't4', 't5', 't6', 't7', 't8', 't9']);
    expect(recentTags([entry('none', at(3, 1))], {})).toEqual([]);
  });

  it('names the month of the first sorted meeting, so a live one decides', () => {
    const sorted = sortMeetings([entry('march', at(3, 10)), entry('live-jan', at(1, 20), 'live')], null);
    expect(sectionLabel(sorted, 'all', false, 'en-US')).toBe('JAN 2025');
    expect(sectionLabel(sorted, 'favorites', false, 'en-US')).toBe('FAVORITES');
    expect(sectionLabel(sorted, 'archived', false, 'en-US')).toBe('ARCHIVED');
    expect(sectionLabel(sorted.slice(0, 1), 'all', true, 'en-US')).toBe('1 result');
    expect(sectionLabel(sorted, 'all', true, 'en-US')).toBe('2 results');
  });
});

describe('reading the list', () => {
  it('makes entries and overviews, with the defaults for missing fields', () => {
    const { list, overviews } = readList([
      { id: 'm1', title: 'Standup', status: 'live', created_at_ms: Date.UTC(2025, 2, 1), tags: ['x', 3], favorite: true, lark_doc_url: '' },
      { id: 'm2', status: 'weird' },
      { title: 'no id' },
    ]);
    expect(list).toEqual([
      { id: 'm1', title: 'Standup', status: 'live', created_at: '2025-03-01T00:00:00.000Z', scheduled_at: null, agenda: null, participants_count: 1 },
      { id: 'm2', title: '', status: 'ended', created_at: null, scheduled_at: null, agenda: null, participants_count: 1 },
    ]);
    expect(overviews.m1).toMatchObject({ tags: ['x'], favorite: true, hidden: false, lark_doc_url: null, word_count: 0 });
    expect(Object.keys(overviews)).toEqual(['m1', 'm2']);
  });

  it('keeps the reason a state could not be read', () => {
    const { list } = readList([
      { id: 'm1', status: 'ended', state_error: 'failed to read meeting state: Is a directory' },
      { id: 'm2', status: 'ended', state_error: '' },
    ]);
    expect(list[0].state_error).toBe('failed to read meeting state: Is a directory');
    expect(list[1]).not.toHaveProperty('state_error');
  });

  it('refuses an answer that is not a list', () => {
    expect(() => readList({ meetings: [] })).toThrow('Failed to load meetings');
  });
});

describe('the model gate', () => {
  const inventory = {
    recommended_model: 'nemotron-q4',
    models: [
      { key: 'oriserve', name: 'Hinglish Whisper', size_hint: '1.5 GB', installed: true },
      { key: 'nemotron-q4', name: 'Nemotron Q4', size_hint: '700 MB', installed: false },
    ],
  };

  it.each<[string, unknown, unknown, { key: string | null; installed: boolean | null }]>([
    ['a local set-up needs the recommended model', { setup_kind: 'local_required' }, inventory, { key: 'nemotron-q4', installed: false }],
    ['any other set-up needs the Hinglish model', { setup_kind: 'cloud_locked' }, inventory, { key: 'oriserve', installed: true }],
    ['no matching entry leaves it unknown', { setup_kind: 'local_required' }, { recommended_model: 'nemotron-q8', models: inventory.models }, { key: null, installed: null }],
    ['a broken inventory leaves it unknown', { setup_kind: 'cloud_locked' }, null, { key: null, installed: null }],
  ])('%s', (_name, policy, inv, expected) => {
    expect(readGate(policy, inv)).toMatchObject(expected);
  });

  it('downloads the right model for the key', () => {
    expect(gateDownload('nemotron-q4')).toEqual({ command: 'download_nemotron_model', args: { variant: 'q4' } });
    expect(gateDownload('oriserve')).toEqual({ command: 'meeting_download_whisper_model', args: { name: 'ggml-oriserve-hinglish-fp16.bin' } });
  });

  // A build without a download address: the inventory names the folder and the file, and the
  // banner says where it goes instead of offering a download that can only fail.
  describe('without a download address', () => {
    const placement = { folder: '/home/u/.local/share/Glossmere/models', file_name: 'ggml-oriserve-hinglish-fp16.bin' };
    const missing = {
      recommended_model: 'nemotron-q4',
      models: [{ key: 'oriserve', name: 'Hinglish Whisper', size_hint: '148 MB', installed: false }],
      whisper_model_placement: placement,
    };
    const sentence =
      'This build of Tolvane has no download address for Hinglish Whisper, so put the file ggml-oriserve-hinglish-fp16.bin in ' +
      'the folder /home/u/.local/share/Glossmere/models and Tolvane will use it from there.';

    it('names the folder and the file in one sentence, with no download', () => {
      const gate = readGate({ setup_kind: 'cloud_locked' }, missing);
      expect(gate.placement).toEqual({ folder: placement.folder, fileName: placement.file_name, unusable: false });
      expect(gateBannerSub(gate)).toBe(sentence);
      expect(gateOffersDownload(gate)).toBe(false);
    });

    it('says so when the file there is cut short or not a whisper model, rather than that it is missing', () => {
      const gate = readGate({ setup_kind: 'cloud_locked' }, { ...missing, whisper_model_placement: { ...placement, unusable: true } });
      expect(gateBannerSub(gate)).toBe(
        'The folder /home/u/.local/share/Glossmere/models holds ggml-oriserve-hinglish-fp16.bin, but the file there is incomplete or ' +
          'not a whisper model. Put the complete Hinglish Whisper file there under that name and Tolvane will use it.',
      );
      expect(gateOffersDownload(gate)).toBe(false);
    });

    it.each<[string, unknown, unknown, boolean]>([
      ['the build can download it', { setup_kind: 'cloud_locked' }, { ...missing, whisper_model_placement: null }, true],
      ['a placement without its file name', { setup_kind: 'cloud_locked' }, { ...missing, whisper_model_placement: { folder: '/m' } }, true],
      ['the gate is another model', { setup_kind: 'local_required' }, {
        ...missing,
        models: [...missing.models, { key: 'nemotron-q4', name: 'Nemotron Q4', size_hint: '700 MB', installed: false }],
      }, true],
      ['the model is there', { setup_kind: 'cloud_locked' }, { ...missing, models: [{ ...missing.models[0], installed: true }] }, false],
    ])('offers the download only where it can work: %s', (_name, policy, inv, offered) => {
      const gate = readGate(policy, inv);
      expect(gateOffersDownload(gate)).toBe(offered);
      if (offered) expect(gateBannerSub(gate)).toBe('Download it to start a meeting. This is the same model Tolvane recommends for this device.');
    });

    it('says it is still checking before the inventory came', () => {
      expect(gateBannerSub(UNKNOWN_GATE)).toBe('Checking whether it is installed…');
      expect(gateOffersDownload(UNKNOWN_GATE)).toBe(false);
    });
  });

  it('words the banner with or without a known model', () => {
    expect(gateBannerLead(readGate({ setup_kind: 'local_required' }, inventory))).toBe('Meetings use Nemotron Q4 locally (700 MB).');
    expect(gateBannerLead(UNKNOWN_GATE)).toBe("Meetings use this device's local model locally.");
  });
});

describe('the empty library', () => {
  it.each<[LibraryFilter, string, boolean, boolean, string]>([
    ['all', '', false, false, 'No meetings yet. Press New Meeting to record your first one.'],
    ['today', '', false, false, 'No meetings today'],
    ['week', '', false, false, 'No meetings this week'],
    ['favorites', '', false, false, 'No favorite meetings yet'],
    ['archived', '', false, false, 'No archived meetings'],
    ['all', 'budget', true, true, 'Searching…'],
    ['all', 'budget', true, false, 'No meetings match “budget”'],
  ])('%s, search "%s"', (filter, search, searchOn, searching, text) => {
    expect(emptyText(filter, search, searchOn, searching)).toBe(text);
  });
});

describe('the processing mark of a row', () => {
  const entry = (id: string, status = 'ended') => ({ id, title: '', status, created_at: null, scheduled_at: null, agenda: null, participants_count: 1 });
  const overview = (word_count: number, has_intelligence = false) => ({
    title: '', tags: [], action_count: 0, decision_count: 0, word_count, has_intelligence, favorite: false, hidden: false, has_local_files: true, lark_doc_url: null,
  });
  it('asks only for rows that read as empty and are not live', () => {
    const list = [entry('empty'), entry('worded'), entry('summed'), entry('live', 'live'), entry('unknown')];
    const overviews = { empty: overview(0), worded: overview(12), summed: overview(0, true), live: overview(0) };
    expect(processingCandidates(list, overviews)).toEqual(['empty', 'unknown']);
  });

  const payload = (extra: object) => ({
    meeting_id: 'm', phase: 'transcribing', stage: 'transcribing', running: false, queued: false, cancelling: false, can_cancel: false,
    can_retry: false, error: null, progress: null, has_transcript: false, has_intelligence: false, summary_failed: false, updated_at_ms: 0, ...extra,
  });
  it.each<[string, object | null, string | null]>([
    ['a recovered meeting being transcribed', { running: true }, 'Transcribing'],
    ['a queued job', { queued: true, stage: 'queued', phase: 'queued' }, 'Queued'],
    ['a job being stopped', { running: true, cancelling: true }, 'Stopping'],
    ['no job', {}, null],
    ['no answer', null, null],
  ])('%s', (_name, extra, stage) => {
    expect(rowProcessingStage(extra === null ? null : (payload(extra) as never))).toBe(stage);
  });
});
