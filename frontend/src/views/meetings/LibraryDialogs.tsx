// The two questions the new-meeting button may ask first: another meeting is being recorded, or
// another one is being processed.
import { useEffect, useRef, type ReactNode } from 'react';
import { Spinner } from '../../shell/icons';
import { stageLabel } from './processingRules';

function SmallDialog({ title, onOutside, children }: { title: string; onOutside: () => void; children: ReactNode }) {
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    card.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, []);
  return (
    <div
      className="meeting-modal-overlay meeting-dialog-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onOutside();
      }}
    >
      <div ref={card} className="meeting-dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h3 className="meeting-dialog-title">{title}</h3>
        {children}
      </div>
    </div>
  );
}

export function InProgressDialog({ sessionId, onCancel, onOpen }: { sessionId: string | null; onCancel: () => void; onOpen: (id: string) => void }) {
  return (
    <SmallDialog title="A meeting is already in progress" onOutside={onCancel}>
      <p className="meeting-dialog-text">Finish the current meeting before starting a new one.</p>
      <div className="meeting-dialog-actions">
        <button type="button" className="btn-ghost" onClick={onCancel}>
          Cancel
        </button>
        {sessionId && (
          <button type="button" className="btn-primary" onClick={() => onOpen(sessionId)}>
            Open it
          </button>
        )}
      </div>
    </SmallDialog>
  );
}

export interface OtherProcessing {
  meetingId: string;
  title: string;
  stage: string;
  queued: boolean;
}

export function OtherProcessingDialog({
  other,
  creating,
  onWait,
  onStartAnyway,
  onPauseAndStart,
}: {
  other: OtherProcessing;
  creating: boolean;
  onWait: () => void;
  onStartAnyway: () => void;
  onPauseAndStart: () => void;
}) {
  const state = other.queued ? 'queued' : stageLabel(other.stage).toLowerCase();
  return (
    <SmallDialog title="Another meeting is processing" onOutside={() => !creating && onWait()}>
      <p className="meeting-dialog-text">
        You can record now. Tolvane keeps one Whisper model loaded at a time, so RAM should not double-spike, but live
        transcript may arrive late while <strong>{other.title}</strong> is {state}.
      </p>
      <p className="meeting-dialog-text">
        For smoother live transcript, pause current processing first. You can resume it later with Re-transcribe.
      </p>
      <div className="meeting-dialog-actions">
        <button type="button" className="btn-ghost" disabled={creating} onClick={onWait}>
          Wait
        </button>
        <button type="button" className="btn-ghost" disabled={creating} onClick={onStartAnyway}>
          Start anyway
        </button>
        <button type="button" className="btn-primary" disabled={creating} onClick={onPauseAndStart}>
          {creating ? (
            <>
              <Spinner size={13} /> Pausing…
            </>
          ) : (
            'Pause processing & start'
          )}
        </button>
      </div>
    </SmallDialog>
  );
}
