// The selected meeting in a modal card: its title, tags and favourite; the player and the
// processing banner; and the tabs Summary, My Notes, Transcript, Actions & Decisions and AI Chat.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { rejectionText } from '../../shell/bridge';
import { openExternal } from '../../shell/commandWrappers';
import { CloseIcon, Spinner } from '../../shell/icons';
import { exportMeetingToLark } from '../../shell/workspace/larkExport';
import { PencilGlyph, PlusGlyph, StarGlyph, TrashGlyph } from '../history/glyphs';
import { formatClock, inkOf, meetingDateLabel, tagColor, wordCount } from '../meetingText';
import { ActionsPanel } from './ActionsPanel';
import { REAUTH_CODES, actionsTotal, chatNotesText, detailTitle, mergeTags, speakersLabel, typedTag, type TagChip } from './detailRules';
import { RestoreGlyph } from './glyphs';
import { audioSaveFailureText } from './failureText';
import { generateIntelligenceOnce, intelligenceInFlight, reanalysisContexts } from './intelligenceFlight';
import { MeetingAudioPlayer } from './MeetingAudioPlayer';
import { MeetingChatPanel } from './MeetingChatPanel';
import { asList, asText, meetingCommands } from './meetingCommands';
import type { ManualAction, MeetingCachedArtifacts, MeetingIntelligenceResult, MeetingListEntry, MeetingOverviewEntry } from './meetingTypes';
import { MeetingProcessingBanner } from './MeetingProcessingBanner';
import { NOTES_SAVE_MS, NotesTab, type NotesMode, type NotesSaveState } from './NotesTab';
import { downloadFileName, nextSpeed } from './playerRules';
import { bannerShown } from './processingRules';
import { SummaryTab } from './SummaryTab';
import { TranscriptPanel } from './TranscriptPanel';
import { audioAddress, useAudioPlayer } from './useAudioPlayer';
import { useProcessingTracker, type TrackerPage } from './useProcessingTracker';
import '../../styles/meeting-detail.css';
import '../../styles/meeting-player.css';

export type DetailTab = 'summary' | 'notes' | 'transcript' | 'actions' | 'chat';

// What the panel asks of the page that holds it.
export interface LibraryOps extends TrackerPage {
  toggleFavorite: (id: string) => void;
  remove: (id: string) => void;
  restore: (id: string) => void;
  setLarkDoc: (id: string, url: string) => void;
  openWorkspaceSettings: () => void;
  speed: number;
  setSpeed: (speed: number) => void;
  reanalysing: ReadonlySet<string>;
  setReanalysing: (id: string, on: boolean) => void;
  editorOpen: ReadonlySet<string>;
  setEditorOpen: (id: string, on: boolean) => void;
}

export interface MeetingDetailPanelProps {
  meeting: MeetingListEntry;
  overview: MeetingOverviewEntry | undefined;
  tab: DetailTab;
  onTab: (tab: DetailTab) => void;
  ops: LibraryOps;
  onClose: () => void;
}

