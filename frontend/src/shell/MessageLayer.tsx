import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { deleteVocabularyTerm, getSoundSettings, invoke, revealDownloadedFile } from './commandWrappers';
import { rejectionText } from './bridge';
import { PERMISSION_SETTINGS_COMMAND, soundSettingsHelp } from './errors';
import { BookIcon, CheckIcon, CloseIcon, ExternalIcon, HistoryIcon, RetryIcon, SparkleIcon, StarIcon } from './icons';
import { centreMessage, type RecordingFailure, type VocabToastData } from './mainRules';
import { isPcPlatform } from './platform';
import { boxesOf, fieldBoxes, toastLane } from './toastPlacement';

export const VOCAB_TOAST_MS = 6000;
export const DOWNLOAD_TOAST_MS = 7000;

interface VocabLook {
  icon: ReactNode;
  tone: 'amber' | 'muted' | 'mint';
  title: string;
  sentence: string;
}

export function vocabToastLook(toast: VocabToastData): VocabLook {
  if (toast.kind === 'starred')
    return { icon: <StarIcon size={14} />, tone: 'amber', title: 'Pinned to vocabulary', sentence: 'Tolvane will keep this even if you stop using it.' };
  if (toast.kind === 'removed')
    return { icon: <BookIcon size={14} />, tone: 'muted', title: 'Removed from vocabulary', sentence: "Tolvane won't recognise this any more." };
  if (toast.kind === 'queued')
    return { icon: <SparkleIcon size={14} />, tone: 'muted', title: 'Noticed your correction', sentence: 'Make this fix once more and Tolvane will remember it.' };
  if (toast.source === 'manual')
    return { icon: <BookIcon size={14} />, tone: 'mint', title: 'Added to vocabulary', sentence: 'Tolvane will recognise this on your next recording.' };
  return { icon: <SparkleIcon size={14} />, tone: 'mint', title: 'Tolvane learned a new word', sentence: 'Tolvane remembered your correction.' };
}

// Clears a toast a fixed time after the toast object appears; re-renders with the same object keep
// the first deadline, a new object starts a new one.
function useExpiry(item: object | null, ms: number, clear: () => void, running: boolean) {
  const clearRef = useRef(clear);
  clearRef.current = clear;
  useEffect(() => {
    if (!item || !running) return;
    const timer = setTimeout(() => clearRef.current(), ms);
    return () => clearTimeout(timer);
  }, [item, ms, running]);
}

// The desktop's sound settings program while `failure` is one they help with (no microphone, no
// sound server), asked for once such a failure shows. None when there is none.
function useSoundSettingsFor(failure: RecordingFailure | null, platform: string | undefined): string | null {
  const [program, setProgram] = useState<string | null>(null);
  const helps = failure !== null && soundSettingsHelp(failure.rawError || failure.message, platform);
  useEffect(() => {
    if (!helps) return;
    let live = true;
    getSoundSettings().then((found) => {
      if (live) setProgram(found);
    });
    return () => {
      live = false;
    };
  }, [helps]);
  return helps ? program : null;
}

const DismissButton = ({ onClick }: { onClick: () => void }) => (
  <button type="button" className="toast-icon-btn" title="Dismiss" aria-label="Dismiss" onClick={onClick}>
    <CloseIcon size={12} />
  </button>
);

