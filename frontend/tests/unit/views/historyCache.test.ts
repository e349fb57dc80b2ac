import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HistoryCache, mergeRecordings, type Recording } from '../../../src/views/historyCache';

// A core history of `count` rows, newest first, one second apart, that answers pages as the core
// does (rows strictly older than the cursor) and can be told to fail or to wait.
function fakeCore(count: number) {
  let rows: Recording[] = Array.from({ length: count }, (_, i) => ({ id: `r${i}`, timestamp_ms: 1_000_000 - i * 1000, word_count: 1 }));
  const calls: { limit: number; before: number | null }[] = [];
  const failAt = new Set<number>();
  let gate: Promise<void> | null = null;
  return {
    calls,
    failAt,
    set rows(next: Recording[]) {
      rows = next;
    },
    hold() {
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      return () => {
        gate = null;
        release();
      };
    },
    fetchPage: async (limit: number, before: number | null) => {
      calls.push({ limit, before });
      const index = calls.length - 1;
      if (gate) await gate;
      if (failAt.has(index)) throw new Error('core unavailable');
      return rows.filter((r) => before === null || r.timestamp_ms < before).slice(0, limit);
    },
  };
}

function setup(count: number) {
  const core = fakeCore(count);
  let fire: () => void = () => {};
  let now = 5_000_000;
  const cache = new HistoryCache({
    fetchPage: core.fetchPage,
    subscribeChanges: (onChange) => {
      fire = onChange;
    },
    now: () => now,
  });
  return {
    core,
    cache,
    voiceDone: () => fire(),
    advance: (ms: number) => {
      now += ms;
    },
  };
}

const ids = (rows: Recording[] | null) => (rows ?? []).map((r) => r.id);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('history cache: answering from memory', () => {
  it.each([
    { name: 'limit 50 reached the end, then 300 answers from memory', held: 30, first: 50, fetchesAfter: 0 },
    { name: 'limit 50 did not reach the end, then 300 fetches again', held: 400, first: 50, fetchesAfter: 2 },
  ])('$name', async ({ held, first, fetchesAfter }) => {
    const { core, cache } = setup(held);
    await cache.load({ limit: first });
    const before = core.calls.length;
    const rows = await cache.load({ limit: 300 });
    expect(core.calls.length - before).toBe(fetchesAfter);
    expect(rows).toHaveLength(Math.min(held, 300));
  });

  it('is fresh for 60 s, then fetches again; force always fetches', async () => {
    const { core, cache, advance } = setup(10);
    await cache.load();
    await cache.load();
    expect(core.calls).toHaveLength(1);
    advance(59_999);
    await cache.load();
    expect(core.calls).toHaveLength(1);
    advance(1);
    await cache.load();
    expect(core.calls).toHaveLength(2);
    await cache.load({ force: true });
    expect(core.calls).toHaveLength(3);
  });

  it('shares the load in flight, even with a forced second caller', async () => {
    const { core, cache } = setup(10);
    const release = core.hold();
    const a = cache.load();
    const b = cache.load({ force: true });
    expect(cache.getState().refreshing).toBe(true);
    release();
    expect(ids(await a)).toEqual(ids(await b));
    expect(core.calls).toHaveLength(1);
    expect(cache.getState().refreshing).toBe(false);
  });
});

describe('history cache: paging', () => {
  it('asks for 200-row pages with the last timestamp as cursor, stopping at a short page', async () => {
    const { core, cache } = setup(450);
    const rows = await cache.load({ limit: 2000 });
    expect(core.calls).toEqual([
      { limit: 200, before: null },
      { limit: 200, before: 1_000_000 - 199_000 },
      { limit: 200, before: 1_000_000 - 399_000 },
    ]);
    expect(rows).toHaveLength(450);
  });

  it('stops when a page ends on the cursor itself, even from a core that ignores the cursor', async () => {
    // Without the cursor check this core would be asked for the same rows for ever.
    const rows: Recording[] = Array.from({ length: 400 }, (_, i) => ({ id: `r${i}`, timestamp_ms: 10_000 - i }));
    const calls: { limit: number; before: number | null }[] = [];
    const stuck = new HistoryCache({
      fetchPage: async (limit, before) => {
        calls.push({ limit, before });
        return rows.slice(0, limit);
      },
      subscribeChanges: () => {},
      now: () => 0,
    });
    const held = await stuck.load({ limit: 300 });
    expect(calls).toEqual([
      { limit: 200, before: null },
      { limit: 100, before: 10_000 - 199 },
      { limit: 100, before: 10_000 - 99 },
    ]);
    expect(held).toHaveLength(200);
    // The end was reached, so a later smaller load answers from memory.
    await stuck.load({ limit: 250 });
    expect(calls).toHaveLength(3);
  });

  it('keeps held rows older than the fetched window and replaces the rest', async () => {
    const { core, cache, advance } = setup(500);
    await cache.load({ limit: 500 });
    // Row r1 was deleted in the core; the next short load must drop it but keep the old tail.
    core.rows = [{ id: 'r0', timestamp_ms: 1_000_000 }, ...Array.from({ length: 498 }, (_, i) => ({ id: `r${i + 2}`, timestamp_ms: 1_000_000 - (i + 2) * 1000 }))];
    advance(60_000);
    await cache.load({ limit: 50 });
    const held = ids(cache.getState().recordings);
    expect(held).not.toContain('r1');
    expect(held).toContain('r499');
    expect(held).toHaveLength(499);
  });

  it('loads older rows from memory, then from the core, and merges them into the held rows', async () => {
    const { core, cache } = setup(300);
    await cache.load({ limit: 100 });
    const fromMemory = await cache.loadOlder(20, 1_000_000 - 50_000);
    expect(core.calls).toHaveLength(1);
    expect(ids(fromMemory)).toEqual(Array.from({ length: 20 }, (_, i) => `r${51 + i}`));
    const crossing = await cache.loadOlder(30, 1_000_000 - 90_000);
    expect(core.calls.at(-1)).toEqual({ limit: 30, before: 1_000_000 - 90_000 });
    expect(ids(crossing)).toEqual(Array.from({ length: 30 }, (_, i) => `r${91 + i}`));
    // r0..r99 were held; r91..r120 joined them.
    expect(cache.getState().recordings).toHaveLength(121);
  });
});

