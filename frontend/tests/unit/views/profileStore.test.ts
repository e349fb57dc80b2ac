import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProfileStore, type ProfileDeps } from '../../../src/views/learnings/profileStore';

// A store over scripted commands on fake timers: each fetch takes the next scripted answer
// (null is a failed read) or waits on a gate the test opens.
interface Rig {
  store: ProfileStore;
  insightsAnswers: unknown[];
  bucketAnswers: unknown[];
  calls: string[];
  fire: (event: string) => void;
  win: EventTarget;
  doc: EventTarget & { visibilityState: DocumentVisibilityState };
  deps: ProfileDeps;
}

function rig(overrides: Partial<ProfileDeps> = {}): Rig {
  const insightsAnswers: unknown[] = [];
  const bucketAnswers: unknown[] = [];
  const calls: string[] = [];
  const handlers = new Map<string, (() => void)[]>();
  const win = new EventTarget();
  const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });
  const deps: ProfileDeps = {
    fetchInsights: async () => {
      calls.push('insights');
      return insightsAnswers.length > 0 ? insightsAnswers.shift() : null;
    },
    fetchBuckets: async () => {
      calls.push('buckets');
      return bucketAnswers.length > 0 ? bucketAnswers.shift() : null;
    },
    setAppBucket: async (appKey, bucketKey) => {
      calls.push(`set ${appKey} ${bucketKey}`);
    },
    getAppIcon: async (appKey) => {
      calls.push(`icon ${appKey}`);
      return null;
    },
    getAppIdentity: async (appKey) => {
      calls.push(`identity ${appKey}`);
      return null;
    },
    subscribe: (event, handler) => handlers.set(event, [...(handlers.get(event) ?? []), handler]),
    win: win as unknown as Window,
    doc: doc as unknown as Document,
    inShell: () => true,
    now: () => Date.now(),
    ...overrides,
  };
  const fire = (event: string) => (handlers.get(event) ?? []).forEach((h) => h());
  return { store: new ProfileStore(deps), insightsAnswers, bucketAnswers, calls, fire, win, doc, deps };
}

