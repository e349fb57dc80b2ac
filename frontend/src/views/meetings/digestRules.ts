// The digest view's pure rules: which meetings can go into a digest, the date ranges that pick
// them, the references sent to the core, and the texts of the report and the saved digests.
import { relativeAgo } from '../meetingText';
import { meetingTime } from './libraryRules';
import type { DigestHistoryEntry, DigestMeetingRef, DigestResult, MeetingListEntry, OverviewMap } from './meetingTypes';

export const DAY_MS = 86_400_000;

export interface DigestCandidate {
  id: string;
  title: string;
  date: string;
  // Epoch milliseconds, 0 when the meeting's date cannot be read.
  time: number;
  analysed: boolean;
}

export function digestDate(time: number, locale?: string): string {
  if (time === 0) return '';
  try {
    return new Date(time).toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' });
  } catch {
    return '';
  }
}

// Ended meetings that are not hidden, newest first.
export function digestCandidates(list: MeetingListEntry[], overviews: OverviewMap, locale?: string): DigestCandidate[] {
  const out: DigestCandidate[] = [];
  for (const m of list) {
    const o = overviews[m.id];
    if (m.status !== 'ended' || o?.hidden) continue;
    const t = meetingTime(m);
    const time = Number.isNaN(t) ? 0 : t;
    out.push({
      id: m.id,
      title: o?.title.trim() || m.title || 'Untitled meeting',
      date: digestDate(time, locale),
      time,
      analysed: o?.has_intelligence === true,
    });
  }
  return out.sort((a, b) => b.time - a.time);
}

export function selectedCandidates(candidates: DigestCandidate[], selection: ReadonlySet<string>): DigestCandidate[] {
  return candidates.filter((c) => selection.has(c.id));
}

// Oldest first, as the report reads them.
export function digestRefs(selected: DigestCandidate[]): DigestMeetingRef[] {
  return [...selected].sort((a, b) => a.time - b.time).map((c) => ({ id: c.id, title: c.title, date: c.date }));
}

export function notAnalysedCount(selected: DigestCandidate[]): number {
  return selected.filter((c) => !c.analysed).length;
}

// --- ranges --------------------------------------------------------------------------------------

export type PresetRange = 'week' | 'month30' | 'thisMonth' | 'all';

export const PRESET_RANGES: { id: PresetRange; label: string }[] = [
  { id: 'week', label: 'Last 7d' },
  { id: 'month30', label: '30d' },
  { id: 'thisMonth', label: 'This month' },
  { id: 'all', label: 'All' },
];

export function inRange(candidates: DigestCandidate[], start: number, end: number): Set<string> {
  return new Set(candidates.filter((c) => c.time >= start && c.time <= end).map((c) => c.id));
}

export function presetSelection(candidates: DigestCandidate[], range: PresetRange, now: number): Set<string> {
  if (range === 'all') return new Set(candidates.map((c) => c.id));
  let start: number;
  if (range === 'week') start = now - 7 * DAY_MS;
  else if (range === 'month30') start = now - 30 * DAY_MS;
  else {
    const d = new Date(now);
    start = new Date(d.getFullYear(), d.getMonth(), 1).getTime();
  }
  return inRange(candidates, start, now);
}

// A date field's "YYYY-MM-DD" as local midnight of that day, or null when it is no such date.
// Local days, like the preset ranges: read as UTC, a meeting near midnight would land on the
// wrong side of the range for anyone away from UTC.
export function localDayStart(text: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  const d = new Date(year, month, day);
  if (d.getFullYear() !== year || d.getMonth() !== month || d.getDate() !== day) return null;
  return d.getTime();
}

function localDayEnd(text: string): number | null {
  const start = localDayStart(text);
  if (start === null) return null;
  const d = new Date(start);
  // The next local midnight, so a day of 23 or 25 hours ends where it really ends.
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime() - 1;
}

