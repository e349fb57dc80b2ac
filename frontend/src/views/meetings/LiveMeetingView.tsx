// The main window while a meeting records: the live transcript, a chat over what has been said so
// far, notes, the capture controls and the end of the meeting.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { rejectionText, shellCall } from '../../shell/bridge';
import { OLD_WINDOW_TEXT } from '../../shell/bridgeBackoff';
import { LogOutIcon, Spinner } from '../../shell/icons';
import { formatClock, inkOf, speakerColor } from '../meetingText';
import { EndMeetingDialog, NotesDialog } from './LiveDialogs';
import { MicGlyph } from './glyphs';
import { ArrowLeftGlyph, MicOffGlyph, NotesGlyph, SparkGlyph } from './liveGlyphs';
import {
  CONNECTION_LOST_TEXT,
  CONNECTION_LOST_TITLE,
  LIVE_CHAT_HINT,
  captureChipLabel,
  captureChipTone,
  captureChipTooltip,
  capturing,
  durationText,
  liveTranscriptText,
  sessionButtonLabel,
  sessionButtonTone,
  sessionButtonTooltip,
  startRefusal,
  firstLinesText,
  waitingText,
  type LiveChunk,
} from './liveRules';
import { MeetingChatPanel } from './MeetingChatPanel';
import { useLiveMeeting } from './useLiveMeeting';
import '../../styles/meeting-library.css';
import '../../styles/meeting-detail.css';
import '../../styles/meeting-live.css';

// How long "Wrapping up" stays before the library takes over: long enough to read, while the
// core closes the recording.
export const WRAP_UP_SHOWN_MS = 1_500;

export interface LiveMeetingViewProps {
  meetingId: string;
  onEnded: (meetingId: string) => void;
}

// The header moves the window; its buttons stay buttons.
function startWindowDrag(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0 || event.detail > 1) return;
  if ((event.target as HTMLElement).closest('button, a, input, textarea, [data-no-drag]')) return;
  shellCall('window:start_dragging').catch((err) => console.warn('[meeting] start dragging failed', rejectionText(err)));
}

function TranscriptLines({ chunks }: { chunks: LiveChunk[] }) {
  return (
    <ol className="meeting-live-lines">
      {chunks.map((c, i) => {
        const newSpeaker = i === 0 || chunks[i - 1].speaker_id !== c.speaker_id;
        return (
          <li key={`${c.source}|${c.chunk_index}|${c.timestamp_ms}|${i}`} className="meeting-live-line" data-new-speaker={newSpeaker || undefined}>
            {newSpeaker && (
              <div className="meeting-live-speaker">
                <span className="meeting-live-speaker-name" style={inkOf(speakerColor(c.speaker_id))}>{c.speaker_name || c.speaker_id}</span>
                <time className="meeting-live-stamp">{formatClock(c.timestamp_ms)}</time>
              </div>
            )}
            <p className="meeting-live-text">{c.text}</p>
          </li>
        );
      })}
    </ol>
  );
}

