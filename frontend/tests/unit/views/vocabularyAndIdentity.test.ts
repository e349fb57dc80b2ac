import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeyedOnceCache } from '../../../src/views/appIdentityCache';
import { VocabularyCache, type AliasRow, type VocabRow } from '../../../src/views/vocabularyCache';

function setup() {
  const calls = { terms: 0, aliases: 0 };
  let terms: VocabRow[] = [{ term: 'Tolvane', use_count: 3 }];
  let aliases: AliasRow[] = [{ transcript_form: 'tall vain', correct_form: 'Tolvane' }];
  let failTerms = false;
  let release: (() => void) | null = null;
  let fire: () => void = () => {};
  let now = 1_000;
  const cache = new VocabularyCache({
    listTerms: async () => {
      calls.terms += 1;
      if (release === null && held) await new Promise<void>((r) => (release = r));
      if (failTerms) throw new Error('core unavailable');
      return { terms, total: terms.length };
    },
    listAliases: async () => {
      calls.aliases += 1;
      return { aliases };
    },
    subscribeChanges: (onChange) => {
      fire = onChange;
    },
    now: () => now,
  });
  let held = false;
  return {
    cache,
    calls,
    changed: () => fire(),
    advance: (ms: number) => (now += ms),
    setTerms: (next: VocabRow[]) => (terms = next),
    setAliases: (next: AliasRow[]) => (aliases = next),
    failTerms: (on: boolean) => (failTerms = on),
    hold: () => {
      held = true;
      return () => {
        held = false;
        release?.();
        release = null;
      };
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('vocabulary cache', () => {
  it('reads both lists once, answers from memory while fresh and again after 60 s', async () => {
    const v = setup();
    const first = await v.cache.load();
    expect(first).toMatchObject({ total: 1, stale: false, refreshing: false });
    expect(first.aliases).toHaveLength(1);
    await v.cache.load();
    expect(v.calls).toEqual({ terms: 1, aliases: 1 });
    v.advance(60_000);
    await v.cache.load();
    expect(v.calls).toEqual({ terms: 2, aliases: 2 });
  });

  it('shares a load in flight with a forced caller', async () => {
    const v = setup();
    const release = v.hold();
    const a = v.cache.load();
    const b = v.cache.load({ force: true });
    expect(a).toBe(b);
    release();
    await a;
    expect(v.calls.terms).toBe(1);
  });

  it('a failed read keeps the held lists and stays stale', async () => {
    const v = setup();
    await v.cache.load();
    v.failTerms(true);
    v.setAliases([]);
    const state = await v.cache.load({ force: true });
    expect(state.terms).toEqual([{ term: 'Tolvane', use_count: 3 }]);
    expect(state.aliases).toEqual([]);
    expect(state.stale).toBe(true);
    v.failTerms(false);
    await v.cache.load();
    expect(v.calls.terms).toBe(3);
  });

  it('a change refreshes with a forced load 100 ms later, only while someone listens', async () => {
    const v = setup();
    await v.cache.load();
    const off = v.cache.subscribe(() => {});
    v.setTerms([{ term: 'Tolvane' }, { term: 'Glossmere' }]);
    v.changed();
    expect(v.cache.getState().stale).toBe(true);
    await vi.advanceTimersByTimeAsync(99);
    expect(v.calls.terms).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(v.calls.terms).toBe(2);
    expect(v.cache.getState()).toMatchObject({ total: 2, stale: false });
    off();
    v.changed();
    await vi.advanceTimersByTimeAsync(500);
    expect(v.calls.terms).toBe(2);
  });

  it('a change during a load leaves the result stale and refreshes again', async () => {
    const v = setup();
    const off = v.cache.subscribe(() => {});
    const release = v.hold();
    const load = v.cache.load();
    v.changed();
    release();
    expect((await load).stale).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(v.calls.terms).toBe(2);
    expect(v.cache.getState().stale).toBe(false);
    off();
  });
});

describe('identity and icon lookups', () => {
  it('resolve once per key, share a pending lookup, and cache a failure as none', async () => {
    const asked: string[] = [];
    const cache = new KeyedOnceCache<string>(async (key) => {
      asked.push(key);
      if (key === 'broken') throw new Error('no such app');
      if (key === 'none') return null;
      return `icon:${key}`;
    });
    const [a, b] = [cache.get('com.apple.Notes'), cache.get('com.apple.Notes')];
    expect(a).toBe(b);
    expect(await a).toBe('icon:com.apple.Notes');
    expect(await cache.get('broken')).toBeNull();
    expect(await cache.get('broken')).toBeNull();
    expect(await cache.get('none')).toBeNull();
    expect(await cache.get('none')).toBeNull();
    expect(await cache.get('   ')).toBeNull();
    expect(asked).toEqual(['com.apple.Notes', 'broken', 'none']);
    expect(cache.has('broken')).toBe(true);
    expect(cache.peek('com.apple.Notes')).toBe('icon:com.apple.Notes');
  });
});