const INSIGHTS = { run_stats: { run_count: 3, skipped_count: 0, last_run_at: null }, knowledge: { background: 'Engineer' } };
const BUCKETS = {
  buckets: ['coding', 'messaging'],
  apps: [
    { app_key: 'com.microsoft.VSCode', bucket_key: 'coding', source: 'ai', count: 12 },
    { app_key: 'C:/Apps/Slack.EXE', bucket_key: 'messaging', source: 'ai', count: 1 },
  ],
};
const count = (calls: string[], name: string) => calls.filter((c) => c === name).length;
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-01T09:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('loading and freshness', () => {
  it('shares one fetch between callers, answers a fresh half from the cache and fetches again after a minute', async () => {
    const r = rig();
    r.insightsAnswers.push(INSIGHTS, { ...INSIGHTS, run_count: 4 });
    const [a, b, forced] = await Promise.all([r.store.loadInsights(), r.store.loadInsights(), r.store.loadInsights(true)]);
    expect(a).toEqual(INSIGHTS);
    expect(b).toBe(a);
    expect(forced).toBe(a);
    expect(count(r.calls, 'insights')).toBe(1);
    expect(r.store.insightsState()).toMatchObject({ data: INSIGHTS, stale: false, refreshing: false, updatedAt: Date.now() });

    await vi.advanceTimersByTimeAsync(59_999);
    await r.store.loadInsights();
    expect(count(r.calls, 'insights')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await r.store.loadInsights();
    expect(count(r.calls, 'insights')).toBe(2);
  });

  it('tells listeners when a fetch starts and ends', async () => {
    const r = rig();
    r.insightsAnswers.push(INSIGHTS);
    const seen: boolean[] = [];
    r.store.subscribeInsights(() => seen.push(r.store.insightsState().refreshing));
    await r.store.loadInsights();
    expect(seen[0]).toBe(true);
    expect(seen.at(-1)).toBe(false);
  });

  it('marks a failed first load null and keeps an older good answer over a later failure', async () => {
    const r = rig();
    await r.store.loadInsights();
    expect(r.store.insightsState().data).toBeNull();
    r.insightsAnswers.push(INSIGHTS);
    await r.store.loadInsights(true);
    await r.store.loadInsights(true);
    expect(r.store.insightsState()).toMatchObject({ data: INSIGHTS, stale: true });
  });

  it('keeps the cause of a refused read for the page, and a good answer clears it', async () => {
    const causes = [new Error('Could not resolve host: cloud.example.test'), 'not signed in to a workspace'];
    const r = rig({
      fetchInsights: async () => {
        const cause = causes.shift();
        if (cause !== undefined) throw cause;
        return INSIGHTS;
      },
      fetchBuckets: async () => Promise.reject(new Error('connection refused')),
    });
    await r.store.loadInsights();
    expect(r.store.insightsState()).toMatchObject({ data: null, error: new Error('Could not resolve host: cloud.example.test') });
    await r.store.loadInsights(true);
    expect(r.store.insightsState().error).toBe('not signed in to a workspace');
    await r.store.loadInsights(true);
    expect(r.store.insightsState()).toMatchObject({ data: INSIGHTS, error: undefined });
    await r.store.loadBuckets();
    expect(r.store.bucketState()).toMatchObject({ apps: null, error: new Error('connection refused') });
  });

  it('leaves the bucket lists absent until loaded and null after a failed first load', async () => {
    const r = rig();
    expect('apps' in r.store.bucketState()).toBe(false);
    await r.store.loadBuckets();
    expect(r.store.bucketState()).toMatchObject({ apps: null, buckets: null });
  });
});

describe('retries', () => {
  it('retries after 2, 5, 10 and then every 30 seconds, and a good answer starts the sequence again', async () => {
    const r = rig();
    r.store.subscribeInsights(() => {});
    await r.store.loadInsights();
    const fetchesAt = async (ms: number) => {
      const before = count(r.calls, 'insights');
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(count(r.calls, 'insights')).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(count(r.calls, 'insights')).toBe(before + 1);
    };
    for (const delay of [2_000, 5_000, 10_000, 30_000, 30_000]) await fetchesAt(delay);

    r.insightsAnswers.push(INSIGHTS);
    await fetchesAt(30_000);
    expect(r.store.insightsState().data).toEqual(INSIGHTS);
    await r.store.loadInsights(true);
    await fetchesAt(2_000);
  });

  it('does not retry without listeners, and the last listener leaving cancels a pending retry', async () => {
    const r = rig();
    await r.store.loadInsights();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count(r.calls, 'insights')).toBe(1);

    const off = r.store.subscribeInsights(() => {});
    await r.store.loadInsights(true);
    off();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count(r.calls, 'insights')).toBe(2);
  });
});

describe('signals', () => {
  it('refetches listened halves 1.5 s and 10 s after a learning event, even when fresh', async () => {
    const r = rig();
    r.insightsAnswers.push(INSIGHTS, INSIGHTS, INSIGHTS);
    r.store.subscribeInsights(() => {});
    await r.store.loadInsights();
    r.fire('vocabulary-changed');
    expect(r.store.insightsState().stale).toBe(true);
    expect(r.store.bucketState().stale).toBe(true);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(count(r.calls, 'insights')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count(r.calls, 'insights')).toBe(2);
    await vi.advanceTimersByTimeAsync(8_500);
    expect(count(r.calls, 'insights')).toBe(3);
    // The buckets half had no listener: never fetched.
    expect(count(r.calls, 'buckets')).toBe(0);
  });

  it.each(['voice-done', 'pending-edits-changed', 'learning_saved', 'retrain-status'])('%s is a learning event', async (event) => {
    const r = rig();
    r.store.subscribeBuckets(() => {});
    r.fire(event);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(count(r.calls, 'buckets')).toBe(1);
  });

  it('refreshes only stale or never-loaded listened halves on focus, online and visibility', async () => {
    const r = rig();
    r.insightsAnswers.push(INSIGHTS);
    r.store.subscribeInsights(() => {});
    await r.store.loadInsights();
    r.win.dispatchEvent(new Event('focus'));
    await flush();
    expect(count(r.calls, 'insights')).toBe(1);

    r.store.subscribeBuckets(() => {});
    r.win.dispatchEvent(new Event('online'));
    await flush();
    expect(count(r.calls, 'buckets')).toBe(1);
    r.doc.visibilityState = 'hidden';
    r.doc.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(count(r.calls, 'buckets')).toBe(1);
    r.doc.visibilityState = 'visible';
    r.doc.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(count(r.calls, 'buckets')).toBe(2);
    expect(count(r.calls, 'insights')).toBe(1);
  });

  it('forgets everything on a connection change and reloads the listened halves, dropping the old fetch', async () => {
    let open: (value: unknown) => void = () => {};
    const r = rig();
    r.deps.fetchInsights = () => {
      r.calls.push('insights');
      return r.calls.filter((c) => c === 'insights').length === 1 ? new Promise((resolve) => (open = resolve)) : Promise.resolve(INSIGHTS);
    };
    r.store.subscribeInsights(() => {});
    const first = r.store.loadInsights();
    r.win.dispatchEvent(new Event('tolvane-enterprise-connection-changed'));
    await flush();
    expect(count(r.calls, 'insights')).toBe(2);
    expect(r.store.insightsState().data).toEqual(INSIGHTS);
    open({ run_stats: { run_count: 99 } });
    await first;
    expect(r.store.insightsState().data).toEqual(INSIGHTS);
  });

  it('installs no listeners outside the shell', async () => {
    const r = rig({ inShell: () => false });
    const listen = vi.spyOn(r.win, 'addEventListener');
    r.store.subscribeInsights(() => {});
    r.fire('voice-done');
    expect(listen).not.toHaveBeenCalled();
  });
});