export function LiveMeetingView({ meetingId, onEnded }: LiveMeetingViewProps) {
  const live = useLiveMeeting(meetingId);
  const { status, chunks, ended, busy } = live;
  const [endOpen, setEndOpen] = useState(false);
  const [notesOpen, setNotesOpen] = useState(false);
  const transcriptRef = useRef<HTMLDivElement>(null);

  const onEndedRef = useRef(onEnded);
  onEndedRef.current = onEnded;
  useEffect(() => {
    if (!ended) return;
    const timer = setTimeout(() => onEndedRef.current(meetingId), WRAP_UP_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [ended, meetingId]);

  useEffect(() => {
    const column = transcriptRef.current;
    if (column && chunks.length > 0) column.scrollTo({ top: column.scrollHeight, behavior: 'smooth' });
  }, [chunks]);

  const transcriptText = useMemo(() => liveTranscriptText(chunks).trim(), [chunks]);
  const waiting = waitingText(status);
  const firstLines = firstLinesText(status, live.now);

  if (ended) {
    return (
      <section className="meeting-live meeting-live--ended" aria-label="Live meeting">
        <div className="meeting-live-wrapup" role="status">
          <Spinner size={22} />
          <p>Wrapping up your meeting…</p>
        </div>
      </section>
    );
  }

  const refusal = status.connectionLost ? null : startRefusal(status);
  const recording = capturing(status);
  const chipTone = captureChipTone(status);
  const sessionTone = sessionButtonTone(status);
  const sessionLabel = sessionButtonLabel(status);
  return (
    <section className="meeting-live" aria-label="Live meeting" data-meeting-id={meetingId}>
      <header className="meeting-live-head drag-region" data-drag-region onMouseDown={startWindowDrag}>
        <button type="button" className="meeting-icon-btn" title="Back to meetings" aria-label="Back to meetings" onClick={() => setEndOpen(true)}>
          <ArrowLeftGlyph size={15} />
        </button>
        <h1 className="meeting-live-title">Live Meeting</h1>
        <button type="button" className="btn-ghost meeting-live-leave" title="Leave meeting" disabled={busy} onClick={() => setEndOpen(true)}>
          Leave
        </button>
      </header>

      {status.connectionLost && (
        <p className="meeting-live-refusal" role="alert" data-testid="meeting-connection-lost">
          <strong>{CONNECTION_LOST_TITLE}</strong>
          <span>{live.oldWindow ? OLD_WINDOW_TEXT : CONNECTION_LOST_TEXT}</span>
        </p>
      )}
      {refusal && (
        <p className="meeting-live-refusal" role="alert" data-testid="meeting-start-refusal">
          <strong>{refusal.cause}</strong>
          <span>{refusal.reason}</span>
        </p>
      )}

      <div className="meeting-live-duration" title="Meeting duration">
        <span className="meeting-live-duration-dot" data-on={recording || undefined} aria-hidden="true" />
        <span className="tabular-nums">{durationText(status.startedAt, live.now)}</span>
      </div>

      <div className="meeting-live-body">
        <div className="meeting-live-column meeting-live-transcript" ref={transcriptRef}>
          <h2 className="section-label meeting-live-heading">Transcript</h2>
          {chunks.length === 0 ? (
            <div className="meeting-live-waiting" role="status">
              {!refusal && <Spinner size={16} />}
              <p>{waiting}</p>
              {firstLines && <p className="meeting-live-first-lines">{firstLines}</p>}
            </div>
          ) : (
            <TranscriptLines chunks={chunks} />
          )}
        </div>

        <section className="meeting-live-column meeting-live-chat" aria-label="Meeting AI Chat">
          <div className="meeting-live-chat-head">
            <span className="meeting-live-chat-mark" aria-hidden="true">
              <SparkGlyph size={15} />
            </span>
            <div className="meeting-live-chat-titles">
              <h2 className="meeting-live-chat-title">Meeting AI Chat</h2>
              <p className="meeting-live-chat-sub">Live context so far</p>
            </div>
            <button type="button" className="btn-ghost meeting-live-notes-btn" title="Open notes" onClick={() => setNotesOpen(true)}>
              <NotesGlyph size={13} /> Notes
            </button>
          </div>
          <MeetingChatPanel
            resetKey={meetingId}
            extraArgs={{ meetingId }}
            summary={null}
            transcriptOverride={transcriptText}
            notes={live.notes === '' ? null : live.notes}
            canSend={transcriptText !== ''}
            unavailableLabel={waiting}
            emptyHint={LIVE_CHAT_HINT}
            placeholder="Ask about the live meeting"
          />
        </section>
      </div>

      <div className="meeting-live-controls">
        <div className="meeting-live-bar" role="toolbar" aria-label="Meeting controls">
          <button type="button" className="meeting-live-hangup" title="End meeting now" aria-label="End meeting now" onClick={live.endLocally}>
            <LogOutIcon size={16} />
          </button>
          <button
            type="button"
            className="meeting-live-session"
            data-tone={sessionTone}
            title={sessionButtonTooltip(status)}
            disabled={!status.active || status.connectionLost || busy}
            onClick={live.toggleMute}
          >
            {busy ? <Spinner size={14} /> : recording ? <MicGlyph size={14} /> : <MicOffGlyph size={14} />}
            <span>{sessionLabel}</span>
            {recording && <span className="meeting-live-pulse" aria-hidden="true" />}
          </button>
          <span className="meeting-live-chip" data-tone={chipTone} title={captureChipTooltip(status)}>
            <span className="meeting-live-chip-dot" data-pulse={recording || undefined} aria-hidden="true" />
            {captureChipLabel(status)}
          </span>
        </div>
        {live.actionError && (
          <p className="meeting-live-error" role="alert">
            {live.actionError}
          </p>
        )}
      </div>

      {endOpen && (
        <EndMeetingDialog
          busy={busy}
          onKeep={() => setEndOpen(false)}
          onEnd={() => {
            setEndOpen(false);
            live.endLocally();
          }}
        />
      )}
      {notesOpen && <NotesDialog notes={live.notes} state={live.notesState} onChange={live.editNotes} onClose={() => setNotesOpen(false)} />}
    </section>
  );
}
