// The meeting AI key (the knob TOLVANE_MEETING_AI_API_KEY), named by the meeting screens when
// summaries, digests and chat have no key. Saved through the meeting settings command, which keeps
// a key in the system's credential store and never in a file: without a store the key is not
// saved at all, which the section says before anyone tries. The core never sends the key back, so
// the field starts empty and says only what the last action did.
import { useEffect, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { invoke } from '../../shell/commandWrappers';
import { credentialStoreFailure, readCredentialStore, type CredentialStoreProblem } from '../../shell/credentialStore';
import { Spinner } from '../../shell/icons';
import { ReasonDetails } from '../../shell/ReasonDetails';
import { Group, Row } from './controls';

export const MEETING_AI_KEY_SETTING = 'TOLVANE_MEETING_AI_API_KEY';

const USE = `Used for meeting summaries, digests and chat (${MEETING_AI_KEY_SETTING}).`;
const FALLBACK = 'Without one, DEEPSEEK_API_KEY from the environment is used.';

export const MEETING_AI_KEY_DESCRIPTION = `${USE} Kept in your system's credential store, never in a file. ${FALLBACK}`;

// Said before a save is tried, when the program has no credential store to keep the key in.
export function keyWithoutStoreText(problem: CredentialStoreProblem): string {
  return `${USE} It can only be kept in your system's credential store, never in a file, and right now ${problem.missing}: a key saved here is not kept. ${problem.remedy} ${FALLBACK}`;
}

// A failed save in words: what is missing and what to do, the core's own text for the details.
export function keyNotSavedText(error: string): { text: string; detail: string | null } {
  const problem = credentialStoreFailure(error);
  if (problem) return { text: `The key was not saved: ${problem.missing}. ${problem.remedy}`, detail: problem.detail };
  return { text: 'The key could not be stored.', detail: error.trim() || null };
}

type Outcome = { kind: 'saved' | 'removed' } | { kind: 'failed'; text: string; detail: string | null } | null;

const OUTCOME_TEXT = { saved: 'Key saved to the credential store.', removed: 'Key removed.' } as const;

// Asked once as the section opens: the problem when there is no credential store.
function useMissingStore(): CredentialStoreProblem | null {
  const [problem, setProblem] = useState<CredentialStoreProblem | null>(null);
  useEffect(() => {
    let live = true;
    invoke('get_credential_store', {}).then(
      (answer) => {
        if (live) setProblem(readCredentialStore(answer) ?? null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return problem;
}

export function MeetingAiKeyGroup() {
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const missingStore = useMissingStore();

  const store = async (value: string | null) => {
    setBusy(true);
    setOutcome(null);
    try {
      await invoke('meeting_settings_set', { key: MEETING_AI_KEY_SETTING, value });
      setDraft('');
      setOutcome({ kind: value === null ? 'removed' : 'saved' });
    } catch (err) {
      setOutcome({ kind: 'failed', ...keyNotSavedText(rejectionText(err)) });
    } finally {
      setBusy(false);
    }
  };

  const description = missingStore ? keyWithoutStoreText(missingStore) : MEETING_AI_KEY_DESCRIPTION;
  return (
    <Group title="Meeting AI" testId="meeting-ai-key">
      <Row
        label="Meeting AI key"
        description={
          <>
            <span data-testid="meeting-ai-key-description">{description}</span>
            {missingStore?.detail && <ReasonDetails reason={missingStore.detail} />}
          </>
        }
      />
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
      <div className={`st-key-outcome${outcome?.kind === 'failed' ? ' st-key-outcome--failed' : ''}`} role="status">
        {outcome === null ? '' : outcome.kind === 'failed' ? outcome.text : OUTCOME_TEXT[outcome.kind]}
        {outcome?.kind === 'failed' && outcome.detail && <ReasonDetails reason={outcome.detail} />}
      </div>
    </Group>
  );
}
