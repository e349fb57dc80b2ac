// One past dictation on the History page: its text (collapsed past 60 words), the meta line, the
// pre-polish transcript on request, and its actions (copy, play, the card menu).
import { useEffect, useRef, useState } from 'react';
import { isShellRuntime, shellInvoke } from '../../shell/bridge';
import { getRecordingAudioBytes } from '../../shell/commandWrappers';
import { errorText } from '../../shell/errors';
import { CheckIcon, CopyIcon } from '../../shell/icons';
import { AppIcon } from '../AppIcon';
import { audioFileName, transcriptLabel } from '../displayRules';
import { AppGlyph, DownloadGlyph, MoreGlyph, PauseGlyph, PlayGlyph, TrashGlyph } from './glyphs';
import {
  collapsedText,
  copyOriginalText,
  copyPolishedText,
  metaItems,
  originalWorthShowing,
  polishedText,
  rowSource,
  wordsOf,
  type HistoryRow,
} from './historyRules';
import { useMenu } from './menus';
import type { ViewToast } from './ViewToasts';

const COPIED_MS = 1_600;

export async function copyText(value: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(value);
    return true;
  } catch {
    return false;
  }
}

// Saves the recording into Downloads; answers the path, or the text to show when it failed.
async function downloadAudio(row: HistoryRow): Promise<{ path: string } | { error: string }> {
  const fallback = 'Couldn’t save the audio.';
  if (!isShellRuntime()) return { error: fallback };
  try {
    const path = await shellInvoke('download_recording_audio', { id: row.id, filename: audioFileName(row) });
    return typeof path === 'string' && path !== '' ? { path } : { error: fallback };
  } catch (err) {
    return { error: errorText(err, fallback) };
  }
}

// Whether the recording has audio: an audio id says so; without one the bytes are asked once.
function useHasAudio(row: HistoryRow): boolean {
  const audioId = typeof row.audio_id === 'string' ? row.audio_id : '';
  const [probed, setProbed] = useState<{ id: string; has: boolean }>({ id: '', has: false });
  useEffect(() => {
    if (audioId !== '') return;
    let live = true;
    void getRecordingAudioBytes(row.id).then((bytes) => {
      if (live) setProbed({ id: row.id, has: !!bytes && bytes.length > 0 });
    });
    return () => {
      live = false;
    };
  }, [row.id, audioId]);
  return audioId !== '' || (probed.id === row.id && probed.has);
}