describe('buckets', () => {
  it('fetches app details once per key, with fallback names', async () => {
    const r = rig({
      getAppIdentity: async (key) => (key === 'com.microsoft.VSCode' ? { name: 'VS Code' } : null),
      getAppIcon: async (key) => {
        r.calls.push(`icon ${key}`);
        return key === 'com.microsoft.VSCode' ? 'data:image/png;base64,AA' : null;
      },
    });
    r.bucketAnswers.push(BUCKETS, BUCKETS);
    await r.store.loadBuckets();
    expect(r.store.bucketState().details).toEqual({
      'com.microsoft.VSCode': { name: 'VS Code', icon: 'data:image/png;base64,AA' },
      'C:/Apps/Slack.EXE': { name: 'Slack', icon: null },
    });
    await r.store.loadBuckets(true);
    expect(r.calls.filter((c) => c.startsWith('icon'))).toHaveLength(2);
  });

  it('moves an app at once, confirms with the core and refetches; the insights go stale', async () => {
    const r = rig();
    r.bucketAnswers.push(BUCKETS, { ...BUCKETS, apps: [{ ...BUCKETS.apps[0], bucket_key: 'messaging', source: 'user' }, BUCKETS.apps[1]] });
    r.insightsAnswers.push(INSIGHTS);
    await r.store.loadBuckets();
    await r.store.loadInsights();
    const moving = r.store.setAppBucket('com.microsoft.VSCode', 'messaging');
    expect(r.store.bucketState().apps?.[0]).toMatchObject({ bucket_key: 'messaging', source: 'user' });
    await moving;
    expect(r.calls).toContain('set com.microsoft.VSCode messaging');
    expect(count(r.calls, 'buckets')).toBe(2);
    expect(r.store.insightsState().stale).toBe(true);
  });

  it('restores the previous filing when the core refuses, reloads and passes the failure on', async () => {
    const r = rig({
      setAppBucket: async () => {
        throw new Error('refused');
      },
    });
    r.bucketAnswers.push(BUCKETS, BUCKETS);
    await r.store.loadBuckets();
    const seen: string[] = [];
    r.store.subscribeBuckets(() => seen.push(r.store.bucketState().apps?.[0]?.bucket_key ?? ''));
    await expect(r.store.setAppBucket('com.microsoft.VSCode', 'messaging')).rejects.toThrow('refused');
    expect(seen.slice(0, 2)).toEqual(['messaging', 'coding']);
    expect(r.store.bucketState().apps?.[0]).toMatchObject({ bucket_key: 'coding', source: 'ai' });
    await flush();
    expect(count(r.calls, 'buckets')).toBe(2);
  });
});
