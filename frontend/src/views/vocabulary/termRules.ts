// The Vocabulary page's pure rules: each term with its learned fixes and status, the search and
// status filter, the four sorts, the add checks and the editor's "changed" test. The fixes are
// indexed once by lower-cased term, so building the views stays linear in terms plus fixes.
import type { AliasRow, VocabRow } from '../vocabularyCache';

export const MAX_TERM_LENGTH = 64;
export const ADD_FIELD_LIMIT = 74;
export const FLASH_MS = 1_600;

export type TermStatus = 'correcting' | 'starred' | 'glossary' | 'idle';
export type StatusFilter = 'all' | 'correcting' | 'idle';
export type TermSort = 'fixes' | 'used' | 'recent' | 'az';

export interface TermView {
  row: VocabRow;
  fixes: AliasRow[];
  activeFixes: number;
  status: TermStatus;
}

export const STATUS_LOOK: Record<TermStatus, { label: string; explanation: string }> = {
  correcting: { label: 'Correcting', explanation: 'Auto-fixes STT mishearings in your dictation' },
  starred: { label: 'Pinned hint', explanation: 'Kept prominent for local speech and polish hints' },
  glossary: { label: 'Glossary hint', explanation: 'Given to the polish model as a soft hint' },
  idle: { label: 'Idle', explanation: 'Known, but not correcting or biasing yet — correct it once in use to teach a fix' },
};

export const TERM_TYPES: { key: string; label: string }[] = [
  { key: 'proper_noun', label: 'Name' },
  { key: 'brand', label: 'Brand' },
  { key: 'acronym', label: 'Acronym' },
  { key: 'code_identifier', label: 'Code' },
  { key: 'phrase', label: 'Phrase' },
  { key: 'other', label: 'Other' },
];

export const SORT_OPTIONS: { value: TermSort; label: string }[] = [
  { value: 'fixes', label: 'Most fixes' },
  { value: 'used', label: 'Most used' },
  { value: 'recent', label: 'Recently used' },
  { value: 'az', label: 'A–Z' },
];

const str = (value: unknown): string => (typeof value === 'string' ? value : '');
const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function isPinned(row: VocabRow): boolean {
  return row.source === 'starred';
}

// The chip a card shows for a type: none for a missing type or "other".
export function typeChip(termType: unknown): string {
  const key = str(termType);
  if (key === '' || key === 'other') return '';
  return TERM_TYPES.find((t) => t.key === key)?.label ?? key.replace(/_/g, ' ');
}

export function statusOf(row: VocabRow, activeFixes: number): TermStatus {
  if (activeFixes > 0) return 'correcting';
  if (isPinned(row)) return 'starred';
  if (str(row.meaning).trim() !== '') return 'glossary';
  return 'idle';
}

const byFixOrder = (a: AliasRow, b: AliasRow) => Number(!!b.active) - Number(!!a.active) || num(b.use_count) - num(a.use_count);

export function indexFixes(aliases: readonly AliasRow[]): Map<string, AliasRow[]> {
  const index = new Map<string, AliasRow[]>();
  for (const alias of aliases) {
    const key = str(alias.correct_form).toLowerCase();
    const list = index.get(key);
    if (list) list.push(alias);
    else index.set(key, [alias]);
  }
  for (const list of index.values()) list.sort(byFixOrder);
  return index;
}

export function termViews(terms: readonly VocabRow[], aliases: readonly AliasRow[]): TermView[] {
  const index = indexFixes(aliases);
  return terms.map((row) => {
    const fixes = index.get(str(row.term).toLowerCase()) ?? [];
    let activeFixes = 0;
    for (const fix of fixes) if (fix.active) activeFixes += 1;
    return { row, fixes, activeFixes, status: statusOf(row, activeFixes) };
  });
}

export function matchesQuery(view: TermView, query: string): boolean {
  if (query === '') return true;
  if (str(view.row.term).toLowerCase().includes(query)) return true;
  if (str(view.row.meaning).toLowerCase().includes(query)) return true;
  return view.fixes.some((fix) => str(fix.transcript_form).toLowerCase().includes(query));
}

export interface FilteredTerms {
  matching: TermView[];
  shown: TermView[];
  counts: { all: number; correcting: number; idle: number };
}

export function filterTerms(views: readonly TermView[], search: string, status: StatusFilter): FilteredTerms {
  const query = search.trim().toLowerCase();
  const matching = views.filter((v) => matchesQuery(v, query));
  let correcting = 0;
  let idle = 0;
  for (const v of matching) {
    if (v.status === 'correcting') correcting += 1;
    else if (v.status === 'idle') idle += 1;
  }
  const shown = status === 'all' ? matching : matching.filter((v) => v.status === status);
  return { matching, shown, counts: { all: matching.length, correcting, idle } };
}

const collator = new Intl.Collator();

const COMPARE: Record<TermSort, (a: TermView, b: TermView) => number> = {
  az: (a, b) => collator.compare(str(a.row.term), str(b.row.term)),
  recent: (a, b) => num(b.row.last_used) - num(a.row.last_used),
  used: (a, b) => num(b.row.use_count) - num(a.row.use_count) || b.activeFixes - a.activeFixes,
  fixes: (a, b) => b.activeFixes - a.activeFixes || b.fixes.length - a.fixes.length || num(b.row.use_count) - num(a.row.use_count),
};

// Stable: ties keep the list order.
export function sortTerms(views: readonly TermView[], sort: TermSort): TermView[] {
  return [...views].sort(COMPARE[sort]);
}

export type AddDecision =
  | { kind: 'nothing' }
  | { kind: 'too-long' }
  | { kind: 'duplicate'; existing: string }
  | { kind: 'add'; term: string };

export function addDecision(typed: string, terms: readonly VocabRow[]): AddDecision {
  const term = typed.trim();
  if (term === '') return { kind: 'nothing' };
  if (term.length > MAX_TERM_LENGTH) return { kind: 'too-long' };
  const lower = term.toLowerCase();
  const existing = terms.find((row) => str(row.term).toLowerCase() === lower);
  if (existing) return { kind: 'duplicate', existing: existing.term };
  return { kind: 'add', term };
}

export interface EditorFields {
  meaning: string;
  termType: string;
  example: string;
}

export function editorStart(row: VocabRow): EditorFields {
  return { meaning: str(row.meaning), termType: str(row.term_type) || 'other', example: str(row.example_context) };
}

export function editorChanged(row: VocabRow, fields: EditorFields): boolean {
  return (
    fields.meaning.trim() !== str(row.meaning).trim() ||
    fields.termType !== (str(row.term_type) || 'other') ||
    fields.example.trim() !== str(row.example_context).trim()
  );
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relativeTime(lastUsed: unknown, now: number, locale?: string): string {
  const at = num(lastUsed);
  if (!(at > 0)) return '';
  const age = now - at;
  if (age < 45_000) return 'just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  const days = Math.floor(age / DAY);
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days}d ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  return new Date(at).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

export function fixCountLabel(view: TermView): string {
  if (view.activeFixes > 0) return `${view.activeFixes} fix${view.activeFixes === 1 ? '' : 'es'}`;
  return `${view.fixes.length} pending`;
}

export function headerLine(views: readonly TermView[]): string {
  if (views.length === 0) return 'Words Tolvane learns to spell right in your dictation';
  let correcting = 0;
  let fixes = 0;
  for (const v of views) {
    if (v.status === 'correcting') correcting += 1;
    fixes += v.activeFixes;
  }
  return `${correcting} of ${views.length} actively correcting · ${fixes} learned fix${fixes === 1 ? '' : 'es'}`;
}
