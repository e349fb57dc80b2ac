// The Digest section of the Meetings page: pick ended meetings by hand or by a date range, build one
// report across them, read it, copy or export it, chat across its meetings, and reopen or delete
// the digests the core has saved.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { openExternal } from '../../shell/commandWrappers';
import { Spinner } from '../../shell/icons';
import { getConnection } from '../../shell/workspace/connection';
import { exportMeetingToLark } from '../../shell/workspace/larkExport';
import { ensureActiveWorkspace } from '../../shell/workspace/workspaces';
import { REAUTH_CODES } from './detailRules';
import { DigestReport, type ExportState } from './DigestReport';
import {
  NO_REFS_TEXT,
  PICK_WORKSPACE_TEXT,
  PRESET_RANGES,
  customSelection,
  digestCandidates,
  digestRefs,
  generateLabel,
  larkPayload,
  missingPromptText,
  notAnalysedCount,
  presetSelection,
  readDigest,
  readHistory,
  selectedCandidates,
  selectionLabel,
  type PresetRange,
} from './digestRules';
import { meetingCommands } from './meetingCommands';
import type { DigestHistoryEntry, DigestResult, MeetingListEntry, OverviewMap } from './meetingTypes';
import '../../styles/meeting-digest.css';

const NO_EXPORT: ExportState = { exporting: false, error: null, reconnect: false, url: null };

