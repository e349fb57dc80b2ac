// Refreshing a long history: a 2,000-row load (ten pages) merged over 2,000 held rows, and the
// merge alone. Target: under 10 ms for the whole load, so a refresh never stalls a view.
// Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import { HistoryCache, mergeRecordings, type Recording } from '../src/views/historyCache';

const rows = (count: number, offset: number): Recording[] =>
  Array.from({ length: count }, (_, i) => ({ id: `r${i + offset}`, timestamp_ms: 10_000_000 - (i + offset) * 1000, word_count: 12 }));

// The core's history, shifted by 500 rows against what is held, so half the rows replace and half join.
const core = rows(2_500, 0);
const held = rows(2_000, 500);

function cacheHolding(): HistoryCache {
  let now = 0;
  const cache = new HistoryCache({
    fetchPage: async (limit, before) => core.filter((r) => before === null || r.timestamp_ms < before).slice(0, limit),
    subscribeChanges: () => {},
    now: () => (now += 100_000),
  });
  return cache;
}

describe('history refresh', () => {
  bench(
    '2,000-row load over 2,000 held rows',
    async () => {
      const cache = cacheHolding();
      await cache.loadOlder(2_000, 10_000_000 - 499_000);
      await cache.load({ limit: 2_000, force: true });
    },
    { iterations: 50 },
  );

  bench('merge of 2,000 rows over 2,000 rows', () => {
    mergeRecordings(held, core.slice(0, 2_000));
  });
});
