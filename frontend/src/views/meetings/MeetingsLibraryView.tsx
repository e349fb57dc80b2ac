// The Meetings page: the meetings kept on this device with search, filters and recent tags, the
// local model check and download, new meetings, removal with undo, and the detail panel of the
// selected meeting.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import {
  getLocalModelInventory,
  getSttSetupPolicy,
  openExternal,
  requestScreenRecording,
  screenRecordingGranted,
} from '../../shell/commandWrappers';
import { CloseIcon, Spinner } from '../../shell/icons';
import { GUIDE_URL } from '../../shell/settings';
import { PlusGlyph, RefreshGlyph, SearchGlyph } from '../history/glyphs';
import { BroomGlyph, GuideGlyph, MicGlyph } from './glyphs';
import { InProgressDialog, OtherProcessingDialog, type OtherProcessing } from './LibraryDialogs';
import {
  LIBRARY_FILTERS,
  UNKNOWN_GATE,
  displayTitle,
  emptyText,
  filterMeetings,
  gateBannerLead,
  gateBannerSub,
  gateDownload,
  gateOffersDownload,
  meetingCounts,
  newMeetingTooltip,
  readGate,
  readList,
  processingCandidates,
  recentTags,
  rowProcessingStage,
  sectionLabel,
  sortMeetings,
  type LibraryFilter,
  type ModelGate,
} from './libraryRules';
import { LIST_TIMEOUT_MS, LIST_TIMEOUT_TEXT, meetingCommands, withTimeout } from './meetingCommands';
import { DigestView } from './DigestView';
import { MeetingDetailPanel, type DetailTab, type LibraryOps } from './MeetingDetailPanel';
import { MeetingRow, MeetingRowPlaceholder } from './MeetingRow';
import type { MeetingListEntry, MeetingSearchHit, OverviewMap } from './meetingTypes';
import { displayStage, readStatus } from './processingRules';
import '../../styles/meeting-library.css';

export const LIST_REFRESH_MS = 15_000;
export const MODEL_CHECK_MS = 30_000;
export const SEARCH_DELAY_MS = 220;
export const MEETINGS_GUIDE_URL = `${GUIDE_URL.replace(/\/+$/, '')}/meetings`;

const SCREEN_RECORDING_TEXT =
  'Tolvane needs Screen Recording permission to capture meeting audio. Enable it in System Settings → Privacy & Security → Screen Recording, then reopen Tolvane and try again.';

function toggled(set: ReadonlySet<string>, id: string, on: boolean): ReadonlySet<string> {
  if (set.has(id) === on) return set;
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
}

export interface MeetingsLibraryProps {
  // A meeting to open, then cleared through `onFocusHandled`.
  focusMeetingId?: string | null;
  onFocusHandled?: () => void;
  onOpenLive?: (meetingId: string) => void;
  onOpenWorkspaceSettings?: () => void;
}

