// The History page's pure rules: which rows pass the filters, how they group by day, how a long
// text collapses, and the Markdown an export writes. Kept apart from the components so each rule
// can be checked on its own and reused by the export.
import { durationLabel, modelLabel, sourceLabel, transcriptText } from '../displayRules';
import type { Recording } from '../historyCache';

export const PAGE_SIZE = 50;
export const COLLAPSED_WORDS = 60;
export const UNDO_MS = 5_000;
export const DAY_MS = 86_400_000;

export type HistoryRange = 'all' | 'today' | '7d' | '30d';

// Any optional field of a row may be absent or null; the page reads it through these helpers.
export type HistoryRow = Recording & { final_text?: string | null };

export interface HistoryFilters {
  search: string;
  source: string;
  range: HistoryRange;
}

export const NO_FILTERS: HistoryFilters = { search: '', source: 'all', range: 'all' };

export const RANGE_OPTIONS: { value: HistoryRange; label: string }[] = [
  { value: 'all', label: 'All time' },
  { value: 'today', label: 'Today' },
  { value: '7d', label: 'Last 7 days' },
  { value: '30d', label: 'Last 30 days' },
];

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function plural(count: number, word: string, suffix = 's'): string {
  return `${count} ${word}${count === 1 ? '' : suffix}`;
}

export function localMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function rowSource(row: HistoryRow): string {
  return sourceLabel(typeof row.target_app === 'string' ? row.target_app : null);
}

export function sourceOptions(rows: readonly HistoryRow[]): { value: string; label: string }[] {
  const labels = [...new Set(rows.map(rowSource))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return [{ value: 'all', label: 'All sources' }, ...labels.map((label) => ({ value: label, label }))];
}

export function filtersActive(filters: HistoryFilters): boolean {
  return filters.search.trim() !== '' || filters.source !== 'all' || filters.range !== 'all';
}

function rangeStart(range: HistoryRange, now: number): number {
  if (range === 'today') return localMidnight(now);
  if (range === '7d') return now - 7 * DAY_MS;
  if (range === '30d') return now - 30 * DAY_MS;
  return Number.NEGATIVE_INFINITY;
}

export function filterRows(rows: readonly HistoryRow[], filters: HistoryFilters, now: number): HistoryRow[] {
  const start = rangeStart(filters.range, now);
  const query = filters.search.trim().toLowerCase();
  return rows.filter((row) => {
    if (row.timestamp_ms < start) return false;
    if (filters.source !== 'all' && rowSource(row) !== filters.source) return false;
    if (query === '') return true;
    const haystack = `${text(row.polished)} ${text(row.transcript)} ${text(row.final_text)}`.toLowerCase();
    return haystack.includes(query);
  });
}

export interface DayGroup {
  label: string;
  rows: HistoryRow[];
}

export function dayLabel(timestamp: number, now: number): string {
  const midnight = localMidnight(now);
  if (timestamp >= midnight) return 'Today';
  if (timestamp >= midnight - DAY_MS) return 'Yesterday';
  return new Date(timestamp).toLocaleDateString('en-US', { weekday: 'long', month: 'long', day: 'numeric' });
}

export function dayGroups(rows: readonly HistoryRow[], now: number): DayGroup[] {
  const groups = new Map<string, HistoryRow[]>();
  for (const row of rows) {
    const label = dayLabel(row.timestamp_ms, now);
    const group = groups.get(label);
    if (group) group.push(row);
    else groups.set(label, [row]);
  }
  return [...groups].map(([label, grouped]) => ({ label, rows: grouped }));
}

export function timeLabel(timestamp: number): string {
  return new Date(timestamp).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function polishedText(row: HistoryRow): string {
  return text(row.polished).trim();
}

export function wordsOf(row: HistoryRow): number {
  if (typeof row.word_count === 'number') return row.word_count;
  return polishedText(row).match(/\S+/g)?.length ?? 0;
}

// The first `limit` words with their separators, or null when the text is no longer than that.
export function collapsedText(body: string, words: number, limit = COLLAPSED_WORDS): string | null {
  if (words <= limit) return null;
  const pattern = /\S+/g;
  let end = -1;
  for (let i = 0; i < limit; i++) {
    const match = pattern.exec(body);
    if (!match) return null;
    end = match.index + match[0].length;
  }
  if (end < 0 || end >= body.trimEnd().length) return null;
  return body.slice(0, end).trimEnd();
}

// The pre-polish transcript worth offering: present and not the same as what was typed.
export function originalWorthShowing(row: HistoryRow): string {
  const original = transcriptText(row);
  return original !== '' && original !== polishedText(row) ? original : '';
}

export function copyPolishedText(row: HistoryRow): string {
  if (typeof row.polished === 'string') return row.polished;
  return text(row.transcript);
}

export function copyOriginalText(row: HistoryRow): string {
  const original = transcriptText(row);
  return original !== '' ? original : text(row.transcript);
}

export function metaItems(row: HistoryRow): string[] {
  return [
    rowSource(row),
    modelLabel(typeof row.model_used === 'string' ? row.model_used : null),
    timeLabel(row.timestamp_ms),
    `${wordsOf(row)} words`,
    durationLabel(typeof row.recording_seconds === 'number' ? row.recording_seconds : null),
  ].filter((item) => item !== '');
}

const two = (n: number) => String(n).padStart(2, '0');

export function exportFileName(now: number): string {
  const d = new Date(now);
  return `tolvane-history-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}.md`;
}

export function exportMarkdown(rows: readonly HistoryRow[], now: number): string {
  const lines = ['# Tolvane history', '', `${plural(rows.length, 'transcript')} · exported ${new Date(now).toLocaleString()}`, ''];
  for (const group of dayGroups(rows, now)) {
    lines.push(`## ${group.label}`, '');
    for (const row of group.rows) {
      lines.push(`**${timeLabel(row.timestamp_ms)}** — ${metaItems(row).join(' · ')}`);
      const body = (text(row.polished) || text(row.transcript) || '—').trim();
      lines.push('', body, '');
      const original = originalWorthShowing(row);
      if (original !== '') lines.push(`> original: ${original}`, '');
    }
  }
  return lines.join('\n');
}

// The cache's newest rows laid over what the page shows, keeping at least a page.
export function mergeShown(shown: readonly HistoryRow[], fromCache: readonly HistoryRow[]): HistoryRow[] {
  const byId = new Map<string, HistoryRow>();
  for (const row of shown) byId.set(row.id, row);
  for (const row of fromCache) byId.set(row.id, row);
  return [...byId.values()]
    .sort((a, b) => b.timestamp_ms - a.timestamp_ms)
    .slice(0, Math.max(PAGE_SIZE, shown.length));
}

export function restoreRows(rows: readonly HistoryRow[], back: readonly HistoryRow[]): HistoryRow[] {
  const ids = new Set(back.map((r) => r.id));
  return [...rows.filter((r) => !ids.has(r.id)), ...back].sort((a, b) => b.timestamp_ms - a.timestamp_ms);
}

export function restoreRow(rows: readonly HistoryRow[], row: HistoryRow): HistoryRow[] {
  return restoreRows(rows, [row]);
}