export function customSelection(candidates: DigestCandidate[], from: string, to: string, now: number): Set<string> {
  const start = localDayStart(from) ?? 0;
  const end = localDayEnd(to) ?? now;
  return inRange(candidates, start, end);
}

// --- texts ---------------------------------------------------------------------------------------

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export const NO_REFS_TEXT = 'Select at least one meeting (or a date range with meetings) to build a digest.';
export const PICK_WORKSPACE_TEXT = 'Pick a workspace first, then export.';

export function missingPromptText(total: number, missing: number): string {
  return `${missing} of ${total} selected meeting${total === 1 ? '' : 's'} ${missing === 1 ? "isn't" : "aren't"} analyzed yet.`;
}

export function generateLabel(refCount: number): string {
  return `Generate digest (${refCount})`;
}

export function synthesizingText(n: number): string {
  return `Synthesizing ${plural(n, 'meeting')}…`;
}

export function selectionLabel(selected: number, total: number): string {
  return `${selected} of ${total} selected`;
}

// The report from its first "## " section on: the title line above it is shown apart.
export function digestDocument(markdown: string): string {
  const lines = markdown.split('\n');
  for (let i = 1; i < lines.length; i++) {
    if (lines[i].startsWith('## ')) return lines.slice(i).join('\n');
  }
  return markdown;
}

export function digestMetaLine(d: DigestResult): string {
  let line = d.date_range ? `${d.date_range} · ` : '';
  line += plural(d.meeting_count, 'meeting');
  if (d.skipped_count > 0) line += ` · ${d.skipped_count} skipped`;
  if (d.model) line += ` · ${d.model}`;
  return line;
}

export function historyLine(entry: DigestHistoryEntry, now: number = Date.now()): string {
  let line = entry.date_range ? `${entry.date_range} · ` : '';
  line += plural(entry.meeting_count, 'meeting');
  const ago = relativeAgo(entry.created_at, now);
  if (ago) line += ` · ${ago}`;
  return line;
}

// --- the core's answers --------------------------------------------------------------------------

type Fields = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const records = (v: unknown): Fields[] => (Array.isArray(v) ? v.filter((e): e is Fields => e !== null && typeof e === 'object') : []);

// A digest, or null for an answer that holds none.
export function readDigest(raw: unknown): DigestResult | null {
  if (raw === null || typeof raw !== 'object') return null;
  const d = raw as Fields;
  if (typeof d.id !== 'string' || d.id === '') return null;
  return {
    id: d.id,
    title: str(d.title),
    date_range: str(d.date_range),
    meeting_count: num(d.meeting_count),
    skipped_count: Array.isArray(d.skipped) ? d.skipped.length : 0,
    model: str(d.model),
    markdown: str(d.markdown),
    executive_summary: str(d.executive_summary),
    action_items: records(d.action_items).map((a) => ({ title: str(a.title), owner: str(a.owner) || null })),
    decisions: records(d.decisions).map((x) => ({ text: str(x.text) })),
    per_meeting: records(d.per_meeting).map((p) => ({ id: str(p.id), title: str(p.title), date: str(p.date) })),
  };
}

export function readHistory(raw: unknown): DigestHistoryEntry[] {
  return records(raw)
    .filter((e) => typeof e.id === 'string' && e.id !== '')
    .map((e) => ({
      id: e.id as string,
      title: str(e.title),
      date_range: str(e.date_range),
      meeting_count: num(e.meeting_count),
      created_at: num(e.created_at),
    }));
}

export function larkPayload(d: DigestResult) {
  return {
    title: d.title,
    summary: d.markdown,
    action_items: d.action_items.map((a) => ({ title: a.title, assignee: a.owner })),
    decisions: d.decisions.map((x) => x.text).filter((t) => t !== ''),
  };
}

export const DIGEST_CHAT_HINT =
  'Ask across these meetings — compare decisions, find an owner, track a topic over time. Answers cite the source meeting.';
