// The History page: past dictations newest first, grouped by day, with search and two filters,
// older pages on demand, per-dictation actions, Clear with undo, and the Markdown export.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { deleteRecording, exportHistory, getRecordingAudioBytes, revealDownloadedFile } from '../../shell/commandWrappers';
import { errorText } from '../../shell/errors';
import { ReadFailure } from '../ReadFailure';
import { CloseIcon } from '../../shell/icons';
import { historyCache } from '../historyCache';
import { ExportGlyph, RefreshGlyph, SearchGlyph } from './glyphs';
import { HistoryCard } from './HistoryCard';
import { HistoryPlayer } from './historyPlayer';
import {
  NO_FILTERS,
  PAGE_SIZE,
  RANGE_OPTIONS,
  UNDO_MS,
  dayGroups,
  exportFileName,
  exportMarkdown,
  filterRows,
  filtersActive,
  mergeShown,
  plural,
  restoreRow,
  restoreRows,
  sourceOptions,
  type HistoryFilters,
  type HistoryRange,
  type HistoryRow,
} from './historyRules';
import { ChoiceMenu } from './menus';
import { ViewToastStack, useViewToasts, type ViewToast } from './ViewToasts';
import './history.css';

const CLEAR_ALL_KEY = '__all__';
// Clear all sends its deletes a few at a time, so a long history does not flood the backend.
export const CLEAR_BATCH = 4;

interface Pending {
  timer: ReturnType<typeof setTimeout>;
  commit: () => void;
  ids: string[];
}

// Runs `work` over the items with at most `width` running at once; answers how many failed.
export async function settleInBatches<T>(items: readonly T[], width: number, work: (item: T) => Promise<unknown>): Promise<number> {
  let next = 0;
  let failed = 0;
  const lane = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await work(item);
      } catch {
        failed += 1;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
  return failed;
}

function SkeletonCard() {
  return (
    <div className="hx-card hx-card--skeleton" aria-hidden="true">
      <div className="skeleton" style={{ width: 30, height: 30, borderRadius: 8 }} />
      <div className="hx-card-main">
        <div className="skeleton" style={{ height: 12, width: '86%' }} />
        <div className="skeleton" style={{ height: 12, width: '64%', marginTop: 8 }} />
        <div className="skeleton" style={{ height: 10, width: '38%', marginTop: 12 }} />
      </div>
    </div>
  );
}

