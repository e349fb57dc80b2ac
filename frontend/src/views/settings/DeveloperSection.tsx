// The Developer section: the problem command switch, a hold-to-try button, and the project
// context profiles. The state lives with the settings container so edits survive a section switch.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { developerProblemBegin, developerProblemEnd, getDeveloperSettings, saveDeveloperSettings } from '../../shell/commandWrappers';
import { Spinner } from '../../shell/icons';
import { emptyDeveloperSettings } from '../../shell/preview';
import type { DeveloperSettings } from '../../shell/types';
import { Group, Row, Switch } from './controls';
import {
  CONTEXT_LIMIT,
  characterCount,
  footerText,
  holdDisabled,
  newProfile,
  parseAliases,
  profilesOf,
  warningText,
  type DeveloperProfile,
  type DeveloperWarning,
} from './developerRules';
import { MicIcon, PlusIcon, TrashIcon, WarningIcon } from './icons';

const freshSettings = (): DeveloperSettings => ({ ...emptyDeveloperSettings, profiles: [] });

export interface DeveloperState {
  settings: DeveloperSettings;
  warnings: DeveloperWarning[];
  loaded: boolean;
  dirty: boolean;
  busy: boolean;
  error: string;
  // What the user typed in each profile's aliases field, kept so the field shows it as typed.
  aliasDrafts: Record<string, string>;
  load: (force?: boolean) => void;
  edit: (next: DeveloperSettings) => void;
  editProfile: (id: string, change: Partial<DeveloperProfile>) => void;
  setAliasDraft: (id: string, text: string) => void;
  addProfile: () => void;
  removeProfile: (id: string) => void;
  save: () => Promise<void>;
  begin: () => void;
  end: () => void;
}

