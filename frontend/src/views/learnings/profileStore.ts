// One cache of the workspace profile for the whole main window: the insights and the app buckets,
// each kept fresh on its own (after learning events, on focus, network and visibility, and with a
// back-off retry after failures) and fetched once however many pages ask at the same time.
import { useEffect, useState } from 'react';
import { getAppBuckets, getAppIcon, getAppIdentity, getProfileInsights, setAppBucket } from '../../shell/commandWrappers';
import { isShellRuntime } from '../../shell/bridge';
import { subscribeEvent } from '../../shell/events';
import { CONNECTION_CHANGED_EVENT } from '../../shell/workspace/keys';
import { profileFallbackName, type AppBuckets, type AppDetails, type BucketApp, type ProfileInsights } from './profileRules';

export const FRESH_MS = 60_000;
export const LEARNING_REFRESH_MS = [1_500, 10_000] as const;
export const RETRY_MS = [2_000, 5_000, 10_000, 30_000] as const;
export const LEARNING_EVENTS = ['voice-done', 'vocabulary-changed', 'pending-edits-changed', 'learning_saved', 'retrain-status'] as const;

export interface ProfileDeps {
  fetchInsights: () => Promise<unknown>;
  fetchBuckets: () => Promise<unknown>;
  setAppBucket: (appKey: string, bucketKey: string) => Promise<unknown>;
  getAppIcon: (appKey: string) => Promise<string | null>;
  getAppIdentity: (appKey: string) => Promise<unknown>;
  subscribe: (event: string, handler: () => void) => void;
  win: Pick<Window, 'addEventListener'>;
  doc: Pick<Document, 'addEventListener' | 'visibilityState'>;
  inShell: () => boolean;
  now: () => number;
}

export interface InsightsSnapshot {
  data: ProfileInsights | null | undefined;
  // What the last failed read was refused with (none for an answer of the wrong shape).
  error?: unknown;
  refreshing: boolean;
  stale: boolean;
  updatedAt: number | null;
}

export interface BucketSnapshot {
  buckets?: string[] | null;
  apps?: BucketApp[] | null;
  details: Record<string, AppDetails>;
  error?: unknown;
  refreshing: boolean;
  stale: boolean;
  updatedAt: number | null;
}

interface Half<T> {
  // undefined: never loaded; null: the first load failed.
  data: T | null | undefined;
  updatedAt: number | null;
  stale: boolean;
  refreshing: boolean;
  inFlight: Promise<T | null> | null;
  retryTimer: ReturnType<typeof setTimeout> | null;
  retryCount: number;
  listeners: Set<() => void>;
  // Bumped by a reset, so a fetch that started before it cannot write over it.
  generation: number;
  // The last failed read's cause; cleared by an answer.
  error: unknown;
}

const freshHalf = <T>(): Half<T> => ({
  data: undefined,
  updatedAt: null,
  stale: true,
  refreshing: false,
  inFlight: null,
  retryTimer: null,
  retryCount: 0,
  listeners: new Set(),
  generation: 0,
  error: undefined,
});

const asObject = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

function asInsights(value: unknown): ProfileInsights | null {
  return asObject(value) as ProfileInsights | null;
}

function asBuckets(value: unknown): AppBuckets | null {
  const o = asObject(value);
  if (!o) return null;
  return {
    buckets: Array.isArray(o.buckets) ? o.buckets.filter((b): b is string => typeof b === 'string') : [],
    apps: Array.isArray(o.apps) ? (o.apps.filter((a) => asObject(a) && typeof (a as BucketApp).app_key === 'string') as BucketApp[]) : [],
  };
}

export class ProfileStore {
  private readonly insights: Half<ProfileInsights> = freshHalf();
  private readonly buckets: Half<AppBuckets> = freshHalf();
  private details: Record<string, AppDetails> = {};
  private installed = false;

  constructor(private readonly deps: ProfileDeps) {}

  insightsState(): InsightsSnapshot {
    const h = this.insights;
    return { data: h.data, error: h.error, refreshing: h.refreshing, stale: h.stale, updatedAt: h.updatedAt };
  }