function useFlag(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const raise = () => {
    setOn(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  return [on, raise];
}

export function HistoryCard({
  row,
  playing,
  onTogglePlay,
  onDelete,
  onDownloaded,
  toast,
}: {
  row: HistoryRow;
  playing: boolean;
  onTogglePlay: (row: HistoryRow) => void;
  onDelete: (row: HistoryRow) => void;
  onDownloaded: (path: string) => void;
  toast: (toast: ViewToast) => void;
}) {
  const hasAudio = useHasAudio(row);
  const [expanded, setExpanded] = useState(false);
  const [showOriginal, setShowOriginal] = useState(false);
  const [copied, flashCopied] = useFlag(COPIED_MS);
  const [originalCopied, flashOriginalCopied] = useFlag(COPIED_MS);
  const [downloading, setDownloading] = useState(false);
  const menu = useMenu();

  const body = polishedText(row);
  const words = wordsOf(row);
  const collapsed = collapsedText(body, words);
  const original = originalWorthShowing(row);
  const appKey = typeof row.target_app === 'string' ? row.target_app.trim() : '';
  const source = rowSource(row);
  const metaLine = metaItems(row);

  const copyPolished = async () => {
    if (!(await copyText(copyPolishedText(row)))) return;
    flashCopied();
    toast({ kind: 'success', title: 'Copied to clipboard', durationMs: 2_000 });
  };
  const copyOriginal = async () => {
    if (!(await copyText(copyOriginalText(row)))) return;
    flashOriginalCopied();
    toast({ kind: 'success', title: 'Original copied', durationMs: 2_000 });
  };
  const download = async () => {
    if (!hasAudio || downloading) return;
    setDownloading(true);
    const result = await downloadAudio(row);
    if ('path' in result) onDownloaded(result.path);
    else toast({ kind: 'error', title: 'Download failed', line: result.error, durationMs: 4_000 });
    setDownloading(false);
  };
  const choose = (run: () => void) => {
    menu.close(true);
    run();
  };

  return (
    <article
      className={`hx-card${playing ? ' hx-card--playing' : ''}${menu.open ? ' hx-card--menu' : ''}`}
      data-row-id={row.id}
    >
      <div className="hx-card-icon">
        {appKey !== '' ? (
          <AppIcon appKey={appKey} label={source} size={30} radius={8} fallbackSize={14} />
        ) : (
          <span className="hx-app-glyph" title={source}>
            <AppGlyph size={15} />
          </span>
        )}
      </div>
      <div className="hx-card-main">
        {body === '' ? (
          <p className="hx-text hx-text--empty">No text — nothing was typed for this take.</p>
        ) : (
          <p className="hx-text">
            {collapsed !== null && !expanded ? collapsed : body}
            {collapsed !== null ? (
              <>
                {' '}
                <button type="button" className="hx-more" onClick={() => setExpanded(!expanded)}>
                  {expanded ? 'Show less' : '… more'}
                </button>
              </>
            ) : null}
          </p>
        )}
        <div className="hx-meta">
          {metaLine.map((item, i) => (
            <span key={i} className="hx-meta-item">
              {i > 0 ? <span className="hx-sep">·</span> : null}
              {item}
            </span>
          ))}
          {original !== '' ? (
            <span className="hx-meta-item">
              <span className="hx-sep">·</span>
              <button type="button" className="hx-link" aria-expanded={showOriginal} onClick={() => setShowOriginal(!showOriginal)}>
                {showOriginal ? 'Hide raw STT' : 'Show original'}
              </button>
            </span>
          ) : null}
          {playing ? (
            <span className="hx-meta-item">
              <span className="hx-sep">·</span>
              <span className="hx-playing">
                <span className="hx-playing-dot" aria-hidden="true" />
                Playing
              </span>
            </span>
          ) : null}
        </div>
        {showOriginal && original !== '' ? (
          <div className="hx-original">
            <div className="hx-original-head">
              <span className="section-label">{transcriptLabel(row)}</span>
              <button type="button" className="hx-chip-btn" onClick={() => void copyOriginal()}>
                {originalCopied ? <CheckIcon size={12} /> : <CopyIcon size={12} />}
                {originalCopied ? 'Copied' : 'Copy'}
              </button>
            </div>
            <pre className="hx-original-text">{original}</pre>
          </div>
        ) : null}
      </div>
      <div className="hx-actions">
        <button type="button" className="hx-icon-btn" title="Copy polished text" aria-label="Copy polished text" onClick={() => void copyPolished()}>
          {copied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
        </button>
        {hasAudio ? (
          <button
            type="button"
            className={`hx-icon-btn${playing ? ' hx-icon-btn--on' : ''}`}
            title={playing ? 'Pause' : 'Play'}
            aria-label={playing ? 'Pause' : 'Play'}
            onClick={() => onTogglePlay(row)}
          >
            {playing ? <PauseGlyph size={13} /> : <PlayGlyph size={13} />}
          </button>
        ) : null}
        <div className="hx-menu-anchor">
          <button
            ref={menu.buttonRef}
            type="button"
            className="hx-icon-btn"
            title="More options"
            aria-label="More options"
            aria-haspopup="menu"
            aria-expanded={menu.open}
            onClick={() => menu.setOpen(!menu.open)}
            onKeyDown={menu.onButtonKeyDown}
          >
            <MoreGlyph size={14} />
          </button>
          {menu.open ? (
            <div ref={menu.listRef} role="menu" aria-label="Dictation actions" className="hx-popover hx-card-menu" onKeyDown={menu.onListKeyDown}>
              <button type="button" role="menuitem" className="hx-menu-item" disabled={!hasAudio} onClick={() => choose(() => onTogglePlay(row))}>
                <span className="hx-menu-check">{playing ? <PauseGlyph size={12} /> : <PlayGlyph size={12} />}</span>
                {playing ? 'Pause' : 'Play recording'}
              </button>
              <button type="button" role="menuitem" className="hx-menu-item" disabled={!hasAudio || downloading} onClick={() => choose(() => void download())}>
                <span className="hx-menu-check">
                  <DownloadGlyph size={12} />
                </span>
                Download audio
              </button>
              <button type="button" role="menuitem" className="hx-menu-item" onClick={() => choose(() => void copyPolished())}>
                <span className="hx-menu-check">
                  <CopyIcon size={12} />
                </span>
                Copy polished text
              </button>
              <button type="button" role="menuitem" className="hx-menu-item" onClick={() => choose(() => void copyOriginal())}>
                <span className="hx-menu-check">
                  <CopyIcon size={12} />
                </span>
                Copy original
              </button>
              <div className="hx-menu-rule" role="separator" />
              <button type="button" role="menuitem" className="hx-menu-item hx-menu-item--danger" onClick={() => choose(() => onDelete(row))}>
                <span className="hx-menu-check">
                  <TrashGlyph size={12} />
                </span>
                Delete
              </button>
            </div>
          ) : null}
        </div>
      </div>
    </article>
  );
}
