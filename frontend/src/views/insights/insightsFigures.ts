// The insights figures, from the history and vocabulary held in memory: usage over a range,
// streaks and the 16-week heat map (calendar figures on the user's local days), and the
// vocabulary's size and use. Everything here is recomputed on each update, so it stays linear.
import type { Recording } from '../historyCache';
import type { AliasRow, VocabRow } from '../vocabularyCache';

export const INSIGHTS_HISTORY_ROWS = 2_000;
export const DAY_MS = 86_400_000;
export const TYPING_WPM = 40;
export const SPEAKING_WPM = 120;
export const HEAT_WEEKS = 16;
export const HEAT_CELLS = HEAT_WEEKS * 7;
export const TOP_APPS = 5;
export const TOP_LEARNING = 6;

export type InsightsRange = '30d' | '90d' | 'all';
export type InsightsTab = 'activity' | 'learning';

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const wordsOf = (r: Recording) => num(r.word_count);

// Consecutive local days get consecutive numbers, whatever daylight saving does to their length.
export function dayNumber(ms: number): number {
  const d = new Date(ms);
  return Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / DAY_MS);
}

const two = (n: number) => String(n).padStart(2, '0');

export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function rangeStart(range: InsightsRange, now: number): number {
  if (range === 'all') return 0;
  return now - (range === '30d' ? 30 : 90) * DAY_MS;
}

export interface AppUsage {
  key: string;
  words: number;
  sessions: number;
  share: number;
}

export interface ActivityFigures {
  visible: number;
  words: number;
  pace: number;
  minutesReclaimed: number;
  apps: AppUsage[];
  appTotal: number;
}

export function activityFigures(records: readonly Recording[], range: InsightsRange, now: number): ActivityFigures {
  const start = rangeStart(range, now);
  let visible = 0;
  let words = 0;
  let paceWords = 0;
  let paceSeconds = 0;
  const byApp = new Map<string, { words: number; sessions: number }>();
  for (const r of records) {
    if (!(r.timestamp_ms >= start)) continue;
    visible += 1;
    const w = wordsOf(r);
    words += w;
    const seconds = num(r.recording_seconds);
    if (seconds > 0) {
      paceWords += w;
      paceSeconds += seconds;
    }
    const app = typeof r.target_app === 'string' ? r.target_app.trim() : '';
    if (app !== '') {
      const entry = byApp.get(app) ?? { words: 0, sessions: 0 };
      entry.words += w;
      entry.sessions += 1;
      byApp.set(app, entry);
    }
  }
  let appTotal = 0;
  for (const entry of byApp.values()) appTotal += entry.words;
  const apps = [...byApp]
    .map(([key, e]) => ({ key, words: e.words, sessions: e.sessions, share: appTotal === 0 ? 0 : Math.round((e.words / appTotal) * 100) }))
    .sort((a, b) => b.words - a.words)
    .slice(0, TOP_APPS);
  return {
    visible,
    words,
    pace: paceSeconds > 0 ? Math.round((paceWords / paceSeconds) * 60) : 0,
    minutesReclaimed: Math.max(0, words / TYPING_WPM - words / SPEAKING_WPM),
    apps,
    appTotal,
  };
}

export function currentStreak(records: readonly Recording[], now: number): number {
  const days = new Set<number>();
  for (const r of records) days.add(dayNumber(r.timestamp_ms));
  const today = dayNumber(now);
  let day = days.has(today) ? today : days.has(today - 1) ? today - 1 : null;
  if (day === null) return 0;
  let streak = 0;
  while (days.has(day)) {
    streak += 1;
    day -= 1;
  }
  return streak;
}

export interface HeatCell {
  midnight: number;
  key: string;
  words: number;
  future: boolean;
  level: 0 | 1 | 2 | 3 | 4;
}