export function MessageLayer({
  recordingFailure,
  vocabToast,
  downloadToast,
  errorText,
  activeView,
  platform,
  inert,
  setRecordingFailure,
  setVocabToast,
  setDownloadToast,
  setErrorText,
  onNavigate,
}: {
  recordingFailure: RecordingFailure | null;
  vocabToast: VocabToastData | null;
  downloadToast: { path: string } | null;
  errorText: string;
  activeView: string;
  platform: string | undefined;
  inert: boolean;
  setRecordingFailure: (value: RecordingFailure | null) => void;
  setVocabToast: (value: VocabToastData | null) => void;
  setDownloadToast: (value: { path: string } | null) => void;
  setErrorText: (value: string) => void;
  onNavigate: (view: string) => void;
}) {
  const shown = centreMessage({
    recordingFailure: recordingFailure !== null,
    vocabToast: vocabToast !== null,
    downloadToast: downloadToast !== null,
    activeView,
  });
  // A toast held back on the vocabulary view starts its six seconds once it can be seen.
  useExpiry(vocabToast, VOCAB_TOAST_MS, () => setVocabToast(null), activeView !== 'vocabulary');
  useExpiry(downloadToast, DOWNLOAD_TOAST_MS, () => setDownloadToast(null), true);
  const soundSettings = useSoundSettingsFor(recordingFailure, platform);

  // The lane is chosen from the toasts' boxes in the bottom lane, measured before the browser
  // paints, so a toast never shows over a field even for a frame.
  const layerRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const layer = layerRef.current;
    if (!layer) return;
    const place = () => {
      const toasts = () => boxesOf(layer.querySelectorAll('.toast, .toast-error'));
      layer.dataset.lane = 'bottom';
      const bottom = toasts();
      const fields = bottom.length === 0 ? [] : fieldBoxes(document, layer);
      layer.dataset.lane = 'top';
      const top = fields.length === 0 ? [] : toasts();
      layer.dataset.lane = toastLane(bottom, top, fields);
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  });

  let centre: ReactNode = null;
  if (shown === 'recording-failed' && recordingFailure) {
    const canRetry = recordingFailure.audioId !== '';
    centre = (
      <div className="toast toast--banner" role="status" data-testid="recording-failed">
        <span className="toast-badge toast-badge--red" aria-hidden="true">
          <CloseIcon size={12} />
        </span>
        <div className="toast-text">
          <div className="toast-title">Recording failed</div>
          <div className="toast-line" title={recordingFailure.message}>
            {recordingFailure.message}
          </div>
        </div>
        <button
          type="button"
          className="toast-btn"
          title="Open history"
          onClick={() => {
            setRecordingFailure(null);
            onNavigate('history');
          }}
        >
          <HistoryIcon size={13} /> History
        </button>
        {/* A missing microphone or sound server: the desktop's sound settings help. */}
        {soundSettings && (
          <button
            type="button"
            className="toast-btn"
            title={`Open ${soundSettings}`}
            onClick={() => {
              invoke(PERMISSION_SETTINGS_COMMAND.mic, {}).catch((err: unknown) => setErrorText(rejectionText(err)));
            }}
          >
            <ExternalIcon size={13} /> Open Sound settings
          </button>
        )}
        {/* Offered only when there is saved audio to retry: a button that cannot act is not shown. */}
        {canRetry && (
          <button
            type="button"
            className="toast-btn toast-btn--primary"
            title="Retry the recording"
            onClick={() => {
              const audioId = recordingFailure.audioId;
              setRecordingFailure(null);
              invoke('retry_recording', { audioId }).catch((err: unknown) => setErrorText(rejectionText(err)));
            }}
          >
            <RetryIcon size={13} /> Retry
          </button>
        )}
        <DismissButton onClick={() => setRecordingFailure(null)} />
      </div>
    );
  } else if (shown === 'vocabulary' && vocabToast) {
    const look = vocabToastLook(vocabToast);
    centre = (
      <div className="toast" role="status" data-testid="vocab-toast">
        <span className={`toast-badge toast-badge--${look.tone}`} aria-hidden="true">
          {look.icon}
        </span>
        <div className="toast-text">
          <div className="toast-title">{look.title}</div>
          <div className="toast-line">
            <code className="toast-term">{vocabToast.term}</code> · {look.sentence}
          </div>
        </div>
        {vocabToast.kind === 'added' && (
          <button
            type="button"
            className="toast-btn"
            onClick={() => {
              const term = vocabToast.term;
              setVocabToast(null);
              deleteVocabularyTerm(term).catch(() => {});
            }}
          >
            Undo
          </button>
        )}
        <DismissButton onClick={() => setVocabToast(null)} />
      </div>
    );
  } else if (shown === 'download' && downloadToast) {
    const showLabel = isPcPlatform(platform, 'mac') ? 'Show in folder' : 'Show in Finder';
    centre = (
      <div className="toast" role="status" data-testid="download-toast">
        <span className="toast-badge toast-badge--mint" aria-hidden="true">
          <CheckIcon size={13} />
        </span>
        <div className="toast-text">
          <div className="toast-title">Download complete</div>
          <div className="toast-line" title={downloadToast.path}>
            Saved to {downloadToast.path}
          </div>
        </div>
        <button
          type="button"
          className="toast-btn"
          title={showLabel}
          onClick={() => revealDownloadedFile(downloadToast.path).catch((err: unknown) => setErrorText(rejectionText(err)))}
        >
          Show
        </button>
        <DismissButton onClick={() => setDownloadToast(null)} />
      </div>
    );
  }

  return (
    <div ref={layerRef} className={`toast-layer${centre ? ' toast-layer--stacked' : ''}`} data-lane="bottom" inert={inert || undefined}>
      {centre && <div className="toast-centre">{centre}</div>}
      {errorText !== '' && (
        <div className="toast-error" role="alert" data-testid="error-toast">
          <span className="toast-error-text">{errorText}</span>
          <button type="button" className="toast-icon-btn" title="Close" aria-label="Close" onClick={() => setErrorText('')}>
            <CloseIcon size={12} />
          </button>
        </div>
      )}
    </div>
  );
}