export function HistoryView({ onDownloadSuccess, refreshKey }: { onDownloadSuccess: (path: string) => void; refreshKey: number }) {
  const initial = historyCache.getState();
  const [rows, setRows] = useState<HistoryRow[]>(() => (initial.recordings ?? []).slice(0, PAGE_SIZE));
  const [loading, setLoading] = useState(() => initial.recordings === null);
  const [filters, setFilters] = useState<HistoryFilters>(NO_FILTERS);
  const [refreshing, setRefreshing] = useState(false);
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [hasMore, setHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  // Why the history could not be read, while nothing is held to show instead.
  const [readError, setReadError] = useState<unknown>(null);
  const { toasts, queue } = useViewToasts('history');
  const toast = useCallback((t: ViewToast) => queue.push(t), [queue]);

  const pending = useRef(new Map<string, Pending>());
  const player = useRef<HistoryPlayer | null>(null);
  if (player.current === null) player.current = new HistoryPlayer();
  const live = useRef(true);

  // Rows waiting out their undo window stay off the page whatever the cache answers.
  const withoutPending = useCallback((list: readonly HistoryRow[]) => {
    const hidden = new Set<string>();
    for (const entry of pending.current.values()) for (const id of entry.ids) hidden.add(id);
    return hidden.size === 0 ? [...list] : list.filter((row) => !hidden.has(row.id));
  }, []);

  const load = useCallback(
    async (force: boolean) => {
      if (force) setRefreshing(true);
      try {
        const answer = await historyCache.load({ limit: PAGE_SIZE, force });
        if (!live.current) return;
        setRows(withoutPending(answer));
        setHasMore(answer.length >= PAGE_SIZE);
        setReadError(answer.length === 0 ? historyCache.getState().readError : null);
      } catch {
        // The cache absorbs failed reads; nothing more to say here.
      } finally {
        if (live.current) {
          setLoading(false);
          setRefreshing(false);
        }
      }
    },
    [withoutPending],
  );

  // Follow the cache while shown; on leaving, silence the player and send every pending deletion.
  useEffect(() => {
    live.current = true;
    const follow = () => {
      const state = historyCache.getState();
      if (!state.recordings || state.stale) return;
      const fresh = withoutPending(state.recordings.slice(0, PAGE_SIZE));
      setRows((shown) => mergeShown(shown, fresh));
      setReadError(null);
      setLoading(false);
    };
    follow();
    const off = historyCache.subscribe(follow);
    const deletions = pending.current;
    const audio = player.current;
    return () => {
      live.current = false;
      off();
      audio?.stop();
      const commits = [...deletions.values()];
      deletions.clear();
      for (const entry of commits) {
        clearTimeout(entry.timer);
        entry.commit();
      }
    };
  }, [withoutPending]);

  useEffect(() => {
    void load(false);
  }, [refreshKey, load]);

  const loadOlder = async () => {
    const last = rows[rows.length - 1];
    setLoadingOlder(true);
    const answer = last ? await historyCache.loadOlder(PAGE_SIZE, last.timestamp_ms).catch(() => []) : [];
    if (!live.current) return;
    setRows((shown) => {
      const ids = new Set(shown.map((r) => r.id));
      return [...shown, ...withoutPending(answer.filter((r) => !ids.has(r.id)))];
    });
    setHasMore(answer.length >= PAGE_SIZE);
    setLoadingOlder(false);
  };

  const stopPlaying = () => {
    player.current?.stop();
    setPlayingId(null);
  };

  const togglePlay = async (row: HistoryRow) => {
    if (playingId === row.id) {
      stopPlaying();
      return;
    }
    const bytes = await getRecordingAudioBytes(row.id);
    if (!live.current) return;
    if (!bytes || bytes.length === 0) {
      toast({ kind: 'error', title: 'No audio for this take', durationMs: 2_500 });
      return;
    }
    const failed = () => {
      setPlayingId(null);
      toast({ kind: 'error', title: 'Couldn’t play audio', durationMs: 3_000 });
    };
    try {
      const started = await player.current!.start(bytes, { onEnded: () => setPlayingId(null), onError: failed });
      if (!started) return;
      if (live.current) setPlayingId(row.id);
      else player.current!.stop();
    } catch {
      if (live.current) failed();
    }
  };

  const deleteOne = (row: HistoryRow) => {
    if (pending.current.has(row.id)) return;
    if (playingId === row.id) stopPlaying();
    setRows((shown) => shown.filter((r) => r.id !== row.id));
    const commit = () => {
      pending.current.delete(row.id);
      deleteRecording(row.id).then(
        () => historyCache.invalidate(),
        () => {
          historyCache.invalidate();
          toast({ kind: 'error', title: 'Couldn’t delete', line: 'It’s back in your history.', durationMs: 4_000 });
          if (live.current) setRows((shown) => restoreRow(shown, row));
        },
      );
    };
    pending.current.set(row.id, { timer: setTimeout(commit, UNDO_MS), commit, ids: [row.id] });
    toast({
      kind: 'info',
      title: 'Recording deleted',
      durationMs: UNDO_MS,
      action: {
        label: 'Undo',
        run: () => {
          const entry = pending.current.get(row.id);
          if (!entry) return;
          clearTimeout(entry.timer);
          pending.current.delete(row.id);
          setRows((shown) => restoreRow(shown, row));
        },
      },
    });
  };

  const filtered = useMemo(() => filterRows(rows, filters, Date.now()), [rows, filters]);
  const active = filtersActive(filters);

  // Clear takes the rows the filters show, never rows the user cannot see.
  const clearShown = () => {
    setConfirmClear(false);
    const taken = filtered;
    if (taken.length === 0) return;
    // A second Clear inside the first one's window sends the first at once rather than lose it.
    const earlier = pending.current.get(CLEAR_ALL_KEY);
    if (earlier) {
      clearTimeout(earlier.timer);
      earlier.commit();
    }
    if (playingId !== null && taken.some((r) => r.id === playingId)) stopPlaying();
    const ids = new Set(taken.map((r) => r.id));
    setRows((shown) => shown.filter((r) => !ids.has(r.id)));
    const commit = () => {
      pending.current.delete(CLEAR_ALL_KEY);
      void settleInBatches(taken, CLEAR_BATCH, (row) => deleteRecording(row.id)).then((failures) => {
        historyCache.invalidate();
        if (failures === 0) return;
        toast({ kind: 'error', title: `Couldn’t delete ${plural(failures, 'recording')}`, line: 'Refreshing…', durationMs: 4_000 });
        if (live.current) void load(true);
      });
    };
    pending.current.set(CLEAR_ALL_KEY, { timer: setTimeout(commit, UNDO_MS), commit, ids: [...ids] });
    toast({
      kind: 'info',
      title: `Cleared ${plural(taken.length, 'recording')}`,
      durationMs: UNDO_MS,
      action: {
        label: 'Undo',
        run: () => {
          const entry = pending.current.get(CLEAR_ALL_KEY);
          if (!entry) return;
          clearTimeout(entry.timer);
          pending.current.delete(CLEAR_ALL_KEY);
          setRows((shown) => restoreRows(shown, taken));
        },
      },
    });
  };

  const runExport = async () => {
    if (exporting) return;
    if (filtered.length === 0) {
      toast({ kind: 'info', title: 'Nothing to export', durationMs: 2_500 });
      return;
    }
    setExporting(true);
    const now = Date.now();
    const count = filtered.length;
    try {
      const path = await exportHistory(exportMarkdown(filtered, now), exportFileName(now));
      if (typeof path === 'string' && path !== '') {
        toast({
          kind: 'success',
          title: `Exported ${plural(count, 'transcript')}`,
          line: path,
          durationMs: 6_000,
          action: { label: 'Reveal', run: () => void revealDownloadedFile(path).catch(() => {}) },
        });
      }
    } catch (err) {
      toast({ kind: 'error', title: 'Export failed', line: errorText(err), durationMs: 5_000 });
    } finally {
      if (live.current) setExporting(false);
    }
  };

  const groups = useMemo(() => dayGroups(filtered, Date.now()), [filtered]);
  const sources = useMemo(() => sourceOptions(rows), [rows]);
  const setFilter = <K extends keyof HistoryFilters>(key: K, value: HistoryFilters[K]) => setFilters((f) => ({ ...f, [key]: value }));
  const hiddenByFilters = rows.length - filtered.length;

  let body;
  if (loading) {
    body = (
      <div className="hx-list" data-state="loading">
        {[0, 1, 2, 3].map((i) => (
          <SkeletonCard key={i} />
        ))}
      </div>
    );
  } else if (rows.length === 0 && readError !== null) {
    body = <ReadFailure title="Couldn’t read your history" error={readError} retrying={refreshing} onRetry={() => void load(true)} />;
  } else if (rows.length === 0) {
    body = (
      <div className="hx-empty" data-state="empty">
        <div className="hx-empty-title">No history yet</div>
        <div className="hx-empty-desc">Hold your hotkey and speak — your dictations will show up here.</div>
      </div>
    );
  } else {
    body = (
      <>
        <div className="hx-toolbar">
          <label className="hx-search">
            <SearchGlyph size={13} />
            <input
              className="hx-search-input"
              type="text"
              placeholder="Search transcripts…"
              aria-label="Search transcripts"
              value={filters.search}
              onChange={(e) => setFilter('search', e.target.value)}
            />
            {filters.search !== '' ? (
              <button type="button" className="hx-search-clear" title="Clear search" aria-label="Clear search" onClick={() => setFilter('search', '')}>
                <CloseIcon size={11} />
              </button>
            ) : null}
          </label>
          <ChoiceMenu label="All sources" value={filters.source} options={sources} onChange={(v) => setFilter('source', v)} />
          <ChoiceMenu<HistoryRange> label="All time" value={filters.range} options={RANGE_OPTIONS} onChange={(v) => setFilter('range', v)} />
        </div>
        {filtered.length === 0 ? (
          <div className="hx-empty" data-state="no-matches">
            <div className="hx-empty-title">No matches</div>
            {active ? (
              <>
                <div className="hx-empty-desc">Try a different search or filter.</div>
                <button type="button" className="btn-ghost hx-empty-btn" onClick={() => setFilters(NO_FILTERS)}>
                  Clear filters
                </button>
              </>
            ) : (
              <div className="hx-empty-desc">Nothing here yet.</div>
            )}
          </div>
        ) : (
          <div className="hx-list" data-state="rows">
            {groups.map((group) => (
              <section key={group.label} className="hx-group" aria-label={group.label}>
                <h3 className="hx-group-head">
                  <span>{group.label}</span>
                  <span className="hx-group-count">· {group.rows.length}</span>
                </h3>
                {group.rows.map((row) => (
                  <HistoryCard
                    key={row.id}
                    row={row}
                    playing={playingId === row.id}
                    onTogglePlay={(r) => void togglePlay(r)}
                    onDelete={deleteOne}
                    onDownloaded={onDownloadSuccess}
                    toast={toast}
                  />
                ))}
              </section>
            ))}
            {hasMore ? (
              <button type="button" className="btn-ghost hx-older" disabled={loadingOlder} onClick={() => void loadOlder()}>
                {loadingOlder ? 'Loading…' : 'Load older'}
              </button>
            ) : null}
          </div>
        )}
      </>
    );
  }

  return (
    <div className="hx-root" data-view-page="history">
      <div className="hx-header">
        <div className="hx-subtitle" data-testid="history-count">
          {plural(rows.length, 'transcript')} · stored on this device
        </div>
        {rows.length > 0 ? (
          <div className="hx-header-actions">
            <button type="button" className="hx-head-btn" disabled={exporting} onClick={() => void runExport()}>
              <ExportGlyph size={13} />
              {exporting ? 'Exporting…' : 'Export'}
            </button>
            {confirmClear ? (
              <div className="hx-confirm" role="group" aria-label="Confirm clear">
                {active && hiddenByFilters > 0 ? (
                  <span className="hx-confirm-note">Only what your filters show; {plural(hiddenByFilters, 'other')} stay.</span>
                ) : null}
                <button type="button" className="hx-head-btn hx-head-btn--danger" onClick={clearShown}>
                  Clear {filtered.length}
                </button>
                <button type="button" className="hx-head-btn" onClick={() => setConfirmClear(false)}>
                  Cancel
                </button>
              </div>
            ) : (
              <button type="button" className="hx-head-btn" disabled={filtered.length === 0} onClick={() => setConfirmClear(true)}>
                Clear all
              </button>
            )}
            <button
              type="button"
              className={`hx-icon-btn hx-refresh${refreshing ? ' hx-refresh--spin' : ''}`}
              title="Refresh"
              aria-label="Refresh"
              disabled={refreshing}
              onClick={() => void load(true)}
            >
              <RefreshGlyph size={14} />
            </button>
          </div>
        ) : null}
      </div>
      {body}
      <ViewToastStack toasts={toasts} queue={queue} />
    </div>
  );
}