// The first and last days of the map: the Saturday closing this week, and the Sunday 111 days
// before it.
export function heatBounds(now: number): { first: Date; last: Date; today: number } {
  const d = new Date(now);
  const today = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const toSaturday = 6 - today.getDay();
  const last = new Date(today.getFullYear(), today.getMonth(), today.getDate() + toSaturday);
  const first = new Date(last.getFullYear(), last.getMonth(), last.getDate() - (HEAT_CELLS - 1));
  return { first, last, today: today.getTime() };
}

export function heatLevel(words: number, largest: number): 0 | 1 | 2 | 3 | 4 {
  if (words <= 0) return 0;
  const ratio = words / Math.max(1, largest);
  if (ratio < 0.25) return 1;
  if (ratio < 0.5) return 2;
  if (ratio < 0.75) return 3;
  return 4;
}

export function heatMap(records: readonly Recording[], now: number): HeatCell[] {
  const { first, today } = heatBounds(now);
  const perDay = new Map<string, number>();
  for (const r of records) {
    const key = dayKey(r.timestamp_ms);
    perDay.set(key, (perDay.get(key) ?? 0) + wordsOf(r));
  }
  const cells: HeatCell[] = [];
  let largest = 1;
  for (let i = 0; i < HEAT_CELLS; i += 1) {
    const day = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
    const midnight = day.getTime();
    const key = dayKey(midnight);
    const future = midnight > today;
    const words = future ? 0 : (perDay.get(key) ?? 0);
    if (words > largest) largest = words;
    cells.push({ midnight, key, words, future, level: 0 });
  }
  for (const cell of cells) if (!cell.future) cell.level = heatLevel(cell.words, largest);
  return cells;
}

export function longestStreak(records: readonly Recording[], now: number): number {
  const from = heatBounds(now).first.getTime();
  const days = new Set<number>();
  for (const r of records) if (r.timestamp_ms >= from) days.add(dayNumber(r.timestamp_ms));
  const sorted = [...days].sort((a, b) => a - b);
  let best = 0;
  let run = 0;
  for (let i = 0; i < sorted.length; i += 1) {
    run = i > 0 && sorted[i] === sorted[i - 1] + 1 ? run + 1 : 1;
    if (run > best) best = run;
  }
  return best;
}

export interface LearningFigures {
  terms: number;
  manual: number;
  learned: number;
  activeRules: number;
  fixesApplied: number;
  recentTerms: VocabRow[];
  topRules: AliasRow[];
}

export function learningFigures(terms: readonly VocabRow[], aliases: readonly AliasRow[]): LearningFigures {
  const active = aliases.filter((a) => a.active === true);
  return {
    terms: terms.length,
    manual: terms.filter((t) => t.source === 'manual').length,
    learned: terms.filter((t) => t.source === 'auto').length,
    activeRules: active.length,
    fixesApplied: active.reduce((sum, a) => sum + num(a.use_count), 0),
    recentTerms: [...terms].sort((a, b) => num(b.last_used) - num(a.last_used)).slice(0, TOP_LEARNING),
    topRules: [...active].sort((a, b) => num(b.use_count) - num(a.use_count)).slice(0, TOP_LEARNING),
  };
}

export function termSubline(term: VocabRow): string {
  const meaning = typeof term.meaning === 'string' ? term.meaning.trim() : '';
  if (meaning !== '') return meaning;
  return term.source === 'manual' ? 'Added by you' : 'Learned from corrections';
}

// ---- formats ----

const standard = new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 });
const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });

export const formatWords = (words: number): string => (words >= 10_000 ? compact : standard).format(words);

export function formatReclaimed(minutes: number): string {
  if (minutes < 60) return `${Math.round(minutes)}m`;
  let h = Math.floor(minutes / 60);
  let m = Math.round(minutes - h * 60);
  if (m >= 60) {
    h += 1;
    m = 0;
  }
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

// Counts elsewhere follow the system's own grouping.
export const formatCount = (n: number): string => n.toLocaleString();

export const heatTooltip = (cell: HeatCell): string =>
  cell.future ? 'Future' : `${new Date(cell.midnight).toLocaleDateString()}: ${cell.words.toLocaleString()} words`;