  bucketState(): BucketSnapshot {
    const h = this.buckets;
    const snapshot: BucketSnapshot = { details: { ...this.details }, error: h.error, refreshing: h.refreshing, stale: h.stale, updatedAt: h.updatedAt };
    if (h.data !== undefined) {
      snapshot.buckets = h.data ? h.data.buckets : null;
      snapshot.apps = h.data ? h.data.apps : null;
    }
    return snapshot;
  }

  subscribeInsights(listener: () => void): () => void {
    return this.subscribe(this.insights, listener);
  }

  subscribeBuckets(listener: () => void): () => void {
    return this.subscribe(this.buckets, listener);
  }

  loadInsights(force = false): Promise<ProfileInsights | null> {
    this.install();
    return this.load(this.insights, force, async () => asInsights(await this.deps.fetchInsights()));
  }

  loadBuckets(force = false): Promise<AppBuckets | null> {
    this.install();
    return this.load(
      this.buckets,
      force,
      async () => asBuckets(await this.deps.fetchBuckets()),
      (answer) => this.fetchDetails(answer),
    );
  }

  async setAppBucket(appKey: string, bucketKey: string): Promise<void> {
    const h = this.buckets;
    const kept = h.data;
    if (h.data) {
      h.data = {
        ...h.data,
        apps: h.data.apps.map((app) => (app.app_key === appKey ? { ...app, bucket_key: bucketKey, source: 'user' } : app)),
      };
      h.stale = true;
      this.notify(h);
    }
    try {
      await this.deps.setAppBucket(appKey, bucketKey);
    } catch (err) {
      h.data = kept;
      h.stale = true;
      this.notify(h);
      void this.loadBuckets(true);
      throw err;
    }
    h.stale = true;
    this.notify(h);
    this.insights.stale = true;
    this.notify(this.insights);
    await this.loadBuckets(true);
  }

  private subscribe<T>(h: Half<T>, listener: () => void): () => void {
    this.install();
    h.listeners.add(listener);
    return () => {
      h.listeners.delete(listener);
      if (h.listeners.size === 0) this.cancelRetry(h);
    };
  }

  private notify<T>(h: Half<T>) {
    for (const listener of [...h.listeners]) listener();
  }

  private isFresh<T>(h: Half<T>): boolean {
    return h.updatedAt !== null && !h.stale && this.deps.now() - h.updatedAt < FRESH_MS;
  }

  private load<T>(h: Half<T>, force: boolean, fetch: () => Promise<T | null>, after?: (answer: T) => Promise<void>): Promise<T | null> {
    if (!force && this.isFresh(h)) return Promise.resolve(h.data ?? null);
    if (h.inFlight) return h.inFlight;
    h.refreshing = true;
    this.notify(h);
    const generation = h.generation;
    const run = (async () => {
      let answer: T | null = null;
      try {
        let failure: unknown = undefined;
        answer = await fetch().catch((err: unknown) => {
          failure = err;
          return null;
        });
        if (generation !== h.generation) return answer;
        h.error = failure;
        if (answer !== null) {
          h.data = answer;
          h.updatedAt = this.deps.now();
          h.stale = false;
          h.retryCount = 0;
          this.cancelRetry(h);
          if (after) {
            this.notify(h);
            await after(answer);
          }
        } else {
          if (h.data === undefined) h.data = null;
          h.stale = true;
          this.scheduleRetry(h, () => this.load(h, true, fetch, after));
        }
        return answer;
      } finally {
        if (generation === h.generation) {
          h.refreshing = false;
          h.inFlight = null;
          this.notify(h);
        }
      }
    })();
    h.inFlight = run;
    return run;
  }

  private scheduleRetry<T>(h: Half<T>, reload: () => Promise<unknown>) {
    if (h.retryTimer !== null || h.listeners.size === 0) return;
    const delay = RETRY_MS[Math.min(h.retryCount, RETRY_MS.length - 1)];
    h.retryCount += 1;
    h.retryTimer = setTimeout(() => {
      h.retryTimer = null;
      if (h.listeners.size > 0 && h.stale) void reload();
    }, delay);
  }