const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function MeetingDetailPanel({ meeting, overview, tab, onTab, ops, onClose }: MeetingDetailPanelProps) {
  const id = meeting.id;
  const [intelligence, setIntelligence] = useState<MeetingIntelligenceResult | null>(null);
  const [intelLoading, setIntelLoading] = useState(true);
  const [intelError, setIntelError] = useState<string | null>(null);
  const [artifacts, setArtifacts] = useState<MeetingCachedArtifacts | null>(null);
  const [artifactsLoading, setArtifactsLoading] = useState(true);
  const [manual, setManual] = useState<ManualAction[]>([]);
  const [userTags, setUserTags] = useState<string[]>([]);
  const [notes, setNotes] = useState('');
  const [saveState, setSaveState] = useState<NotesSaveState>('idle');
  const [notesMode, setNotesMode] = useState<NotesMode>('write');
  const [completed, setCompleted] = useState<Set<string>>(() => new Set());
  const [tagText, setTagText] = useState('');
  const [tagEditor, setTagEditor] = useState(false);
  const [titleEditor, setTitleEditor] = useState(false);
  const [titleText, setTitleText] = useState('');
  const [context, setContext] = useState(() => reanalysisContexts.get(id) ?? '');
  const [larkExporting, setLarkExporting] = useState(false);
  const [larkError, setLarkError] = useState<string | null>(null);
  const [larkReconnect, setLarkReconnect] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [downloadNote, setDownloadNote] = useState<{ failed: boolean; text: string } | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const notesTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  const opsRef = useRef(ops);
  opsRef.current = ops;
  const stillOpen = useCallback(() => mounted.current && opsRef.current.openIdRef.current === id, [id]);

  useEffect(() => {
    mounted.current = true;
    const o = opsRef.current;
    const live = () => mounted.current;
    meetingCommands.manualActions(id).then(
      (v) => live() && setManual(asList<ManualAction>(v)),
      () => live() && setManual([]),
    );
    meetingCommands.userTags(id).then(
      (v) => live() && setUserTags(asList<string>(v)),
      () => live() && setUserTags([]),
    );
    meetingCommands.notes(id).then(
      (v) => {
        if (!live()) return;
        const text = asText(v);
        setNotes(text);
        setNotesMode(text.trim() !== '' ? 'preview' : 'write');
      },
      () => live() && setNotes(''),
    );
    meetingCommands
      .artifacts(id)
      .then(
        (v) => live() && setArtifacts(v && typeof v === 'object' ? v : null),
        () => live() && setArtifacts(null),
      )
      .finally(() => live() && setArtifactsLoading(false));
    meetingCommands
      .intelligence(id)
      .then(
        (record) => {
          if (!live() || intelligenceInFlight.has(id)) return;
          const r = record && typeof record === 'object' ? record : null;
          setIntelligence(r);
          setContext(reanalysisContexts.get(id) ?? r?.analysis_context ?? '');
        },
        (err) => {
          if (!live() || intelligenceInFlight.has(id)) return;
          setIntelligence(null);
          setIntelError(rejectionText(err));
        },
      )
      .finally(() => live() && setIntelLoading(false));
    // A generation started before this panel opened: show it running and take its result.
    const running = intelligenceInFlight.get(id);
    if (running) {
      o.setReanalysing(id, true);
      running.then(
        (r) => {
          if (!live()) return;
          const c = r?.analysis_context ?? '';
          setIntelligence(r);
          setContext(c);
          reanalysisContexts.set(id, c);
        },
        (err) => live() && setIntelError(rejectionText(err)),
      ).finally(() => opsRef.current.setReanalysing(id, false));
    }
    return () => {
      mounted.current = false;
    };
  }, [id]);

  // A pending notes save still goes out when the panel closes.
  const pendingNotes = useRef<string | null>(null);
  useEffect(
    () => () => {
      clearTimeout(notesTimer.current);
      if (pendingNotes.current !== null) void meetingCommands.setNotes(id, pendingNotes.current).catch(() => {});
    },
    [id],
  );

  const summary = intelligence?.summary ?? '';
  const transcript = artifacts?.transcript ?? '';
  const tracker = useProcessingTracker({
    meetingId: id,
    page: ops,
    hasTranscript: transcript.trim() !== '',
    hasSummary: summary.trim() !== '',
    onArtifacts: setArtifacts,
    onIntelligence: (r) => {
      setIntelligence(r);
      setIntelError(null);
    },
  });
  const processingRuns = !!tracker.status?.running;
  const reanalysing = ops.reanalysing.has(id);

  const address = audioAddress(artifacts?.audio_path);
  const player = useAudioPlayer(address, artifacts?.audio_duration_ms, ops.speed);

  // Focus starts in the card and stays there while it is open.
  useEffect(() => {
    card.current?.focus();
  }, []);

  // Escape closes the card unless a title or tag is being edited; Tab cycles inside it, also when
  // the focused control has just gone away.
  const editing = useRef(false);
  editing.current = titleEditor || tagEditor;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const box = card.current;
      if (!box) return;
      if (event.key === 'Escape') {
        if (editing.current || event.defaultPrevented) return;
        event.preventDefault();
        closeRef.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!box.contains(at)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      } else if (event.shiftKey && (at === first || at === box)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && at === last) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const title = detailTitle(meeting, overview, intelligence);
  const tags = mergeTags(overview?.tags ?? [], userTags);
  const aiItems = Array.isArray(intelligence?.action_items) ? intelligence.action_items : [];
  const decisions = Array.isArray(intelligence?.decisions) ? intelligence.decisions : [];
  const total = actionsTotal(intelligence, manual);
  const durationMs = artifacts?.audio_duration_ms || player.duration * 1000 || 0;
  const words = wordCount(transcript) || wordCount(summary) || wordCount(meeting.agenda);
  const speakers = speakersLabel(artifacts?.segments);

  const saveTitle = async () => {
    setTitleEditor(false);
    const text = titleText.trim();
    try {
      await meetingCommands.setTitle(id, text === '' ? null : text);
    } catch (err) {
      console.error('[meeting] set title failed:', err);
    }
    opsRef.current.refreshOverviews();
  };

  const addTag = async () => {
    const tag = typedTag(tagText);
    setTagText('');
    setTagEditor(false);
    if (tag === '') return;
    try {
      const next = await meetingCommands.addUserTag(id, tag);
      if (mounted.current) setUserTags(asList<string>(next));
    } catch (err) {
      console.error('[meeting] add tag failed:', err);
    }
  };

  const removeTag = async (chip: TagChip) => {
    if (chip.source === 'user') {
      try {
        const next = await meetingCommands.removeUserTag(id, chip.tag);
        if (mounted.current) setUserTags(asList<string>(next));
      } catch (err) {
        console.error('[meeting] remove tag failed:', err);
      }
      return;
    }
    try {
      await meetingCommands.dismissAiTag(id, chip.tag);
    } catch (err) {
      console.error('[meeting] dismiss tag failed:', err);
    }
    opsRef.current.refreshOverviews();
  };

  const editNotes = (text: string) => {
    setNotes(text);
    setNotesMode('write');
    setSaveState('saving');
    pendingNotes.current = text;
    clearTimeout(notesTimer.current);
    notesTimer.current = setTimeout(async () => {
      pendingNotes.current = null;
      try {
        await meetingCommands.setNotes(id, text);
        if (mounted.current) setSaveState('saved');
      } catch {
        if (mounted.current) setSaveState('idle');
      }
    }, NOTES_SAVE_MS);
  };

  const changeManual = (next: ManualAction[]) => {
    setManual(next);
    void meetingCommands.setManualActions(id, next).catch(() => {});
  };

  const reanalyze = async () => {
    if (intelLoading || opsRef.current.reanalysing.has(id) || intelligenceInFlight.has(id)) return;
    const o = opsRef.current;
    o.setEditorOpen(id, false);
    o.setReanalysing(id, true);
    setIntelError(null);
    try {
      const result = await generateIntelligenceOnce(id, context);
      if (stillOpen()) {
        const c = result?.analysis_context ?? '';
        setIntelligence(result);
        setContext(c);
        reanalysisContexts.set(id, c);
      }
      opsRef.current.refreshOverviews();
    } catch (err) {
      if (stillOpen()) setIntelError(rejectionText(err));
    }
    opsRef.current.setReanalysing(id, false);
  };

  const exportLark = async () => {
    if (summary.trim() === '') return;
    setLarkExporting(true);
    setLarkError(null);
    setLarkReconnect(false);
    const result = await exportMeetingToLark({
      title: intelligence?.title?.trim() || meeting.title,
      summary,
      action_items: aiItems.map((a) => ({ title: a.title, assignee: a.assignee ?? null })),
      decisions: decisions.map((d) => d.text).filter((t) => typeof t === 'string' && t !== ''),
    });
    if (result.ok) {
      await meetingCommands.setLarkDoc(id, result.url).catch(() => {});
      opsRef.current.setLarkDoc(id, result.url);
      if (result.url !== '') void openExternal(result.url);
    } else if (mounted.current) {
      setLarkError(result.message);
      setLarkReconnect(REAUTH_CODES.has(result.code));
    }
    if (mounted.current) setLarkExporting(false);
  };

  const download = async () => {
    const path = artifacts?.audio_path;
    if (!path || downloading) return;
    setDownloading(true);
    setDownloadNote(null);
    try {
      const saved = await meetingCommands.downloadAudio(path, downloadFileName(meeting.title, path));
      if (typeof saved === 'string' && saved !== '') {
        if (mounted.current) setDownloadNote({ failed: false, text: `Audio saved to ${saved}` });
        await meetingCommands.revealFile(saved).catch(() => {});
      }
    } catch (err) {
      console.error('[meeting] audio download failed:', err);
      if (mounted.current) setDownloadNote({ failed: true, text: audioSaveFailureText(rejectionText(err)) });
    }
    if (mounted.current) setDownloading(false);
  };

  const favorite = overview?.favorite === true;
  const starLabel = favorite ? 'Remove from favorites' : 'Add to favorites';
  const tabs: { id: DetailTab; label: string }[] = [
    { id: 'summary', label: 'Summary' },
    { id: 'notes', label: 'My Notes' },
    { id: 'transcript', label: 'Transcript' },
    { id: 'actions', label: `Actions & Decisions ${total}` },
    { id: 'chat', label: 'AI Chat' },
  ];
  const tabKey = (event: KeyboardEvent<HTMLButtonElement>, at: number) => {
    const step = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = tabs[(at + step + tabs.length) % tabs.length];
    onTab(next.id);
    card.current?.querySelector<HTMLElement>(`#meeting-tab-${next.id}`)?.focus();
  };

  return (
    <div
      className="meeting-modal-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={card}
        className="meeting-modal-card"
        role="dialog"
        aria-modal="true"
        aria-label={title || 'Meeting'}
        tabIndex={-1}
      >
        <button type="button" className="meeting-modal-close" title="Close" aria-label="Close" onClick={onClose}>
          <CloseIcon size={13} />
        </button>
        <div className="meeting-modal-body">
          <header className="meeting-detail-head">
            {titleEditor ? (
              <input
                className="meeting-title-input"
                autoFocus
                maxLength={120}
                aria-label="Meeting title"
                placeholder="Meeting title"
                value={titleText}
                onChange={(event) => setTitleText(event.target.value)}
                onBlur={() => void saveTitle()}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    void saveTitle();
                  } else if (event.key === 'Escape') {
                    event.preventDefault();
                    event.stopPropagation();
                    setTitleEditor(false);
                  }
                }}
              />
            ) : (
              <h2 className="meeting-detail-title">{title || 'Untitled meeting'}</h2>
            )}
            <div className="meeting-detail-meta">
              <span>{meetingDateLabel(meeting)}</span>
              <span>{formatClock(durationMs)}</span>
              <span>{meeting.status === 'live' ? 'Live' : 'Local'}</span>
              {speakers !== null && <span>{speakers}</span>}
              <span>{words} words</span>
              {intelligence?.model && (
                <span className="meeting-model-chip">
                  {intelligence.transcript_source ?? ''} · {intelligence.model}
                </span>
              )}
            </div>
            <div className="meeting-detail-tags">
              {tagEditor ? (
                <input
                  className="meeting-tag-input"
                  autoFocus
                  maxLength={32}
                  aria-label="Tag name"
                  placeholder="Tag name"
                  value={tagText}
                  onChange={(event) => setTagText(event.target.value)}
                  onBlur={() => void addTag()}
                  onKeyDown={(event) => {
                    if (event.key === 'Enter') {
                      event.preventDefault();
                      void addTag();
                    } else if (event.key === 'Escape') {
                      event.preventDefault();
                      event.stopPropagation();
                      setTagText('');
                      setTagEditor(false);
                    }
                  }}
                />
              ) : (
                <button type="button" className="meeting-add-tag" onClick={() => setTagEditor(true)}>
                  <PlusGlyph size={11} /> Add tag
                </button>
              )}
              {tags.map((chip) => (
                <span key={chip.tag.toLowerCase()} className="meeting-tag" data-source={chip.source} style={inkOf(tagColor(chip.tag))}>
                  #{chip.tag}
                  <button type="button" className="meeting-tag-remove" title="Remove tag" aria-label={`Remove tag ${chip.tag}`} onClick={() => void removeTag(chip)}>
                    <CloseIcon size={9} />
                  </button>
                </span>
              ))}
            </div>
            <div className="meeting-detail-actions">
              <button
                type="button"
                className="btn-ghost"
                onClick={() => {
                  setTitleText(title);
                  setTitleEditor(true);
                }}
              >
                <PencilGlyph size={13} /> Edit title
              </button>
              <button
                type="button"
                className="meeting-star"
                data-on={favorite || undefined}
                title={starLabel}
                aria-label={starLabel}
                aria-pressed={favorite}
                onClick={() => ops.toggleFavorite(id)}
              >
                <StarGlyph size={15} filled={favorite} />
              </button>
              <button type="button" className="btn-ghost" onClick={() => onTab('chat')}>
                AI Chat
              </button>
              {overview?.hidden ? (
                <button type="button" className="btn-ghost" title="Restore to list" onClick={() => ops.restore(id)}>
                  <RestoreGlyph size={13} /> Restore
                </button>
              ) : (
                <button type="button" className="meeting-icon-btn meeting-remove" title="Remove meeting" aria-label="Remove meeting" onClick={() => ops.remove(id)}>
                  <TrashGlyph size={14} />
                </button>
              )}
            </div>
          </header>

          <MeetingAudioPlayer
            player={player}
            artifactDurationMs={artifacts?.audio_duration_ms}
            downloading={downloading}
            onSpeed={() => ops.setSpeed(nextSpeed(ops.speed))}
            onDownload={() => void download()}
          />
          {downloadNote && (
            <p className="meeting-download-note" data-failed={downloadNote.failed || undefined} role={downloadNote.failed ? 'alert' : 'status'}>
              {downloadNote.text}
            </p>
          )}

          {tracker.status && bannerShown(tracker.status) && (
            <MeetingProcessingBanner
              status={tracker.status}
              retryBusy={tracker.retranscribing || intelLoading || reanalysing}
              onRetry={() => void tracker.retranscribe()}
              onRegenerate={() => {
                ops.setEditorOpen(id, true);
                onTab('summary');
              }}
              onCancel={() => void tracker.cancel()}
              onDismiss={tracker.dismiss}
            />
          )}

          <div className="meeting-tabs" role="tablist" aria-label="Meeting sections">
            {tabs.map((t, i) => (
              <button
                key={t.id}
                id={`meeting-tab-${t.id}`}
                type="button"
                role="tab"
                className="meeting-tab"
                aria-selected={tab === t.id}
                aria-controls="meeting-tab-panel"
                tabIndex={tab === t.id ? 0 : -1}
                onClick={() => onTab(t.id)}
                onKeyDown={(event) => tabKey(event, i)}
              >
                {t.label}
              </button>
            ))}
          </div>
          {reanalysing && (
            <p className="meeting-reanalysing" role="status">
              <Spinner size={13} /> Reanalyzing with your context…
            </p>
          )}

          <div id="meeting-tab-panel" role="tabpanel" aria-labelledby={`meeting-tab-${tab}`} className="meeting-tab-body">
            {tab === 'summary' && (
              <SummaryTab
                intelligence={intelligence}
                intelligenceLoading={intelLoading}
                intelligenceError={intelError}
                artifactsLoading={artifactsLoading}
                processingRuns={processingRuns}
                reanalysing={reanalysing}
                editorOpen={ops.editorOpen.has(id)}
                context={context}
                larkUrl={overview?.lark_doc_url ?? null}
                larkExporting={larkExporting}
                larkError={larkError}
                larkReconnect={larkReconnect}
                onOpenEditor={() => ops.setEditorOpen(id, true)}
                onCloseEditor={() => ops.setEditorOpen(id, false)}
                onContext={(text) => {
                  setContext(text);
                  reanalysisContexts.set(id, text);
                }}
                onReanalyze={() => void reanalyze()}
                onExport={() => void exportLark()}
                onOpenLark={() => overview?.lark_doc_url && void openExternal(overview.lark_doc_url)}
                onReconnect={ops.openWorkspaceSettings}
              />
            )}
            {tab === 'notes' && <NotesTab notes={notes} saveState={saveState} mode={notesMode} onMode={setNotesMode} onEdit={editNotes} />}
            {tab === 'transcript' && (
              <TranscriptPanel
                artifacts={artifacts}
                busy={tracker.retranscribing || processingRuns}
                onSeekSegment={player.playFromMs}
                onRetranscribe={() => void tracker.retranscribe()}
              />
            )}
            {tab === 'actions' && (
              <ActionsPanel
                aiItems={aiItems}
                decisions={decisions}
                manual={manual}
                completed={completed}
                onManual={changeManual}
                onToggleAi={(key) =>
                  setCompleted((prev) => {
                    const next = new Set(prev);
                    if (!next.delete(key)) next.add(key);
                    return next;
                  })
                }
              />
            )}
            {/* Kept mounted: the conversation lasts while the meeting is open, whichever tab shows. */}
            <div className="meeting-tab-pane meeting-tab-pane--chat" hidden={tab !== 'chat'}>
                <h3 className="meeting-tab-title">AI Chat</h3>
                <MeetingChatPanel
                  resetKey={id}
                  extraArgs={{ meetingId: id }}
                  summary={intelligence?.summary ?? null}
                  transcriptOverride={artifacts?.transcript ?? null}
                  notes={chatNotesText(notes, manual)}
                  canSend={transcript.trim() !== '' || summary.trim() !== ''}
                  unavailableLabel="This meeting has no transcript or summary to chat about yet."
                  emptyHint="Ask about this recording. Answers use the selected meeting transcript and generated MoM."
                  placeholder="Ask about this recording…"
                  onSeek={(seconds) => player.playFromMs(seconds * 1000)}
                />
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