export function MeetingsLibraryView({ focusMeetingId, onFocusHandled, onOpenLive, onOpenWorkspaceSettings }: MeetingsLibraryProps) {
  const [list, setList] = useState<MeetingListEntry[]>([]);
  const [overviews, setOverviews] = useState<OverviewMap>({});
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [inProgress, setInProgress] = useState<{ sessionId: string | null } | null>(null);
  const [otherProcessing, setOtherProcessing] = useState<OtherProcessing | null>(null);
  const [filter, setFilter] = useState<LibraryFilter>('all');
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [hits, setHits] = useState<Record<string, MeetingSearchHit> | null>(null);
  const [searching, setSearching] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState<DetailTab>('summary');
  const [removed, setRemoved] = useState<{ id: string; title: string } | null>(null);
  const [gate, setGate] = useState<ModelGate>(UNKNOWN_GATE);
  const [downloading, setDownloading] = useState(false);
  // Kept across selections: the player's speed, and which meetings are being reanalysed or have
  // their reanalysis editor open.
  const [speed, setSpeed] = useState(1);
  const [reanalysing, setReanalysing] = useState<ReadonlySet<string>>(() => new Set());
  const [editorOpen, setEditorOpen] = useState<ReadonlySet<string>>(() => new Set());
  // Both sections stay mounted, so the digest keeps its selection while the list is shown.
  const [section, setSection] = useState<'meetings' | 'digest'>('meetings');

  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const overviewsRef = useRef(overviews);
  overviewsRef.current = overviews;
  const listRef = useRef(list);
  listRef.current = list;
  // The panel's polls and loops ask which meeting is open at the moment they answer.
  const openIdRef = useRef<string | null>(null);
  openIdRef.current = selectedId;
  const dismissed = useRef(new Set<string>());
  const lastOpened = useRef<string | null>(null);

  const load = useCallback(async (foreground: boolean) => {
    if (foreground) setLoading(true);
    setMessage(null);
    try {
      const answer = await withTimeout(meetingCommands.list(), LIST_TIMEOUT_MS, LIST_TIMEOUT_TEXT);
      const read = readList(answer);
      if (!live.current) return;
      setList(read.list);
      setOverviews(read.overviews);
      setLoadedOnce(true);
    } catch (err) {
      if (live.current) setMessage(rejectionText(err) || 'Failed to load meetings');
    } finally {
      if (foreground && live.current) setLoading(false);
    }
  }, []);

  const refreshOverviews = useCallback(async () => {
    try {
      const read = readList(await meetingCommands.list());
      if (live.current) setOverviews(read.overviews);
    } catch {
      // the next load brings them
    }
  }, []);

  const checkGate = useCallback(async () => {
    try {
      const [policy, inventory] = await Promise.all([getSttSetupPolicy(), getLocalModelInventory()]);
      if (live.current) setGate(readGate(policy, inventory));
    } catch {
      if (live.current) setGate(UNKNOWN_GATE);
    }
  }, []);

  useEffect(() => {
    void load(true);
    void checkGate();
    const listTimer = setInterval(() => void load(false), LIST_REFRESH_MS);
    const gateTimer = setInterval(() => void checkGate(), MODEL_CHECK_MS);
    return () => {
      clearInterval(listTimer);
      clearInterval(gateTimer);
    };
  }, [load, checkGate]);

  // Rows that read as empty ask whether a job is processing them; asked again with every load
  // of the list, so a mark goes when its job ends.
  const [processingRows, setProcessingRows] = useState<Record<string, string>>({});
  const candidates = useMemo(() => processingCandidates(list, overviews).join(' '), [list, overviews]);
  useEffect(() => {
    const ids = candidates === '' ? [] : candidates.split(' ');
    let dropped = false;
    void Promise.all(
      ids.map(async (id) => {
        try {
          return [id, rowProcessingStage(readStatus(await meetingCommands.processingStatus(id), id))] as const;
        } catch {
          return [id, null] as const;
        }
      }),
    ).then((answers) => {
      if (dropped || !live.current) return;
      const marks: Record<string, string> = {};
      for (const [id, stage] of answers) if (stage !== null) marks[id] = stage;
      setProcessingRows(marks);
    });
    return () => {
      dropped = true;
    };
  }, [candidates, overviews]);

  // A request from the window to open one meeting.
  useEffect(() => {
    if (!focusMeetingId) return;
    setSection('meetings');
    setSelectedId(focusMeetingId);
    setTab('summary');
    void load(true);
    onFocusHandled?.();
  }, [focusMeetingId, onFocusHandled, load]);

  // Search: 220 ms after the last change; a newer text or list drops the pending one.
  const searchOn = search.trim() !== '';
  useEffect(() => {
    const query = search.trim();
    if (query === '') {
      setHits(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    let dropped = false;
    const timer = setTimeout(async () => {
      let found: Record<string, MeetingSearchHit> = {};
      try {
        const answer = await meetingCommands.search(
          query,
          list.map((m) => ({ id: m.id, title: m.title })),
        );
        for (const hit of Array.isArray(answer) ? answer : []) if (hit && typeof hit.id === 'string') found[hit.id] = hit;
      } catch {
        found = {};
      }
      if (dropped || !live.current) return;
      setHits(found);
      setSearching(false);
    }, SEARCH_DELAY_MS);
    return () => {
      dropped = true;
      clearTimeout(timer);
    };
  }, [search, list]);

  const activeHits = searchOn ? (hits ?? {}) : null;
  const shown = useMemo(
    () => sortMeetings(filterMeetings({ list, overviews, filter, tag: tagFilter, hits: activeHits, now: Date.now() }), activeHits),
    [list, overviews, filter, tagFilter, activeHits],
  );
  const tags = useMemo(() => recentTags(shown, overviews), [shown, overviews]);
  const counts = useMemo(() => meetingCounts(list), [list]);

  // The selection follows the filters: a meeting filtered out is closed.
  useEffect(() => {
    if (selectedId && loadedOnce && !shown.some((m) => m.id === selectedId)) setSelectedId(null);
  }, [selectedId, shown, loadedOnce]);

  // Closing the panel gives the focus back to the row that opened it.
  useEffect(() => {
    if (selectedId) {
      lastOpened.current = selectedId;
      return;
    }
    const id = lastOpened.current;
    if (!id) return;
    lastOpened.current = null;
    document.querySelector<HTMLElement>(`.meeting-row[data-meeting-id="${CSS.escape(id)}"]`)?.focus();
  }, [selectedId]);

  const openMeeting = (id: string) => {
    setSelectedId(id);
    setTab('summary');
  };

  const patchOverview = (id: string, patch: Partial<OverviewMap[string]>) =>
    setOverviews((prev) => (prev[id] ? { ...prev, [id]: { ...prev[id], ...patch } } : prev));

  const toggleFavorite = async (id: string) => {
    const next = !overviewsRef.current[id]?.favorite;
    patchOverview(id, { favorite: next });
    try {
      await meetingCommands.setFavorite(id, next);
    } catch (err) {
      console.error('[meeting] set favorite failed:', err);
    }
    void refreshOverviews();
  };

  const titleOf = (id: string) => {
    const entry = listRef.current.find((m) => m.id === id);
    return entry ? displayTitle(entry, overviewsRef.current[id]) : '';
  };

  const remove = async (id: string) => {
    try {
      await meetingCommands.setHidden(id, true);
      setRemoved({ id, title: titleOf(id) });
      patchOverview(id, { hidden: true });
      void refreshOverviews();
    } catch (err) {
      console.error('[meeting] hide failed:', err);
    }
  };

  // Shown again at once: waiting for the overviews would let the filters close the meeting.
  const unhide = async (id: string, logText: string, toAll: boolean) => {
    try {
      await meetingCommands.setHidden(id, false);
      patchOverview(id, { hidden: false });
      if (toAll) setFilter('all');
      openMeeting(id);
      void refreshOverviews();
    } catch (err) {
      console.error(logText, err);
    }
  };

  const undoRemove = () => {
    if (!removed) return;
    setRemoved(null);
    void unhide(removed.id, '[meeting] undo failed:', false);
  };

  const deleteFiles = async () => {
    if (!removed) return;
    const { id } = removed;
    setRemoved(null);
    try {
      await meetingCommands.deleteFiles(id);
      dismissed.current.delete(id);
      if (openIdRef.current === id) setSelectedId(null);
      void load(true);
    } catch (err) {
      console.error('[meeting] delete files failed:', err);
    }
  };

  const clearEmpty = async () => {
    setClearing(true);
    try {
      await meetingCommands.clearEmpty();
      await load(true);
    } catch (err) {
      console.error('[meeting] clear empty failed:', err);
    }
    setClearing(false);
  };

  const downloadModel = async () => {
    if (downloading || !gate.key) return;
    setDownloading(true);
    setMessage(null);
    try {
      const { command, args } = gateDownload(gate.key);
      await meetingCommands.run(command, args);
    } catch (err) {
      const text = rejectionText(err);
      if (text !== 'cancelled' && live.current) setMessage(`Couldn't download the transcription model: ${text}`);
    }
    if (live.current) setDownloading(false);
    await checkGate();
  };

  const create = async () => {
    setCreating(true);
    setMessage(null);
    try {
      const id = await meetingCommands.newLocal();
      onOpenLive?.(String(id));
    } catch (err) {
      setMessage(rejectionText(err) || 'Failed to create meeting');
    }
    setCreating(false);
  };

  const startMeeting = async () => {
    try {
      if (!(await screenRecordingGranted())) {
        await requestScreenRecording().catch(() => false);
        setMessage(SCREEN_RECORDING_TEXT);
        return;
      }
    } catch {
      // a failed check does not stop the start
    }
    if (gate.installed !== true) return;
    try {
      const status = await meetingCommands.engineStatus();
      if (status?.active) {
        setInProgress({ sessionId: status.session_id ?? null });
        return;
      }
    } catch {
      // a failed check does not stop the start
    }
    for (const m of listRef.current) {
      let status;
      try {
        status = readStatus(await meetingCommands.processingStatus(m.id), m.id);
      } catch {
        continue;
      }
      if (status?.running) {
        setOtherProcessing({
          meetingId: m.id,
          title: displayTitle(m, overviewsRef.current[m.id]) || 'another meeting',
          stage: displayStage(status),
          queued: status.queued,
        });
        return;
      }
    }
    await create();
  };

  const pauseAndStart = async () => {
    if (!otherProcessing) return;
    setCreating(true);
    setMessage(null);
    try {
      await meetingCommands.cancelProcessing(otherProcessing.meetingId);
    } catch (err) {
      setMessage(rejectionText(err) || 'Failed to pause current processing');
      setCreating(false);
      return;
    }
    setOtherProcessing(null);
    await create();
  };

  const ops: LibraryOps = {
    openIdRef,
    dismissed: dismissed.current,
    toggleFavorite: (id) => void toggleFavorite(id),
    remove: (id) => void remove(id),
    restore: (id) => void unhide(id, '[meeting] restore failed:', true),
    refreshOverviews: () => void refreshOverviews(),
    reloadList: () => void load(false),
    setLarkDoc: (id, url) => patchOverview(id, { lark_doc_url: url }),
    openWorkspaceSettings: () => onOpenWorkspaceSettings?.(),
    speed,
    setSpeed,
    reanalysing,
    setReanalysing: (id, on) => setReanalysing((prev) => toggled(prev, id, on)),
    editorOpen,
    setEditorOpen: (id, on) => setEditorOpen((prev) => toggled(prev, id, on)),
  };

  const selected = selectedId ? list.find((m) => m.id === selectedId) : undefined;
  const gateDownloadable = gateOffersDownload(gate);

  let body;
  if (loading && list.length === 0 && !loadedOnce) {
    body = (
      <div className="meeting-list" aria-busy="true">
        {Array.from({ length: 7 }, (_, i) => (
          <MeetingRowPlaceholder key={i} index={i} />
        ))}
      </div>
    );
  } else if (message) {
    body = (
      <div className="meeting-lib-message" role="alert">
        <p>{message}</p>
        <button type="button" className="btn-ghost" onClick={() => void load(true)}>
          Retry
        </button>
      </div>
    );
  } else if (shown.length === 0) {
    body = (
      <div className="meeting-lib-empty">
        <span className="meeting-lib-empty-mark">
          <MicGlyph size={20} />
        </span>
        <p>{emptyText(filter, search, searchOn, searching)}</p>
      </div>
    );
  } else {
    body = (
      <>
        <div className="section-label meeting-lib-section">{sectionLabel(shown, filter, searchOn)}</div>
        <div className="meeting-list">
          {shown.map((m) => (
            <MeetingRow
              key={m.id}
              meeting={m}
              overview={overviews[m.id]}
              title={displayTitle(m, overviews[m.id])}
              hit={activeHits?.[m.id]}
              selected={m.id === selectedId}
              processing={processingRows[m.id] ?? null}
              onOpen={() => openMeeting(m.id)}
              onToggleFavorite={() => void toggleFavorite(m.id)}
            />
          ))}
        </div>
      </>
    );
  }

  return (
    <section className="meeting-lib" aria-label="Meetings">
      <div className="meeting-sections" role="group" aria-label="Meetings sections">
        {(['meetings', 'digest'] as const).map((s) => (
          <button key={s} type="button" className="meeting-section-btn" aria-pressed={section === s} onClick={() => setSection(s)}>
            {s === 'meetings' ? 'Meetings' : 'Digest'}
          </button>
        ))}
      </div>
      <div className="meeting-lib-part" hidden={section !== 'meetings'}>
        <header className="meeting-lib-head">
          <div>
            <h2 className="meeting-lib-title">Meetings</h2>
            <p className="meeting-lib-counts">
              {counts.live} live · {counts.ended} ended
            </p>
          </div>
          <div className="meeting-lib-actions">
            <button
              type="button"
              className="btn-ghost meeting-lib-guide"
              title="Open the Tolvane Meetings guide"
              onClick={() => void openExternal(MEETINGS_GUIDE_URL)}
            >
              <GuideGlyph size={14} /> How to use
            </button>
            <button
              type="button"
              className={`meeting-icon-btn${clearing ? ' animate-pulse' : ''}`}
              title="Clear empty meetings"
              aria-label="Clear empty meetings"
              disabled={clearing || loading}
              onClick={() => void clearEmpty()}
            >
              <BroomGlyph size={15} />
            </button>
            <button
              type="button"
              className="meeting-icon-btn"
              title="Refresh meetings"
              aria-label="Refresh meetings"
              disabled={loading}
              onClick={() => void load(true)}
            >
              <span className={loading ? 'meeting-spin' : undefined}>
                <RefreshGlyph size={15} />
              </span>
            </button>
            <button
              type="button"
              className="btn-primary meeting-new-btn"
              title={newMeetingTooltip(gate)}
              disabled={creating || gate.installed !== true}
              onClick={() => void startMeeting()}
            >
              {creating ? <Spinner size={14} /> : <PlusGlyph size={15} />}
              New meeting
            </button>
          </div>
        </header>

        {gate.installed !== true && (
          <div className="meeting-model-banner" role="status">
            <div className="meeting-model-banner-text">
              <p className="meeting-model-banner-lead">{gateBannerLead(gate)}</p>
              <p className="meeting-model-banner-sub">{gateBannerSub(gate)}</p>
            </div>
            {gateDownloadable && (
              <button type="button" className="btn-primary" disabled={downloading} onClick={() => void downloadModel()}>
                {downloading ? (
                  <>
                    <Spinner size={13} /> Downloading…
                  </>
                ) : (
                  `Download ${gate.sizeHint ?? 'model'}`
                )}
              </button>
            )}
          </div>
        )}

        <div className="meeting-search">
          <span className="meeting-search-icon">{searching ? <Spinner size={13} /> : <SearchGlyph size={14} />}</span>
          <input
            className="meeting-search-input"
            type="search"
            aria-label="Search meetings"
            placeholder="Search title, tags, summary, notes, transcript…"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape') {
                event.preventDefault();
                setSearch('');
              }
            }}
          />
          {search !== '' && (
            <button type="button" className="meeting-search-clear" title="Clear search" aria-label="Clear search" onClick={() => setSearch('')}>
              <CloseIcon size={12} />
            </button>
          )}
        </div>

        <div className="meeting-filters" role="group" aria-label="Meeting filters">
          {LIBRARY_FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              className="meeting-filter-chip"
              aria-pressed={filter === f.id}
              onClick={() => setFilter(f.id)}
            >
              {f.label}
            </button>
          ))}
        </div>

        {(tags.length > 0 || tagFilter !== null) && (
          <div className="meeting-recent-tags">
            <span className="section-label">Recent tags</span>
            {tagFilter !== null && (
              <button type="button" className="tag-chip" data-active="true" aria-label={`Clear tag filter #${tagFilter}`} onClick={() => setTagFilter(null)}>
                #{tagFilter}
                <CloseIcon size={10} />
              </button>
            )}
            {tags
              .filter((t) => t !== tagFilter)
              .map((t) => (
                <button key={t} type="button" className="tag-chip" onClick={() => setTagFilter(t)}>
                  #{t}
                </button>
              ))}
          </div>
        )}

        {removed && (
          <div className="meeting-removed-banner" role="status">
            <span>{removed.title} removed — files still on disk.</span>
            <div className="meeting-removed-actions">
              <button type="button" className="btn-ghost" onClick={undoRemove}>
                Undo
              </button>
              <button type="button" className="btn-soft-danger" onClick={() => void deleteFiles()}>
                Delete files
              </button>
              <button type="button" className="meeting-icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setRemoved(null)}>
                <CloseIcon size={12} />
              </button>
            </div>
          </div>
        )}

        {body}

        {inProgress && (
          <InProgressDialog
            sessionId={inProgress.sessionId}
            onCancel={() => setInProgress(null)}
            onOpen={(id) => {
              setInProgress(null);
              onOpenLive?.(id);
            }}
          />
        )}
        {otherProcessing && (
          <OtherProcessingDialog
            other={otherProcessing}
            creating={creating}
            onWait={() => setOtherProcessing(null)}
            onStartAnyway={() => {
              setOtherProcessing(null);
              void create();
            }}
            onPauseAndStart={() => void pauseAndStart()}
          />
        )}
        {selected && (
          <MeetingDetailPanel
            key={selected.id}
            meeting={selected}
            overview={overviews[selected.id]}
            tab={tab}
            onTab={setTab}
            ops={ops}
            onClose={() => setSelectedId(null)}
          />
        )}
      </div>
      <div className="meeting-lib-part meeting-lib-part--digest" hidden={section !== 'digest'}>
        <DigestView list={list} overviews={overviews} />
      </div>
    </section>
  );
}
