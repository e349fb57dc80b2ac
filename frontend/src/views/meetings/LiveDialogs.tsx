// The live view's two dialogs: ending the meeting, and the notes taken while it records. Both close
// with Escape or a click outside, and give the focus back to what opened them.
import { useEffect, useRef, type ReactNode } from 'react';
import { CloseIcon } from '../../shell/icons';
import type { NotesSaveState } from './useLiveMeeting';

function LiveDialog({
  label,
  className,
  onClose,
  children,
}: {
  label: string;
  className: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const card = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = card.current?.querySelector<HTMLElement>('[data-autofocus]') ?? card.current?.querySelector<HTMLElement>('button:not(:disabled)');
    first?.focus();
    const key = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
    };
    window.addEventListener('keydown', key, true);
    return () => {
      window.removeEventListener('keydown', key, true);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    <div
      className="meeting-modal-overlay meeting-live-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={card} className={className} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function EndMeetingDialog({ busy, onKeep, onEnd }: { busy: boolean; onKeep: () => void; onEnd: () => void }) {
  return (
    <LiveDialog label="End this meeting?" className="meeting-dialog meeting-live-end" onClose={onKeep}>
      <h3 className="meeting-dialog-title">End this meeting?</h3>
      <p className="meeting-dialog-text">Recording will stop and the meeting will be processed into a summary.</p>
      <div className="meeting-dialog-actions">
        <button type="button" className="btn-ghost" onClick={onKeep}>
          Keep recording
        </button>
        <button type="button" className="meeting-live-end-btn" disabled={busy} onClick={onEnd}>
          End meeting
        </button>
      </div>
    </LiveDialog>
  );
}

const SAVE_STATE_TEXT: Record<NotesSaveState, string> = { idle: '', saving: 'Saving…', saved: 'Saved' };

export function NotesDialog({ notes, state, onChange, onClose }: { notes: string; state: NotesSaveState; onChange: (text: string) => void; onClose: () => void }) {
  return (
    <LiveDialog label="Notes" className="meeting-dialog meeting-live-notes" onClose={onClose}>
      <div className="meeting-live-notes-head">
        <h3 className="meeting-dialog-title">Notes</h3>
        <span className="meeting-live-notes-state" role="status" data-state={state}>
          {SAVE_STATE_TEXT[state]}
        </span>
        <button type="button" className="meeting-icon-btn meeting-live-notes-close" title="Close notes" aria-label="Close notes" onClick={onClose}>
          <CloseIcon size={13} />
        </button>
      </div>
      <textarea
        className="meeting-live-notes-input"
        aria-label="Notes"
        placeholder="Notes..."
        spellCheck
        data-autofocus
        value={notes}
        onChange={(event) => onChange(event.target.value)}
      />
    </LiveDialog>
  );
}
