// The dashboard's figures, worked out from the history rows alone so both layouts can be checked
// on a fixed clock. Calendar figures use the user's local days; times saved use a typing rate of
// 40 words a minute and, for the editorial estimate, a speaking rate of 120.
import type { Recording } from '../historyCache';

export const DASHBOARD_ROWS = 300;
export const TYPING_WPM = 40;
export const SPEAKING_WPM = 120;
export const ACTIVITY_DAYS = 14;
export const SPARK_RECORDS = 10;
export const TOP_APPS = 4;
export const SPARK_HEIGHT = 36;
export const ACTIVITY_HEIGHT = 64;
export const BAR_FLOOR = 8;
const DAY_MS = 86_400_000;

// Records come from the core and may lack fields; every figure reads them through these.
export const wordsOf = (r: Recording): number => (typeof r.word_count === 'number' && Number.isFinite(r.word_count) ? r.word_count : 0);
export const secondsOf = (r: Recording): number =>
  typeof r.recording_seconds === 'number' && Number.isFinite(r.recording_seconds) ? r.recording_seconds : 0;
export const appOf = (r: Recording): string => (typeof r.target_app === 'string' ? r.target_app.trim() : '');
export const textOf = (r: Recording): string => {
  const polished = typeof r.polished === 'string' ? r.polished : '';
  if (polished !== '') return polished;
  return typeof r.transcript === 'string' ? r.transcript : '';
};
export const hasAudioId = (r: Recording): boolean => typeof r.audio_id === 'string' && r.audio_id !== '';

export function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Year, month index from 0 and day, unpadded: only ever compared, never shown.
export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

const grouped = new Intl.NumberFormat('en-US');
export const withSeparators = (n: number): string => grouped.format(n);

// ---- editorial ----

export interface TopApp {
  key: string;
  count: number;
}

export interface ActivityDay {
  midnight: number;
  key: string;
  longLabel: string;
  shortLabel: string;
  words: number;
}

export interface EditorialFigures {
  today: Recording[];
  wordsToday: number;
  minutesSaved: number;
  editsLearned: number;
  topApps: TopApp[];
  activity: ActivityDay[];
}

// Counts by application, highest first; a tie keeps the order of first appearance, which for
// newest-first rows is the most recent use.
function countByApp(rows: readonly Recording[], blankKey: string | null): Map<string, number> {
  const counts = new Map<string, number>();
  for (const row of rows) {
    const app = appOf(row);
    const key = app === '' ? blankKey : app;
    if (key === null) continue;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return counts;
}

const byCountDesc = <T extends { count: number }>(items: T[]): T[] => items.sort((a, b) => b.count - a.count);

export function topApps(rows: readonly Recording[], keep = TOP_APPS): TopApp[] {
  const counts = countByApp(rows, null);
  return byCountDesc([...counts].map(([key, count]) => ({ key, count }))).slice(0, keep);
}

const longDay = new Intl.DateTimeFormat('en-US', { weekday: 'short', month: 'short', day: 'numeric' });
const shortDate = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });

export const todayLabel = (now: number): string => shortDate.format(new Date(now));

export function activitySeries(rows: readonly Recording[], now: number, days = ACTIVITY_DAYS): ActivityDay[] {
  const d = new Date(now);
  const series: ActivityDay[] = [];
  for (let back = days - 1; back >= 0; back -= 1) {
    const start = new Date(d.getFullYear(), d.getMonth(), d.getDate() - back);
    const end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 1).getTime();
    const midnight = start.getTime();
    let words = 0;
    for (const row of rows) if (row.timestamp_ms >= midnight && row.timestamp_ms < end) words += wordsOf(row);
    series.push({
      midnight,
      key: dayKey(midnight),
      longLabel: longDay.format(start),
      shortLabel: String(start.getDate()),
      words,
    });
  }
  return series;
}

export function editorialFigures(rows: readonly Recording[], now: number): EditorialFigures {
  const midnight = localMidnight(now);
  const today = rows.filter((r) => r.timestamp_ms >= midnight);
  const wordsToday = today.reduce((sum, r) => sum + wordsOf(r), 0);
  const minutesSaved = wordsToday === 0 ? 0 : Math.max(0, Math.round(wordsToday / TYPING_WPM - wordsToday / SPEAKING_WPM));
  const editsLearned = rows.reduce(
    (sum, r) => sum + (typeof r.edit_count === 'number' && Number.isFinite(r.edit_count) ? r.edit_count : 0),
    0,
  );
  return { today, wordsToday, minutesSaved, editsLearned, topApps: topApps(rows), activity: activitySeries(rows, now) };
}

// `blocked`: the program found something dictation needs missing, so it is not ready.
export function editorialTitle(wordsToday: number, blocked = false): string {
  if (wordsToday === 0) return blocked ? 'Not ready to dictate yet.' : 'Ready when you are.';
  return `You dictated ${withSeparators(wordsToday)} ${wordsToday === 1 ? 'word' : 'words'} today.`;
}

export const minutesUnit = (minutes: number): string => (minutes === 1 ? 'minute' : 'minutes');

export function activityBarHeight(words: number, largest: number): number {
  if (words <= 0) return BAR_FLOOR;
  return Math.max(BAR_FLOOR, Math.round((words / Math.max(1, largest)) * ACTIVITY_HEIGHT));
}