  private cancelRetry<T>(h: Half<T>) {
    if (h.retryTimer === null) return;
    clearTimeout(h.retryTimer);
    h.retryTimer = null;
  }

  private async fetchDetails(answer: AppBuckets) {
    const missing = [...new Set(answer.apps.map((app) => app.app_key))].filter((key) => !(key in this.details));
    if (missing.length === 0) return;
    await Promise.all(
      missing.map(async (key) => {
        const [icon, identity] = await Promise.all([
          this.deps.getAppIcon(key).catch(() => null),
          this.deps.getAppIdentity(key).catch(() => null),
        ]);
        const name = asObject(identity)?.name;
        this.details[key] = {
          name: typeof name === 'string' && name.trim() !== '' ? name : profileFallbackName(key),
          icon: typeof icon === 'string' && icon !== '' ? icon : null,
        };
      }),
    );
    this.notify(this.buckets);
  }

  private halves(): Half<unknown>[] {
    return [this.insights, this.buckets] as Half<unknown>[];
  }

  private reloadListened(onlyStale: boolean) {
    if (this.insights.listeners.size > 0 && (!onlyStale || this.insights.stale || this.insights.updatedAt === null)) void this.loadInsights(true);
    if (this.buckets.listeners.size > 0 && (!onlyStale || this.buckets.stale || this.buckets.updatedAt === null)) void this.loadBuckets(true);
  }

  private learningRefresh() {
    for (const h of this.halves()) {
      h.stale = true;
      this.notify(h);
    }
    for (const delay of LEARNING_REFRESH_MS) setTimeout(() => this.reloadListened(false), delay);
  }

  private reset() {
    for (const h of this.halves()) {
      h.generation += 1;
      h.data = undefined;
      h.updatedAt = null;
      h.retryCount = 0;
      h.stale = true;
      h.refreshing = false;
      h.inFlight = null;
      this.cancelRetry(h);
    }
    this.details = {};
    for (const h of this.halves()) this.notify(h);
    this.reloadListened(false);
  }

  // Once per window and only inside the shell: a plain browser has no core to ask again.
  private install() {
    if (this.installed || !this.deps.inShell()) return;
    this.installed = true;
    for (const event of LEARNING_EVENTS) this.deps.subscribe(event, () => this.learningRefresh());
    this.deps.win.addEventListener(CONNECTION_CHANGED_EVENT, () => this.reset());
    const refreshStale = () => this.reloadListened(true);
    this.deps.win.addEventListener('focus', refreshStale);
    this.deps.win.addEventListener('online', refreshStale);
    this.deps.doc.addEventListener('visibilitychange', () => {
      if (this.deps.doc.visibilityState === 'visible') refreshStale();
    });
  }
}

// Outside a browser (unit tests of other modules) there is no window to listen to.
const inert = { addEventListener: () => {}, visibilityState: 'visible' as DocumentVisibilityState };

export const profileStore = new ProfileStore({
  fetchInsights: getProfileInsights,
  fetchBuckets: getAppBuckets,
  setAppBucket,
  getAppIcon,
  getAppIdentity,
  subscribe: (event, handler) => void subscribeEvent(event, () => handler()),
  win: typeof window === 'undefined' ? inert : window,
  doc: typeof document === 'undefined' ? inert : document,
  inShell: isShellRuntime,
  now: () => Date.now(),
});

// A page's view of one half: re-reads the snapshot on every change and loads once when shown.
export function useProfileHalf<S>(subscribe: (listener: () => void) => () => void, read: () => S, load: () => Promise<unknown>): S {
  const [state, setState] = useState(read);
  useEffect(() => {
    const off = subscribe(() => setState(read()));
    setState(read());
    void load();
    return off;
    // The store's methods are fixed for the window's life.
  }, []);
  return state;
}
