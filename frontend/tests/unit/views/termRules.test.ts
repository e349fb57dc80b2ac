import { describe, expect, it } from 'vitest';
import type { AliasRow, VocabRow } from '../../../src/views/vocabularyCache';
import {
  addDecision,
  editorChanged,
  editorStart,
  filterTerms,
  fixCountLabel,
  headerLine,
  relativeTime,
  sortTerms,
  termViews,
  typeChip,
  type TermSort,
} from '../../../src/views/vocabulary/termRules';

const term = (t: string, extra: Partial<VocabRow> = {}): VocabRow => ({ term: t, use_count: 0, last_used: 0, source: 'auto', meaning: null, ...extra });
const fix = (correct_form: string, transcript_form: string, active: boolean, use_count = 0): AliasRow => ({
  correct_form,
  transcript_form,
  active,
  use_count,
});

describe('term views', () => {
  const terms = [
    term('Kubernetes', { source: 'starred' }),
    term('Tolvane', { source: 'starred' }),
    term('Anya', { meaning: '  ' }),
    term('OKR', { meaning: 'objectives and key results' }),
    term('Zed', { source: 'manual' }),
    term('Priya'),
  ];
  const aliases = [
    fix('kubernetes', 'cooper netties', false, 9),
    fix('KUBERNETES', 'cube readies', true, 1),
    fix('Kubernetes', 'cuba nettie', true, 4),
    fix('priya', 'pre ya', false, 2),
    fix('nobody', 'no body', true, 1),
  ];
  const views = termViews(terms, aliases);
  const byTerm = (t: string) => views.find((v) => v.row.term === t)!;

  it('matches fixes to terms without case, active first then by use', () => {
    expect(byTerm('Kubernetes').fixes.map((f) => f.transcript_form)).toEqual(['cuba nettie', 'cube readies', 'cooper netties']);
    expect(byTerm('Kubernetes').activeFixes).toBe(2);
    expect(byTerm('Priya').fixes).toHaveLength(1);
    expect(byTerm('Zed').fixes).toEqual([]);
  });

  it.each([
    ['Kubernetes', 'correcting'],
    ['Tolvane', 'starred'],
    ['Anya', 'idle'],
    ['OKR', 'glossary'],
    ['Zed', 'idle'],
    ['Priya', 'idle'],
  ])('%s has the status %s (active fixes, then pin, then meaning)', (t, status) => {
    expect(byTerm(t).status).toBe(status);
  });

  it('words the fix toggle by active fixes, else pending ones', () => {
    expect(fixCountLabel(byTerm('Kubernetes'))).toBe('2 fixes');
    expect(fixCountLabel(byTerm('Priya'))).toBe('1 pending');
    expect(fixCountLabel(termViews([term('x')], [fix('x', 'ex', true)])[0])).toBe('1 fix');
  });

  it.each<[string, string, string, string[], { all: number; correcting: number; idle: number }]>([
    ['everything', '', 'all', ['Kubernetes', 'Tolvane', 'Anya', 'OKR', 'Zed', 'Priya'], { all: 6, correcting: 1, idle: 3 }],
    ['a mishearing finds its term', 'CUBA', 'all', ['Kubernetes'], { all: 1, correcting: 1, idle: 0 }],
    ['a pending mishearing too', 'pre y', 'all', ['Priya'], { all: 1, correcting: 0, idle: 1 }],
    ['the meaning is searched', 'key results', 'all', ['OKR'], { all: 1, correcting: 0, idle: 0 }],
    ['pinned and glossary terms show under all only', '', 'idle', ['Anya', 'Zed', 'Priya'], { all: 6, correcting: 1, idle: 3 }],
    ['correcting only', '', 'correcting', ['Kubernetes'], { all: 6, correcting: 1, idle: 3 }],
    ['nothing matches', 'qqq', 'all', [], { all: 0, correcting: 0, idle: 0 }],
  ])('filter: %s', (_name, search, status, shown, counts) => {
    const result = filterTerms(views, search, status as 'all');
    expect(result.shown.map((v) => v.row.term)).toEqual(shown);
    expect(result.counts).toEqual(counts);
  });

  it('gives the header line its counts and plurals', () => {
    expect(headerLine(views)).toBe('1 of 6 actively correcting · 2 learned fixes');
    expect(headerLine(termViews([term('x')], [fix('x', 'ex', true)]))).toBe('1 of 1 actively correcting · 1 learned fix');
    expect(headerLine([])).toBe('Words Tolvane learns to spell right in your dictation');
  });

  it.each([
    [null, ''],
    ['other', ''],
    ['proper_noun', 'Name'],
    ['code_identifier', 'Code'],
    ['made_up_kind', 'made up kind'],
  ])('type %s shows the chip "%s"', (type, chip) => {
    expect(typeChip(type)).toBe(chip);
  });
});

