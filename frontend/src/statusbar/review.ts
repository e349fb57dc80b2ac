// The edit-review card's rows and pages, built afresh at every draw from the session the core
// sent: detected changes pair with candidates by their trimmed, lower-cased texts; unpaired
// candidates follow. Pure functions only.

export interface ReviewCandidate {
  original: string;
  corrected: string;
  term_type: string;
  learnable: boolean;
  tag: string;
  context: string | null;
}

export interface DetectedChange {
  original: string;
  corrected: string;
  reason: string;
}

export interface ReviewRow {
  candidate: ReviewCandidate;
  index: number | null;
}

export const REVIEW_PAGE_SIZE = 5;

const TAG_DESCRIPTIONS: Record<string, string> = {
  added: 'new word',
  case: 'capitalization',
  stt_error: 'speech recognition',
  meaning_context: 'add context',
  polish_error: 'writing correction',
  format_preference: 'formatting',
  style_preference: 'rephrasing',
  structural_rewrite: 'larger rewrite',
};

export const tagDescription = (tag: string): string =>
  Object.prototype.hasOwnProperty.call(TAG_DESCRIPTIONS, tag) ? TAG_DESCRIPTIONS[tag] : 'swapped';

const pairKey = (original: string, corrected: string) =>
  `${original.trim().toLocaleLowerCase()}\u0000${corrected.trim().toLocaleLowerCase()}`;

export function reviewRows(candidates: ReviewCandidate[], changes: DetectedChange[]): ReviewRow[] {
  const paired = new Set<number>();
  const rows: ReviewRow[] = [];
  for (const change of changes) {
    const key = pairKey(change.original, change.corrected);
    const index = candidates.findIndex((c, i) => !paired.has(i) && pairKey(c.original, c.corrected) === key);
    if (index >= 0) {
      paired.add(index);
      rows.push({ candidate: candidates[index], index });
    } else {
      rows.push({
        candidate: {
          original: change.original,
          corrected: change.corrected,
          term_type: 'other',
          learnable: false,
          tag: change.reason,
          context: null,
        },
        index: null,
      });
    }
  }
  candidates.forEach((candidate, index) => {
    if (!paired.has(index)) rows.push({ candidate, index });
  });
  return rows;
}

export interface ReviewView {
  rows: ReviewRow[];
  shown: ReviewRow[];
  pageRows: ReviewRow[];
  page: number;
  pageCount: number;
  unselected: number;
  selectedCount: number;
}

export function reviewView(
  candidates: ReviewCandidate[],
  changes: DetectedChange[],
  selected: readonly number[],
  viewAll: boolean,
  page: number,
): ReviewView {
  const rows = reviewRows(candidates, changes);
  const chosen = new Set(selected);
  const learnable = rows
    .filter((r) => r.index !== null && r.candidate.learnable)
    .sort((a, b) => (a.index ?? 0) - (b.index ?? 0));
  const shown = viewAll ? rows : learnable.filter((r) => chosen.has(r.index as number));
  const pageCount = Math.max(1, Math.ceil(shown.length / REVIEW_PAGE_SIZE));
  const current = Math.min(Math.max(0, page), pageCount - 1);
  return {
    rows,
    shown,
    pageRows: shown.slice(current * REVIEW_PAGE_SIZE, (current + 1) * REVIEW_PAGE_SIZE),
    page: current,
    pageCount,
    unselected: Math.max(0, rows.length - chosen.size),
    selectedCount: chosen.size,
  };
}

// The footer's primary button: Next before the last page, Learn on it.
export function primaryLabel(view: ReviewView): { label: string; action: 'next' | 'learn'; disabled: boolean } {
  if (view.page < view.pageCount - 1) return { label: 'Next', action: 'next', disabled: false };
  if (view.selectedCount === 0) return { label: 'Learn', action: 'learn', disabled: true };
  return { label: `Learn ${view.selectedCount}`, action: 'learn', disabled: false };
}

export function toggleSelected(selected: readonly number[], index: number): number[] {
  return selected.includes(index) ? selected.filter((i) => i !== index) : [...selected, index].sort((a, b) => a - b);
}

// What Learn sends: the selected candidates in candidate order.
export function batchItems(candidates: ReviewCandidate[], selected: readonly number[]) {
  const chosen = new Set(selected);
  return candidates
    .map((c, i) => ({ c, i }))
    .filter(({ i }) => chosen.has(i))
    .map(({ c }) => ({ original: c.original, corrected: c.corrected, context: c.context ?? null, tag: c.tag }));
}

type Payload = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const list = (v: unknown): Payload[] =>
  Array.isArray(v) ? v.filter((x): x is Payload => x !== null && typeof x === 'object') : [];

export interface ReviewSession {
  id: string;
  recordingId: string | null;
  candidates: ReviewCandidate[];
  changes: DetectedChange[];
}

// The core's session record, read defensively: missing lists are empty, odd fields blank.
export function readReviewSession(value: unknown): ReviewSession | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Payload;
  return {
    id: typeof v.id === 'number' ? String(v.id) : str(v.id),
    recordingId: str(v.recording_id) || null,
    candidates: list(v.review_candidates).map((c) => ({
      original: str(c.original),
      corrected: str(c.corrected),
      term_type: str(c.term_type),
      learnable: c.learnable === true,
      tag: str(c.tag),
      context: typeof c.context === 'string' ? c.context : null,
    })),
    changes: list(v.detected_changes).map((c) => ({
      original: str(c.original),
      corrected: str(c.corrected),
      reason: str(c.reason),
    })),
  };
}