// `shown` says whether the section is on screen: an answer that comes after it left is dropped.
export function useDeveloperState(shown: boolean): DeveloperState {
  const [settings, setSettings] = useState<DeveloperSettings>(freshSettings);
  const [warnings, setWarnings] = useState<DeveloperWarning[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [aliasDrafts, setAliasDrafts] = useState<Record<string, string>>({});
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const busyRef = useRef(false);

  const load = useCallback((force = false) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    void getDeveloperSettings().then(
      (answer) => {
        busyRef.current = false;
        setBusy(false);
        if (!shownRef.current && !force) return;
        setSettings(answer.settings);
        setWarnings(answer.warnings ?? []);
        setAliasDrafts({});
        setLoaded(true);
        setDirty(false);
      },
      (err) => {
        busyRef.current = false;
        setBusy(false);
        setLoaded(true);
        if (shownRef.current) setError(rejectionText(err));
      },
    );
  }, []);

  useEffect(() => {
    if (shown && !loaded) load();
    // Loading once per window: a failed load is not retried until the window opens anew.
  }, [shown, loaded, load]);

  const edit = useCallback((next: DeveloperSettings) => {
    setSettings(next);
    setDirty(true);
    setError('');
  }, []);

  const editProfile = (id: string, change: Partial<DeveloperProfile>) =>
    edit({
      ...settings,
      profiles: profilesOf(settings).map((p) => (p.id === id ? { ...p, ...change, updated_at: Date.now() } : p)),
    });

  const save = async () => {
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      const answer = await saveDeveloperSettings(settings);
      setSettings(answer.settings);
      setWarnings(answer.warnings ?? []);
      setAliasDrafts({});
      setDirty(false);
    } catch (err) {
      setError(rejectionText(err));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const call = (run: () => Promise<unknown>) => {
    run().catch((err) => setError(rejectionText(err)));
  };

  return {
    settings,
    warnings,
    loaded,
    dirty,
    busy,
    error,
    aliasDrafts,
    load,
    edit,
    editProfile,
    setAliasDraft: (id, text) => {
      setAliasDrafts((drafts) => ({ ...drafts, [id]: text }));
      editProfile(id, { aliases: parseAliases(text) });
    },
    addProfile: () => edit({ ...settings, profiles: [...profilesOf(settings), newProfile(Date.now())] }),
    removeProfile: (id) => edit({ ...settings, profiles: profilesOf(settings).filter((p) => p.id !== id) }),
    save,
    begin: () => call(developerProblemBegin),
    end: () => call(developerProblemEnd),
  };
}

export function DeveloperSection({ state }: { state: DeveloperState }) {
  const { settings, dirty, busy } = state;
  const profiles = profilesOf(settings);
  const disabled = holdDisabled({ enabled: settings.enabled, dirty, busy });
  // An end is sent only for a press this button started, so passing over it sends nothing.
  const pressed = useRef(false);
  const press = () => {
    if (disabled || pressed.current) return;
    pressed.current = true;
    state.begin();
  };
  const release = () => {
    if (!pressed.current) return;
    pressed.current = false;
    state.end();
  };

  return (
    <div className="dev-root" data-testid="developer-section">
      <Group title="Developer problem command">
        <Row
          label="Enable add-on"
          description={
            settings.enabled
              ? 'On — problem requests use their own isolated solve flow.'
              : 'Off — normal dictation, polish, retry, Kelo, and meetings stay unchanged.'
          }
        >
          <Switch label="Enable add-on" on={settings.enabled} disabled={busy} onChange={(on) => state.edit({ ...settings, enabled: on })} />
        </Row>
        <div className="dev-hold">
          <button
            type="button"
            className="dev-hold-btn"
            disabled={disabled}
            onMouseDown={press}
            onMouseUp={release}
            onMouseLeave={release}
            onTouchStart={press}
            onTouchEnd={(event) => {
              // No emulated mouse press after the touch: it would start a second run.
              event.preventDefault();
              release();
            }}
          >
            <MicIcon size={15} />
            Hold Developer Command
          </button>
          {dirty && <span className="dev-hold-note">Save settings before testing</span>}
        </div>
        <Row
          label="Manual hold trigger"
          description="Hold to record a developer problem. It transcribes first, resolves project context locally, then pastes only the final answer."
        />
      </Group>

      <Group title="Project context profiles" badge="Local only">
        <div className="dev-intro">
          <div>
            <div className="settings-row-label">Context is a short project gist</div>
            <div className="settings-row-desc">
              Keep it to stack, architecture, known modules, conventions, and current goals. V1 does not learn from edits or sync wiki pages.
            </div>
          </div>
          <button type="button" className="btn-secondary dev-add" onClick={state.addProfile}>
            <PlusIcon size={13} /> Add
          </button>
        </div>
        {profiles.length === 0 ? (
          <p className="dev-empty">Add a project profile to let spoken aliases select context.</p>
        ) : (
          profiles.map((profile) => <ProfileCard key={profile.id} profile={profile} state={state} />)
        )}
        <div className="dev-future">
          <div className="settings-row-label">Future context source</div>
          <div className="settings-row-desc">
            Lark Wiki sync stays out of V1. When added later, it should be explicit, permissioned, source-labeled, and versioned.
          </div>
        </div>
      </Group>

      {state.error && (
        <div className="dev-error" role="alert">
          {state.error}
        </div>
      )}
      <footer className="dev-footer">
        <span className="dev-footer-state" data-testid="developer-state">
          {footerText(state)}
        </span>
        <button type="button" className="btn-primary" disabled={!dirty || busy} onClick={() => void state.save()}>
          {busy && <Spinner size={12} />}
          Save Developer Settings
        </button>
      </footer>
    </div>
  );
}

function ProfileCard({ profile, state }: { profile: DeveloperProfile; state: DeveloperState }) {
  const aliasesText = state.aliasDrafts[profile.id] ?? profile.aliases.join('\n');
  const over = profile.context.length > CONTEXT_LIMIT;
  const warnings = state.warnings.filter((w) => w.profile_id === profile.id);
  return (
    <article className="dev-card" data-testid="developer-profile" aria-label={profile.name || 'Project profile'}>
      <div className="dev-card-top">
        <label className="dev-field">
          <span className="dev-label">Project name</span>
          <input
            className="st-input"
            value={profile.name}
            placeholder="Billing service"
            onChange={(e) => state.editProfile(profile.id, { name: e.target.value })}
          />
        </label>
        <label className="dev-field">
          <span className="dev-label">Aliases</span>
          <textarea
            className="st-input dev-aliases"
            rows={3}
            value={aliasesText}
            placeholder={'billing\ninvoices\npayment api'}
            onChange={(e) => state.setAliasDraft(profile.id, e.target.value)}
          />
        </label>
        <div className="dev-card-actions">
          <Switch
            label="Profile enabled"
            title={profile.enabled ? 'Profile enabled' : 'Profile disabled'}
            on={profile.enabled}
            onChange={(on) => state.editProfile(profile.id, { enabled: on })}
          />
          <button type="button" className="st-icon-btn" title="Delete profile" aria-label="Delete profile" onClick={() => state.removeProfile(profile.id)}>
            <TrashIcon size={14} />
          </button>
        </div>
      </div>
      <label className="dev-field">
        <span className="dev-label">Context brief</span>
        <textarea
          className={over ? 'st-input dev-context over' : 'st-input dev-context'}
          rows={5}
          maxLength={CONTEXT_LIMIT}
          value={profile.context}
          placeholder={'Stack:\nArchitecture:\nKnown modules:\nConventions:\nCurrent goals:'}
          onChange={(e) => state.editProfile(profile.id, { context: e.target.value })}
        />
      </label>
      <div className="dev-card-foot">
        <span className="dev-count">{characterCount(profile.context.length)}</span>
        <span className={profile.enabled ? 'status-pill status-pill--ready' : 'status-pill'}>{profile.enabled ? 'Enabled' : 'Disabled'}</span>
      </div>
      {warnings.map((w, i) => (
        <div key={`${w.alias ?? ''}-${i}`} className="dev-warning">
          <WarningIcon size={13} />
          <span>{warningText(w)}</span>
        </div>
      ))}
    </article>
  );
}