describe('sorts', () => {
  // Ties on purpose: every sort must keep the list order among equals.
  const terms = [
    term('beta', { use_count: 5, last_used: 300 }),
    term('Alpha', { use_count: 5, last_used: 100 }),
    term('gamma', { use_count: 9, last_used: 300 }),
    term('delta', { use_count: 5, last_used: 200 }),
    term('epsilon', { use_count: 1, last_used: 0 }),
  ];
  const aliases = [
    fix('beta', 'b1', true),
    fix('delta', 'd1', true),
    fix('delta', 'd2', false),
    fix('epsilon', 'e1', true),
    fix('epsilon', 'e2', false),
    fix('alpha', 'a1', false),
  ];
  const views = termViews(terms, aliases);

  it.each<[TermSort, string[]]>([
    ['az', ['Alpha', 'beta', 'delta', 'epsilon', 'gamma']],
    ['recent', ['beta', 'gamma', 'delta', 'Alpha', 'epsilon']],
    ['used', ['gamma', 'beta', 'delta', 'Alpha', 'epsilon']],
    ['fixes', ['delta', 'epsilon', 'beta', 'Alpha', 'gamma']],
  ])('%s', (sort, order) => {
    expect(sortTerms(views, sort).map((v) => v.row.term)).toEqual(order);
  });

  it('does not reorder its input', () => {
    sortTerms(views, 'az');
    expect(views.map((v) => v.row.term)).toEqual(['beta', 'Alpha', 'gamma', 'delta', 'epsilon']);
  });
});

describe('add rules', () => {
  const terms = [term('Kubernetes'), term('OKR')];
  it.each<[string, string, ReturnType<typeof addDecision>]>([
    ['blank', '   ', { kind: 'nothing' }],
    ['64 characters are accepted', 'a'.repeat(64), { kind: 'add', term: 'a'.repeat(64) }],
    ['65 characters are refused', 'a'.repeat(65), { kind: 'too-long' }],
    ['the length is of the trimmed text', `  ${'b'.repeat(64)}  `, { kind: 'add', term: 'b'.repeat(64) }],
    ['a duplicate by case names the existing term', ' kubernetes ', { kind: 'duplicate', existing: 'Kubernetes' }],
    ['a new word', 'Tolvane', { kind: 'add', term: 'Tolvane' }],
  ])('%s', (_name, typed, decision) => {
    expect(addDecision(typed, terms)).toEqual(decision);
  });
});

describe('editor changed rule', () => {
  const row = term('OKR', { meaning: ' objectives ', term_type: 'acronym', example_context: null });
  const start = editorStart(row);
  it.each<[string, Partial<typeof start>, boolean]>([
    ['as opened', {}, false],
    ['only spaces added around the meaning', { meaning: '  objectives   ' }, false],
    ['a new meaning', { meaning: 'goals' }, true],
    ['another type', { termType: 'brand' }, true],
    ['an example typed', { example: 'our Q3 OKR' }, true],
    ['an example of spaces only', { example: '   ' }, false],
  ])('%s', (_name, edit, changed) => {
    expect(editorChanged(row, { ...start, ...edit })).toBe(changed);
  });

  it('counts a missing type as other', () => {
    const plain = term('x');
    expect(editorStart(plain).termType).toBe('other');
    expect(editorChanged(plain, { ...editorStart(plain), termType: 'other' })).toBe(false);
    expect(editorChanged(plain, { ...editorStart(plain), termType: 'phrase' })).toBe(true);
  });
});

describe('relative time', () => {
  const now = new Date(2025, 5, 30, 12, 0).getTime();
  const ago = (ms: number) => now - ms;
  const MIN = 60_000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;
  it.each<[string, unknown, string]>([
    ['missing', null, ''],
    ['zero', 0, ''],
    ['44 s', ago(44_000), 'just now'],
    ['45 s', ago(45_000), '0m ago'],
    ['59 min', ago(59 * MIN + 59_000), '59m ago'],
    ['1 h', ago(HOUR), '1h ago'],
    ['23 h', ago(23 * HOUR + 59 * MIN), '23h ago'],
    ['one day', ago(DAY + 5 * HOUR), 'yesterday'],
    ['6 days', ago(6 * DAY), '6d ago'],
    ['7 days', ago(7 * DAY), '1w ago'],
    ['29 days', ago(29 * DAY), '4w ago'],
  ])('%s', (_name, lastUsed, text) => {
    expect(relativeTime(lastUsed, now)).toBe(text);
  });

  it('gives the date from 30 days on', () => {
    expect(relativeTime(new Date(2025, 4, 31, 12, 0).getTime(), now, 'en-US')).toBe('May 31');
  });
});