describe('history cache: failures keep what is held', () => {
  it.each([
    { name: 'first page fails', failAt: [0], heldAfter: 250 },
    { name: 'second page fails', failAt: [1], heldAfter: 250 },
  ])('$name: held rows stay and the cache stays stale', async ({ failAt, heldAfter }) => {
    const { core, cache, advance } = setup(250);
    await cache.load();
    expect(cache.getState().stale).toBe(false);
    const before = core.calls.length;
    for (const i of failAt) core.failAt.add(before + i);
    advance(60_000);
    const rows = await cache.load();
    expect(rows).toHaveLength(heldAfter);
    expect(cache.getState().recordings).toHaveLength(heldAfter);
    expect(cache.getState().stale).toBe(true);
    // The next view retries instead of reading a failure as fresh.
    await cache.load();
    expect(core.calls.length).toBeGreaterThan(before + failAt[0] + 1);
  });

  it('a first load that fails leaves rows absent rather than an empty history', async () => {
    const { core, cache } = setup(10);
    core.failAt.add(0);
    expect(await cache.load()).toEqual([]);
    expect(cache.getState().recordings).toEqual([]);
    expect(cache.getState().stale).toBe(true);
    expect(cache.getState().updatedAt).toBeNull();
  });
});

describe('history cache: change notifications', () => {
  it('a voice-done during a load leaves the result stale and refreshes 250 ms later while subscribed', async () => {
    const { core, cache, voiceDone } = setup(10);
    const seen: boolean[] = [];
    const off = cache.subscribe(() => seen.push(cache.getState().stale));
    const release = core.hold();
    const load = cache.load();
    voiceDone();
    release();
    await load;
    expect(cache.getState().stale).toBe(true);
    expect(core.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(249);
    expect(core.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.calls).toHaveLength(2);
    expect(core.calls[1]).toEqual({ limit: 200, before: null });
    expect(cache.getState().stale).toBe(false);
    expect(seen.length).toBeGreaterThan(0);
    off();
  });

  it('collapses a burst into one refresh, and schedules none without listeners', async () => {
    const { core, cache, voiceDone } = setup(10);
    await cache.load();
    const off = cache.subscribe(() => {});
    voiceDone();
    await vi.advanceTimersByTimeAsync(200);
    voiceDone();
    await vi.advanceTimersByTimeAsync(250);
    expect(core.calls).toHaveLength(2);
    off();
    voiceDone();
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.calls).toHaveLength(2);
    expect(cache.getState().stale).toBe(true);
    await cache.load();
    expect(core.calls).toHaveLength(3);
  });

  it('unsubscribing the last listener cancels a pending refresh', async () => {
    const { core, cache, voiceDone } = setup(10);
    await cache.load();
    const off = cache.subscribe(() => {});
    voiceDone();
    off();
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.calls).toHaveLength(1);
  });

  it('invalidate marks stale without emptying', async () => {
    const { cache } = setup(5);
    await cache.load();
    cache.invalidate();
    expect(cache.getState()).toMatchObject({ stale: true });
    expect(cache.getState().recordings).toHaveLength(5);
  });
});

describe('merging rows', () => {
  it('replaces by id and sorts newest first', () => {
    const merged = mergeRecordings(
      [{ id: 'a', timestamp_ms: 1, polished: 'old' }, { id: 'b', timestamp_ms: 3 }],
      [{ id: 'a', timestamp_ms: 2, polished: 'new' }, { id: 'c', timestamp_ms: 5 }],
    );
    expect(merged.map((r) => [r.id, r.timestamp_ms])).toEqual([['c', 5], ['b', 3], ['a', 2]]);
    expect(merged[2].polished).toBe('new');
  });
});
