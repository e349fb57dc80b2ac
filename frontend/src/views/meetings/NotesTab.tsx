// The My Notes tab: the user's own notes, saved 600 ms after the last keystroke.
import { RichNoteText } from '../SummaryDocument';

export type NotesSaveState = 'idle' | 'saving' | 'saved';
export type NotesMode = 'preview' | 'write';

export const NOTES_SAVE_MS = 600;

const PLACEHOLDER =
  'Jot down anything from this meeting — decisions, follow-ups, your own takeaways. Markdown supported. These notes are private to you and are used as extra context when you ask the AI Chat about this meeting.';

export function NotesTab({
  notes,
  saveState,
  mode,
  onMode,
  onEdit,
}: {
  notes: string;
  saveState: NotesSaveState;
  mode: NotesMode;
  onMode: (mode: NotesMode) => void;
  onEdit: (text: string) => void;
}) {
  const filled = notes !== '';
  return (
    <div className="meeting-tab-pane">
      <div className="meeting-tab-head">
        <div className="meeting-notes-title">
          <h3 className="meeting-tab-title">My Notes</h3>
          <span className="meeting-notes-state" aria-live="polite">
            {saveState === 'saving' ? 'Saving…' : saveState === 'saved' ? 'Saved ✓' : ''}
          </span>
        </div>
        {filled && (
          <div className="meeting-seg" role="group" aria-label="Notes mode">
            {(['preview', 'write'] as const).map((m) => (
              <button key={m} type="button" aria-pressed={mode === m} onClick={() => onMode(m)}>
                {m === 'preview' ? 'Preview' : 'Write'}
              </button>
            ))}
          </div>
        )}
      </div>
      {filled && mode === 'preview' ? (
        <div className="meeting-notes-preview">
          <RichNoteText text={notes} />
        </div>
      ) : (
        <textarea
          className="meeting-notes-input"
          spellCheck
          aria-label="My notes"
          placeholder={PLACEHOLDER}
          value={notes}
          onChange={(event) => onEdit(event.target.value)}
        />
      )}
      <p className="meeting-tab-foot">Your notes are included as context in this meeting&rsquo;s AI Chat.</p>
    </div>
  );
}