export function DigestView({ list, overviews }: { list: MeetingListEntry[]; overviews: OverviewMap }) {
  const candidates = useMemo(() => digestCandidates(list, overviews), [list, overviews]);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [customOpen, setCustomOpen] = useState(false);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [chatShown, setChatShown] = useState(true);
  const [digest, setDigest] = useState<DigestResult | null>(null);
  const [generating, setGenerating] = useState<number | null>(null);
  const [genError, setGenError] = useState<string | null>(null);
  const [missing, setMissing] = useState<{ total: number; missing: number } | null>(null);
  const [exportState, setExportState] = useState<ExportState>(NO_EXPORT);
  const [saved, setSaved] = useState<DigestHistoryEntry[]>([]);

  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const digestRef = useRef(digest);
  digestRef.current = digest;

  const loadSaved = useCallback(async () => {
    try {
      const entries = readHistory(await meetingCommands.listDigests());
      if (live.current) setSaved(entries);
    } catch {
      // the list stays as it was
    }
  }, []);
  useEffect(() => void loadSaved(), [loadSaved]);

  const selected = useMemo(() => selectedCandidates(candidates, selection), [candidates, selection]);
  const refs = useMemo(() => digestRefs(selected), [selected]);

  const toggle = (id: string) =>
    setSelection((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const generateWith = async (mode: 'skip' | 'generate') => {
    setMissing(null);
    setGenerating(refs.length);
    setGenError(null);
    setDigest(null);
    setExportState(NO_EXPORT);
    try {
      const result = readDigest(await meetingCommands.generateDigest(refs, mode));
      if (!live.current) return;
      setDigest(result);
      void loadSaved();
    } catch (err) {
      if (live.current) setGenError(rejectionText(err));
    } finally {
      if (live.current) setGenerating(null);
    }
  };

  const generate = () => {
    if (refs.length === 0) {
      setGenError(NO_REFS_TEXT);
      return;
    }
    setGenError(null);
    const notAnalysed = notAnalysedCount(selected);
    if (notAnalysed > 0) {
      setMissing({ total: refs.length, missing: notAnalysed });
      return;
    }
    void generateWith('skip');
  };

  const openSaved = async (id: string) => {
    try {
      const result = readDigest(await meetingCommands.getDigest(id));
      if (!live.current || !result) return;
      setDigest(result);
      setGenError(null);
      setExportState(NO_EXPORT);
    } catch (err) {
      if (live.current) setGenError(rejectionText(err));
    }
  };

  const deleteSaved = async (id: string) => {
    try {
      await meetingCommands.deleteDigest(id);
    } catch {
      // the reload shows what the core kept
    }
    if (!live.current) return;
    if (digestRef.current?.id === id) setDigest(null);
    void loadSaved();
  };

  const exportLark = async () => {
    const current = digestRef.current;
    if (!current) return;
    setExportState((s) => ({ ...s, exporting: true, error: null, reconnect: false }));
    const finish = (patch: Partial<ExportState>) => {
      if (live.current && digestRef.current?.id === current.id) setExportState((s) => ({ ...s, ...patch, exporting: false }));
    };
    if (!(await ensureActiveWorkspace().catch(() => false))) {
      finish({ error: PICK_WORKSPACE_TEXT });
      return;
    }
    const result = await exportMeetingToLark(larkPayload(current));
    if (result.ok) {
      finish({ url: result.url || null });
      if (result.url !== '') void openExternal(result.url);
    } else {
      finish({ error: result.message, reconnect: REAUTH_CODES.has(result.code) });
    }
  };

  const connected = getConnection() !== null;

  return (
    <div className="meeting-digest">
      <div className="meeting-digest-side">
        <div>
          <h2 className="meeting-lib-title">Digest</h2>
          <p className="meeting-lib-counts">Combine meetings into one smart report you can chat with.</p>
        </div>

        <div className="meeting-digest-ranges" role="group" aria-label="Date ranges">
          {PRESET_RANGES.map((r) => (
            <button
              key={r.id}
              type="button"
              className="meeting-filter-chip"
              onClick={() => setSelection(presetSelection(candidates, r.id as PresetRange, Date.now()))}
            >
              {r.label}
            </button>
          ))}
          <button type="button" className="meeting-filter-chip" aria-pressed={customOpen} aria-expanded={customOpen} onClick={() => setCustomOpen((o) => !o)}>
            Custom
          </button>
        </div>
        {customOpen && (
          <div className="meeting-digest-custom">
            <input type="date" className="meeting-field meeting-digest-date" aria-label="From date" value={from} onChange={(e) => setFrom(e.target.value)} />
            <span className="meeting-digest-to">to</span>
            <input type="date" className="meeting-field meeting-digest-date" aria-label="To date" value={to} onChange={(e) => setTo(e.target.value)} />
            <button type="button" className="btn-ghost meeting-digest-apply" onClick={() => setSelection(customSelection(candidates, from, to, Date.now()))}>
              Apply
            </button>
          </div>
        )}

        <div className="meeting-digest-count">
          <span>{selectionLabel(selected.length, candidates.length)}</span>
          <button type="button" className="meeting-digest-clear" onClick={() => setSelection(new Set())}>
            Clear
          </button>
        </div>

        <div className="meeting-digest-candidates">
          {candidates.length === 0 ? (
            <p className="meeting-digest-none">No ended meetings yet.</p>
          ) : (
            candidates.map((c) => {
              const on = selection.has(c.id);
              return (
                <button
                  key={c.id}
                  type="button"
                  role="checkbox"
                  aria-checked={on}
                  className="meeting-digest-candidate"
                  data-meeting-id={c.id}
                  onClick={() => toggle(c.id)}
                >
                  <span className="meeting-digest-box" data-on={on || undefined} aria-hidden="true">
                    {on && (
                      <svg width="10" height="10" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={3.5} strokeLinecap="round" strokeLinejoin="round">
                        <path d="M20 6 9 17l-5-5" />
                      </svg>
                    )}
                  </span>
                  <span className="meeting-digest-candidate-text">
                    <span className="meeting-digest-candidate-title">{c.title}</span>
                    <span className="meeting-digest-candidate-date">
                      {c.date}
                      {!c.analysed && <span className="meeting-digest-unanalysed"> · not analyzed</span>}
                    </span>
                  </span>
                </button>
              );
            })
          )}
        </div>

        {missing && (
          <div className="meeting-digest-missing" role="alert">
            <p>{missingPromptText(missing.total, missing.missing)}</p>
            <div className="meeting-digest-missing-actions">
              <button type="button" className="btn-primary" onClick={() => void generateWith('generate')}>
                Generate them first
              </button>
              <button type="button" className="btn-ghost" onClick={() => void generateWith('skip')}>
                Skip them
              </button>
            </div>
          </div>
        )}

        <button type="button" className="btn-primary meeting-digest-generate" disabled={generating !== null || refs.length === 0} onClick={generate}>
          {generating !== null ? (
            <>
              <Spinner size={14} /> Generating…
            </>
          ) : (
            generateLabel(refs.length)
          )}
        </button>
      </div>

      <div className="meeting-digest-report">
        {connected ? (
          <DigestReport
            generating={generating}
            error={genError}
            digest={digest}
            saved={saved}
            chatShown={chatShown}
            exportState={exportState}
            onToggleChat={() => setChatShown((s) => !s)}
            onCloseDigest={() => setDigest(null)}
            onExport={() => void exportLark()}
            onOpenSaved={(id) => void openSaved(id)}
            onDeleteSaved={(id) => void deleteSaved(id)}
          />
        ) : (
          <p className="meeting-digest-placeholder">Connect a workspace to build cross-meeting digests.</p>
        )}
      </div>
    </div>
  );
}
