// One page-wide copy of the dictation history, shared by every view that shows it, so switching
// views draws from memory. The core's `voice-done` marks it stale; a debounced refresh follows
// while some view listens.
import { isShellRuntime, shellInvoke } from '../shell/bridge';
import { onVoiceDone } from '../shell/events';
import { ChangeFollowingCache } from './changeFollowingCache';

export interface Recording {
  id: string;
  timestamp_ms: number;
  word_count?: number;
  recording_seconds?: number;
  target_app?: string | null;
  edit_count?: number;
  audio_id?: string | null;
  polished?: string;
  transcript?: string;
  enriched_transcript?: string | null;
  model_used?: string | null;
  [key: string]: unknown;
}

export interface HistoryState {
  recordings: Recording[] | null;
  refreshing: boolean;
  stale: boolean;
  updatedAt: number | null;
  // Why the last read failed; null once a read succeeds.
  readError: unknown;
}

export const HISTORY_FRESH_MS = 60_000;
export const HISTORY_DEBOUNCE_MS = 250;
export const HISTORY_DEFAULT_LIMIT = 300;
export const HISTORY_PAGE_SIZE = 200;

// A page fetch rejects when the core could not answer; an empty page is a real end.
export type FetchHistoryPage = (limit: number, before: number | null) => Promise<Recording[]>;

export interface HistoryCacheDeps {
  fetchPage: FetchHistoryPage;
  subscribeChanges: (onChange: () => void) => void;
  now: () => number;
}

// Rows of `b` replace or join those of `a` by id; the result is newest first.
export function mergeRecordings(a: readonly Recording[], b: readonly Recording[]): Recording[] {
  const byId = new Map<string, Recording>();
  for (const row of a) byId.set(row.id, row);
  for (const row of b) byId.set(row.id, row);
  return [...byId.values()].sort((x, y) => y.timestamp_ms - x.timestamp_ms);
}

interface PageFetch {
  rows: Recording[];
  reachedEnd: boolean;
  // Set when a page failed: the rows are what came before it, and the end is not known.
  failed: boolean;
  error?: unknown;
}

export class HistoryCache extends ChangeFollowingCache {
  private rows: Recording[] | null = null;
  private reachedEnd = false;
  private updatedAt: number | null = null;
  private refreshing = false;
  private inFlight: Promise<Recording[]> | null = null;
  private readError: unknown = null;

  constructor(private readonly deps: HistoryCacheDeps) {
    super((onChange) => deps.subscribeChanges(onChange), HISTORY_DEBOUNCE_MS);
  }

  protected refresh(): Promise<unknown> {
    return this.load({ limit: HISTORY_DEFAULT_LIMIT });
  }

  getState(): HistoryState {
    return {
      recordings: this.rows,
      refreshing: this.refreshing,
      stale: this.stale,
      updatedAt: this.updatedAt,
      readError: this.readError,
    };
  }

  async load({ limit = HISTORY_DEFAULT_LIMIT, force = false }: { limit?: number; force?: boolean } = {}): Promise<
    Recording[]
  > {
    this.ensureSubscription();
    if (!force && this.isFresh() && this.covers(limit)) return this.rows!.slice(0, limit);
    if (this.inFlight) {
      await this.inFlight.catch(() => {});
      if (this.covers(limit)) return this.rows!.slice(0, limit);
    }
    const run = this.fetchAndHold(limit);
    this.inFlight = run;
    try {
      return await run;
    } finally {
      if (this.inFlight === run) this.inFlight = null;
      this.refreshing = false;
      this.notify();
    }
  }

  async loadOlder(limit: number, before?: number | null): Promise<Recording[]> {
    if (before === undefined || before === null) return this.load({ limit });
    const local = (this.rows ?? []).filter((row) => row.timestamp_ms < before).slice(0, limit);
    if (local.length >= limit || this.reachedEnd) return local;
    const fetched = await this.fetchPages(limit, before);
    this.rows = mergeRecordings(this.rows ?? [], fetched.rows);
    if (!fetched.failed) this.reachedEnd = fetched.reachedEnd;
    this.notify();
    return mergeRecordings(local, fetched.rows).slice(0, limit);
  }

  private async fetchAndHold(limit: number): Promise<Recording[]> {
    this.refreshing = true;
    this.notify();
    const generation = this.generation;
    const fetched = await this.fetchPages(limit, null);
    const held = this.rows ?? [];
    if (fetched.failed) {
      // A failed read says nothing about the history: keep what is held, add what did arrive,
      // and stay stale so the next view asks again.
      this.rows = mergeRecordings(held, fetched.rows);
      this.stale = true;
      this.readError = fetched.error ?? new Error('history read failed');
      return this.rows.slice(0, limit);
    }
    if (fetched.reachedEnd) {
      this.rows = fetched.rows;
    } else {
      const oldest = fetched.rows[fetched.rows.length - 1]?.timestamp_ms;
      const older = oldest === undefined ? [] : held.filter((row) => row.timestamp_ms < oldest);
      this.rows = mergeRecordings(older, fetched.rows);
    }
    this.reachedEnd = fetched.reachedEnd;
    this.readError = null;
    this.updatedAt = this.deps.now();
    this.stale = generation !== this.generation;
    if (this.stale) this.scheduleRefresh();
    return this.rows.slice(0, limit);
  }

  private async fetchPages(wanted: number, cursor: number | null): Promise<PageFetch> {
    const n = Math.max(1, wanted);
    let rows: Recording[] = [];
    let before = cursor;
    while (rows.length < n) {
      const ask = Math.min(HISTORY_PAGE_SIZE, n - rows.length);
      let page: Recording[];
      try {
        page = await this.deps.fetchPage(ask, before);
      } catch (error) {
        return { rows, reachedEnd: false, failed: true, error };
      }
      rows = mergeRecordings(rows, page).slice(0, n);
      if (page.length < ask) return { rows, reachedEnd: true, failed: false };
      const last = page[page.length - 1]?.timestamp_ms;
      if (last === undefined || last === before) return { rows, reachedEnd: true, failed: false };
      before = last;
    }
    return { rows, reachedEnd: false, failed: false };
  }

  private isFresh(): boolean {
    return this.updatedAt !== null && !this.stale && this.deps.now() - this.updatedAt < HISTORY_FRESH_MS;
  }

  private covers(limit: number): boolean {
    return this.rows !== null && (this.rows.length >= limit || this.reachedEnd);
  }
}

async function fetchPageFromCore(limit: number, before: number | null): Promise<Recording[]> {
  if (!isShellRuntime()) return [];
  const answer = await shellInvoke('get_history', { limit, before });
  if (!Array.isArray(answer)) throw new Error('get_history answered something other than a list');
  return answer as Recording[];
}

export const historyCache = new HistoryCache({
  fetchPage: fetchPageFromCore,
  subscribeChanges: (onChange) => {
    onVoiceDone(onChange);
  },
  now: () => Date.now(),
});
