// The newest history rows for a dashboard layout, straight from the shared cache: drawn from
// memory at once, kept current by the cache's notices, and loaded again whenever `reload` changes.
import { useEffect, useState } from 'react';
import { historyCache, type Recording } from '../historyCache';
import { DASHBOARD_ROWS } from './dashboardFigures';

interface Held {
  rows: Recording[];
  loaded: boolean;
}

function fromCache(): Held {
  const recordings = historyCache.getState().recordings;
  return { rows: recordings ? recordings.slice(0, DASHBOARD_ROWS) : [], loaded: recordings !== null };
}

export function useDashboardRows(reload: unknown): Held {
  const [held, setHeld] = useState<Held>(fromCache);
  useEffect(() => {
    let live = true;
    setHeld((prev) => {
      const now = fromCache();
      // An empty cache must not blank a layout that already shows rows.
      return now.loaded || !prev.loaded ? now : prev;
    });
    const off = historyCache.subscribe(() => {
      const recordings = historyCache.getState().recordings;
      if (live && recordings) setHeld({ rows: recordings.slice(0, DASHBOARD_ROWS), loaded: true });
    });
    void historyCache.load({ limit: DASHBOARD_ROWS }).catch(() => {});
    return () => {
      live = false;
      off();
    };
  }, [reload]);
  return held;
}
