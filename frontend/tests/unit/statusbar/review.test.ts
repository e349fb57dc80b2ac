import { describe, expect, it } from 'vitest';
import {
  batchItems,
  primaryLabel,
  readReviewSession,
  reviewRows,
  reviewView,
  tagDescription,
  toggleSelected,
  type DetectedChange,
  type ReviewCandidate,
} from '../../../src/statusbar/review';

const cand = (original: string, corrected: string, learnable = true, tag = 'stt_error'): ReviewCandidate => ({
  original,
  corrected,
  term_type: 'term',
  learnable,
  tag,
  context: null,
});
const change = (original: string, corrected: string, reason = 'style_preference'): DetectedChange => ({ original, corrected, reason });

describe('review rows', () => {
  it('2 candidates (one learnable) and 3 changes, one matching the learnable one, give 4 rows', () => {
    const candidates = [cand('kubernetis', 'Kubernetes'), cand('hte', 'the', false, 'case')];
    const changes = [change('Foo', 'Bar', 'added'), change(' KUBERNETIS ', 'kubernetes'), change('a', 'b', 'weird')];
    const rows = reviewRows(candidates, changes);
    expect(rows.map((r) => [r.candidate.corrected, r.index, r.candidate.tag])).toEqual([
      ['Bar', null, 'added'],
      ['Kubernetes', 0, 'stt_error'],
      ['b', null, 'weird'],
      ['the', 1, 'case'],
    ]);
    const view = reviewView(candidates, changes, [0], false, 0);
    expect([view.rows.length, view.selectedCount, view.unselected]).toEqual([4, 1, 3]);
    expect(view.shown.map((r) => r.index)).toEqual([0]);
    const all = reviewView(candidates, changes, [0], true, 0);
    expect(all.shown).toHaveLength(4);
    expect(all.shown.filter((r) => !(r.index !== null && r.candidate.learnable)).map((r) => tagDescription(r.candidate.tag))).toEqual([
      'new word',
      'swapped',
      'capitalization',
    ]);
  });

  it('one key seen twice pairs two different candidates of that key', () => {
    const candidates = [cand('teh', 'the'), cand('Teh', 'The')];
    const rows = reviewRows(candidates, [change('teh', 'the'), change('teh', 'the')]);
    expect(rows.map((r) => r.index)).toEqual([0, 1]);
  });

  it('a third sighting of the key finds no candidate left and stands alone', () => {
    const rows = reviewRows([cand('teh', 'the')], [change('teh', 'the'), change('teh', 'the')]);
    expect(rows.map((r) => r.index)).toEqual([0, null]);
  });
});

describe('selection and pages', () => {
  const eleven = Array.from({ length: 11 }, (_, i) => cand(`w${i}`, `W${i}`));
  const all = eleven.map((_, i) => i);

  it.each<[string, number[], boolean, number, { page: number; pageCount: number; rows: number; label: string; disabled: boolean }]>([
    ['11 selected on page 0', all, false, 0, { page: 0, pageCount: 3, rows: 5, label: 'Next', disabled: false }],
    ['11 selected on page 1', all, false, 1, { page: 1, pageCount: 3, rows: 5, label: 'Next', disabled: false }],
    ['11 selected on the last page', all, false, 2, { page: 2, pageCount: 3, rows: 1, label: 'Learn 11', disabled: false }],
    ['a page past the end is clamped to the last', all, false, 9, { page: 2, pageCount: 3, rows: 1, label: 'Learn 11', disabled: false }],
    ['nothing selected: one empty page and a disabled Learn', [], false, 0, { page: 0, pageCount: 1, rows: 0, label: 'Learn', disabled: true }],
    ['view all shows the unselected too', [3], true, 0, { page: 0, pageCount: 3, rows: 5, label: 'Next', disabled: false }],
    ['one selected', [4], false, 0, { page: 0, pageCount: 1, rows: 1, label: 'Learn 1', disabled: false }],
  ])('%s', (_name, selected, viewAll, page, expected) => {
    const view = reviewView(eleven, [], selected, viewAll, page);
    const primary = primaryLabel(view);
    expect({ page: view.page, pageCount: view.pageCount, rows: view.pageRows.length, label: primary.label, disabled: primary.disabled }).toEqual(
      expected,
    );
  });

  it('toggling adds and removes an index, kept in order', () => {
    expect(toggleSelected([0, 4], 2)).toEqual([0, 2, 4]);
    expect(toggleSelected([0, 2, 4], 2)).toEqual([0, 4]);
  });

  it('Learn sends the selected candidates in candidate order with their context and tag', () => {
    const candidates = [cand('a', 'A'), { ...cand('b', 'B', true, 'case'), context: 'say B' }, cand('c', 'C')];
    expect(batchItems(candidates, [2, 1])).toEqual([
      { original: 'b', corrected: 'B', context: 'say B', tag: 'case' },
      { original: 'c', corrected: 'C', context: null, tag: 'stt_error' },
    ]);
  });
});

describe('tagDescription', () => {
  it.each([
    ['added', 'new word'],
    ['case', 'capitalization'],
    ['stt_error', 'speech recognition'],
    ['meaning_context', 'add context'],
    ['polish_error', 'writing correction'],
    ['format_preference', 'formatting'],
    ['style_preference', 'rephrasing'],
    ['structural_rewrite', 'larger rewrite'],
    ['', 'swapped'],
    ['constructor', 'swapped'],
  ])('%j → %s', (tag, text) => {
    expect(tagDescription(tag)).toBe(text);
  });
});

describe('reading a session', () => {
  it('reads missing lists as empty and odd fields as blank', () => {
    expect(readReviewSession({ id: 7, recording_id: 42, review_candidates: 'nope' })).toEqual({
      id: '7',
      recordingId: null,
      candidates: [],
      changes: [],
    });
    expect(readReviewSession(null)).toBeNull();
    const read = readReviewSession({ id: 's', review_candidates: [null, { original: 'x', learnable: 'yes' }], detected_changes: [{}] });
    expect(read?.candidates).toEqual([{ original: 'x', corrected: '', term_type: '', learnable: false, tag: '', context: null }]);
    expect(read?.changes).toEqual([{ original: '', corrected: '', reason: '' }]);
  });
});