// The apps of "Top apps" in words, for a stack whose icons all failed to load: "A", "A and B",
// "A, B and 2 more".
export function topAppsText(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names[0]}, ${names[1]} and ${names.length - 2} more`;
}

// The stacked icons of "Top apps": each starts 85 % of the previous one's width further right.
export const STACK_SIZES = [34, 27, 22, 19] as const;

export function iconStack(count: number): { size: number; left: number; radius: number }[] {
  const out: { size: number; left: number; radius: number }[] = [];
  let left = 0;
  for (let i = 0; i < Math.min(count, STACK_SIZES.length); i += 1) {
    const size = STACK_SIZES[i];
    if (i > 0) left += Math.round(STACK_SIZES[i - 1] * 0.85);
    out.push({ size, left, radius: Math.round(size * 0.28) });
  }
  return out;
}

// ---- split ----

export interface AppCountRow {
  key: string | null;
  label: string;
  count: number;
}

export interface RecentGroup {
  key: string;
  label: 'Today' | 'Yesterday' | 'Earlier';
  records: Recording[];
}

export interface SplitFigures {
  words: number;
  dictations: number;
  minutesSaved: number;
  spark: number[];
  apps: AppCountRow[];
  recent: RecentGroup[];
  recentCount: number;
}

export function sparkHeights(rows: readonly Recording[]): number[] {
  const newest = rows.slice(0, SPARK_RECORDS).reverse();
  const largest = Math.max(1, ...newest.map(wordsOf));
  return newest.map((r) => Math.max(BAR_FLOOR, Math.round((wordsOf(r) / largest) * SPARK_HEIGHT)));
}

export function paceComparison(avgWpm: number): string {
  if (!(avgWpm > TYPING_WPM)) return 'Typing baseline';
  return `+${Math.round(((avgWpm - TYPING_WPM) / TYPING_WPM) * 100)}% vs typing`;
}

const UNKNOWN = '\u0000unknown';

export function appCountRows(rows: readonly Recording[], nameOf: (key: string) => string): AppCountRow[] {
  const sorted = byCountDesc([...countByApp(rows, UNKNOWN)].map(([key, count]) => ({ key, count })));
  const kept: AppCountRow[] = sorted.slice(0, TOP_APPS).map(({ key, count }) =>
    key === UNKNOWN ? { key: null, label: 'Unknown app', count } : { key, label: nameOf(key), count },
  );
  const rest = sorted.slice(TOP_APPS).reduce((sum, g) => sum + g.count, 0);
  if (rest > 0) kept.push({ key: null, label: 'Other apps', count: rest });
  return kept;
}

export function recentGroups(rows: readonly Recording[], now: number): RecentGroup[] {
  const midnight = localMidnight(now);
  const since = midnight - DAY_MS;
  const todayKey = dayKey(now);
  const d = new Date(now);
  const yesterdayKey = dayKey(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime());
  const groups = new Map<string, RecentGroup>();
  for (const row of rows) {
    if (row.timestamp_ms < since) continue;
    const key = dayKey(row.timestamp_ms);
    let group = groups.get(key);
    if (!group) {
      const label = key === todayKey ? 'Today' : key === yesterdayKey ? 'Yesterday' : 'Earlier';
      group = { key, label, records: [] };
      groups.set(key, group);
    }
    group.records.push(row);
  }
  return [...groups.values()].sort((a, b) => b.records[0].timestamp_ms - a.records[0].timestamp_ms);
}

export function splitFigures(rows: readonly Recording[], now: number, nameOf: (key: string) => string): SplitFigures {
  const words = rows.reduce((sum, r) => sum + wordsOf(r), 0);
  const seconds = rows.reduce((sum, r) => sum + secondsOf(r), 0);
  const recent = recentGroups(rows, now);
  return {
    words,
    dictations: rows.length,
    minutesSaved: Math.max(0, Math.round(words / TYPING_WPM - seconds / 60)),
    spark: sparkHeights(rows),
    apps: appCountRows(rows, nameOf),
    recent,
    recentCount: recent.reduce((sum, g) => sum + g.records.length, 0),
  };
}

// ---- rows ----

export function relativeAge(timestampMs: number, now: number): string {
  const s = Math.max(1, Math.floor((now - timestampMs) / 1000));
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function clockTime(timestampMs: number): string {
  const d = new Date(timestampMs);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

const localDate = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

// The user's own calendar date, like every other date the dashboard shows: a dictation late in
// the evening must not carry tomorrow's date because UTC has already moved on.
export function todayRowFileName(record: Pick<Recording, 'id' | 'timestamp_ms'>): string {
  return `tolvane-${localDate(new Date(record.timestamp_ms))}-${String(record.id ?? '').slice(0, 8)}.wav`;
}

export function recentRowFileName(record: Pick<Recording, 'timestamp_ms' | 'word_count'>): string {
  const d = new Date(record.timestamp_ms);
  const words = typeof record.word_count === 'number' ? record.word_count : 0;
  return `hesk-${localDate(d)}-${two(d.getHours())}${two(d.getMinutes())}-${words}-words.wav`;
}
