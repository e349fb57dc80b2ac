// The meeting AI key (the knob TOLVANE_MEETING_AI_API_KEY), named by the meeting screens when
// summaries, digests and chat have no key. Saved through the meeting settings command, which keeps
// a key in the system's credential store and never in a file; the core never sends it back, so
// the field starts empty and says only what the last action did.
import { useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { invoke } from '../../shell/commandWrappers';
import { Spinner } from '../../shell/icons';
import { Group, Row } from './controls';

export const MEETING_AI_KEY_SETTING = 'TOLVANE_MEETING_AI_API_KEY';

export const MEETING_AI_KEY_DESCRIPTION =
  `Used for meeting summaries, digests and chat (${MEETING_AI_KEY_SETTING}). Kept in your system's credential store, never in a file. Without one, DEEPSEEK_API_KEY from the environment is used.`;

type Outcome = { kind: 'saved' | 'removed' } | { kind: 'failed'; text: string } | null;

const OUTCOME_TEXT = { saved: 'Key saved to the credential store.', removed: 'Key removed.' } as const;

export function MeetingAiKeyGroup() {
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);

  const store = async (value: string | null) => {
    setBusy(true);
    setOutcome(null);
    try {
      await invoke('meeting_settings_set', { key: MEETING_AI_KEY_SETTING, value });
      setDraft('');
      setOutcome({ kind: value === null ? 'removed' : 'saved' });
    } catch (err) {
      setOutcome({ kind: 'failed', text: rejectionText(err) || 'The key could not be stored.' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Group title="Meeting AI" testId="meeting-ai-key">
      <Row label="Meeting AI key" description={MEETING_AI_KEY_DESCRIPTION} />
      <div className="st-key-field">
        <input
          className="st-input st-key-input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          aria-label="Meeting AI key"
          placeholder="Paste a key"
          value={draft}
          disabled={busy}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && draft.trim() !== '') void store(draft.trim());
          }}
        />
        <button type="button" className="btn-secondary" disabled={busy || draft.trim() === ''} onClick={() => void store(draft.trim())}>
          {busy && <Spinner size={12} />}
          Save
        </button>
        <button type="button" className="btn-ghost" disabled={busy} onClick={() => void store(null)}>
          Remove
        </button>
      </div>
      <p className={`st-key-outcome${outcome?.kind === 'failed' ? ' st-key-outcome--failed' : ''}`} role="status">
        {outcome === null ? '' : outcome.kind === 'failed' ? outcome.text : OUTCOME_TEXT[outcome.kind]}
      </p>
    </Group>
  );
}
