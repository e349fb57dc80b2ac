// The settings sections and the state several of them share: the two preference records, the save
// state of backend writes, the persona draft, and each larger section's state, kept here so that
// it survives switching sections while the window stays open.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AppearanceSettings } from '../../shell/AppearanceSettings';
import { shellCall } from '../../shell/bridge';
import { getDesktopPrefs, getPreferences, openExternal, patchPreferences, setDesktopPrefs } from '../../shell/commandWrappers';
import { CheckIcon, Spinner } from '../../shell/icons';
import { isPcPlatform } from '../../shell/platform';
import { GUIDE_URL } from '../../shell/settings';
import type { ThemePreference } from '../../shell/theme';
import type { AppSnapshot } from '../../shell/types';
import { NotificationPreferences } from '../../statusbar/NotificationPreferences';
import { SoftwareUpdateRow } from '../../statusbar/SoftwareUpdateRow';
import { HotkeyPicker } from '../HotkeyPicker';
import { Group, Row, Segmented, Switch } from './controls';
import { DeveloperSection, useDeveloperState } from './DeveloperSection';
import { WorkspacePanel } from '../workspace/WorkspacePanel';
import { DeveloperLog, RuntimeLogs, useDeveloperLogState, useRuntimeLogState } from './LogViews';
import { PermissionsSection, usePermissionState, type PermissionCallbacks } from './PermissionsSection';
import {
  ABOUT_TECH_LINE,
  DEFAULT_DESKTOP_PREFS,
  DEFAULT_SECTION,
  OUTPUT_LANGUAGES,
  SAVE_ERROR_TEXT,
  TONE_PRESETS,
  TRANSCRIPTION_LANGUAGES,
  UPDATE_CHANNELS,
  channelRow,
  diagnosticsRow,
  launchDescription,
  personaValue,
  prefText,
  type BackendPrefs,
  type DesktopPrefs,
} from './sections';
import { MeetingAiKeyGroup } from './MeetingAiKeyGroup';
import { SpeechRecognitionPanel } from './SpeechRecognitionPanel';
import { useBuildFacts } from './useBuildFacts';

export interface SettingsCommonProps extends PermissionCallbacks {
  snapshot: AppSnapshot | null;
  performanceMonitorEnabled: boolean;
  onPerformanceMonitorChange: (on: boolean) => void;
  onWorkspaceDisconnect: () => void;
  theme?: ThemePreference;
  onThemeChange?: (preference: ThemePreference) => void;
}

export interface SettingsContentProps extends SettingsCommonProps {
  section?: string;
  hideHeader?: boolean;
  embedded?: boolean;
  // Raised by the window's Refresh button: the active section reads its data again.
  refreshKey?: number;
}

// The version of the running program: null while unknown, "?" when it cannot be read.
export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    shellCall('app:version').then(
      (v) => live && setVersion(typeof v === 'string' && v !== '' ? v : '?'),
      () => live && setVersion('?'),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export function SettingsContent(props: SettingsContentProps) {
  const section = props.section ?? DEFAULT_SECTION;
  const platform = props.snapshot?.platform;
  const version = useAppVersion();
  const [backend, setBackend] = useState<BackendPrefs | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [local, setLocal] = useState<DesktopPrefs>(() => ({ ...DEFAULT_DESKTOP_PREFS }));
  const [persona, setPersona] = useState('');
  const [personaDirty, setPersonaDirty] = useState(false);
  // Raised by a refresh: the sections that read their own data on mount are mounted anew.
  const [remountKey, setRemountKey] = useState(0);
  const backendRef = useRef(backend);
  backendRef.current = backend;
  const localRef = useRef(local);
  localRef.current = local;
  const live = useRef(true);

  const developer = useDeveloperState(section === 'developer');
  const runtimeLogs = useRuntimeLogState(section === 'debug');
  const developerLog = useDeveloperLogState();
  const permissions = usePermissionState(local.browser_context_enabled);
  const onRefreshPermissions = props.onRefreshPermissions;
  const buildFacts = useBuildFacts(section === 'about' || section === 'notifications');

  const readLocal = useCallback(() => {
    getDesktopPrefs().then(
      (prefs) => {
        if (live.current && prefs) setLocal({ ...DEFAULT_DESKTOP_PREFS, ...prefs } as DesktopPrefs);
      },
      () => {},
    );
  }, []);

  const readBackend = useCallback(async () => {
    const prefs = await getPreferences();
    if (live.current && prefs) setBackend(prefs);
    return prefs;
  }, []);

  useEffect(() => {
    live.current = true;
    readLocal();
    void readBackend().then(async (prefs) => {
      // Learning is how dictation improves; the product keeps it on, so a record that says off
      // (an older build could store that) is put back on once, and said so in the log.
      if (!prefs || prefs.learning_enabled !== false || !live.current) return;
      console.info('[settings] learning_enabled was off in the stored preferences; turning it back on');
      const answer = await patchPreferences({ learning_enabled: true });
      if (live.current && answer) setBackend(answer);
    });
    return () => {
      live.current = false;
    };
  }, [readLocal, readBackend]);

  // The persona draft follows the record until the user edits it.
  const storedPersona = typeof backend?.custom_prompt === 'string' ? backend.custom_prompt : '';
  useEffect(() => {
    if (!personaDirty) setPersona(storedPersona);
  }, [storedPersona, personaDirty]);

  const refreshSection = useCallback(() => {
    if (!live.current) return;
    setRemountKey((k) => k + 1);
    switch (section) {
      case 'models':
        break;
      case 'developer':
        // Unsaved edits are the user's; a reload would throw them away.
        if (!developer.dirty) developer.load(true);
        break;
      case 'debug':
        runtimeLogs.load();
        break;
      case 'permissions':
        permissions.check();
        onRefreshPermissions?.();
        if (localRef.current.browser_context_enabled) void permissions.loadBrowsers();
        readLocal();
        break;
      case 'about':
        readLocal();
        if (isPcPlatform(platform, 'mac')) void developerLog.refresh();
        break;
      default:
        readLocal();
        void readBackend();
    }
  }, [section, developer, runtimeLogs, permissions, developerLog, readLocal, readBackend, platform, onRefreshPermissions]);

  const lastRefresh = useRef(props.refreshKey ?? 0);
  useEffect(() => {
    const key = props.refreshKey ?? 0;
    if (key === lastRefresh.current) return;
    lastRefresh.current = key;
    refreshSection();
  }, [props.refreshKey, refreshSection]);

  const writeLocal = <K extends keyof DesktopPrefs>(key: K, value: DesktopPrefs[K]) => {
    const next = { ...localRef.current, [key]: value };
    localRef.current = next;
    setLocal(next);
    setDesktopPrefs(next).catch((err) => console.error('[settings] failed to write desktop prefs:', err));
  };

  // Backend fields move only when the backend answers; a failure puts the old record back.
  const writeBackend = async (update: BackendPrefs) => {
    const previous = backendRef.current;
    if (!previous) return;
    setSaving(true);
    setSaveError('');
    try {
      const answer = await patchPreferences(update, { throwOnError: true });
      if (!live.current) return;
      if (answer) {
        setBackend(answer);
      } else {
        setBackend(previous);
        setSaveError(SAVE_ERROR_TEXT);
      }
    } catch (err) {
      console.error('[patch] error:', err);
      if (!live.current) return;
      setBackend(previous);
      setSaveError(SAVE_ERROR_TEXT);
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const tone = prefText(backend, 'tone_preset', 'neutral');
  const custom = tone === 'custom';
  const recordHotkey = prefText(backend, 'record_hotkey', 'caps_lock');

  const savePersona = async () => {
    await writeBackend({ custom_prompt: personaValue(persona) });
    setPersonaDirty(false);
  };

  const versionText = version ?? '…';

  let body: ReactNode = null;
  switch (section) {
    case 'appearance':
      body = <AppearanceSettings theme={props.theme} onThemeChange={props.onThemeChange} platform={platform} />;
      break;
    case 'hotkeys':
      body = (
        <>
          <Group title="Voice Hotkey">
            <Row label="Hold-to-speak key" description="Choose the key Tolvane listens for when you speak. Changes apply immediately." />
            <HotkeyPicker value={recordHotkey} platform={platform} disabled={saving} onChange={(id) => void writeBackend({ record_hotkey: id })} />
            {saveError && (
              <p className="st-save-error" role="alert">
                {saveError}
              </p>
            )}
          </Group>
          <Group title="Startup">
            <Row label="Launch at login" description={launchDescription(local.launch_at_login)}>
              <Switch label="Launch at login" on={local.launch_at_login} onChange={(on) => writeLocal('launch_at_login', on)} />
            </Row>
          </Group>
        </>
      );
      break;
    case 'writing':
      body = (
        <>
          <div className="section-label">Writing Style</div>
          <div className="st-panel">
            <div className="st-panel-title">Tone Preset</div>
            <div className="tone-grid" role="group" aria-label="Tone Preset">
              {TONE_PRESETS.map((preset) => {
                const selected = preset.key === tone;
                return (
                  <button
                    key={preset.key}
                    type="button"
                    className={selected ? 'tone-card on' : 'tone-card'}
                    aria-pressed={selected}
                    onClick={() => void writeBackend({ tone_preset: preset.key })}
                  >
                    <span className="tone-card-head">
                      <span className="tone-card-label">{preset.label}</span>
                      {selected && (
                        <span className="tone-card-check" aria-hidden="true">
                          <CheckIcon size={11} />
                        </span>
                      )}
                    </span>
                    <span className="tone-card-desc">{preset.description}</span>
                  </button>
                );
              })}
            </div>
          </div>
          <div className={custom ? 'st-panel persona' : 'st-panel persona dimmed'} data-testid="persona">
            <div className="persona-head">
              <label className="st-panel-title" htmlFor="persona-text">
                Custom Persona Instructions
              </label>
              {!custom && <span className="persona-note">Select "Custom" above to activate</span>}
            </div>
            <textarea
              id="persona-text"
              className="st-input persona-text"
              rows={4}
              disabled={!custom}
              value={persona}
              placeholder={'e.g. "You are a direct, no-nonsense communicator. Use bullet points where possible."'}
              onChange={(e) => {
                setPersona(e.target.value);
                setPersonaDirty(true);
              }}
              onBlur={() => {
                if (personaDirty && custom) void savePersona();
              }}
            />
            {personaDirty && custom && (
              <div className="persona-actions">
                <button
                  type="button"
                  className="btn-secondary"
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => {
                    setPersona(storedPersona);
                    setPersonaDirty(false);
                  }}
                >
                  Cancel
                </button>
                <button type="button" className="btn-primary" onMouseDown={(e) => e.preventDefault()} onClick={() => void savePersona()}>
                  Save
                </button>
              </div>
            )}
          </div>
          <Group title="Language">
            <Row label="Output Language" description="What language the polished text is written in">
              <Segmented
                label="Output Language"
                options={OUTPUT_LANGUAGES}
                value={prefText(backend, 'output_language', 'hinglish')}
                onChange={(v) => void writeBackend({ output_language: v })}
              />
            </Row>
            <Row
              label="Transcription Language"
              description={'Use "Auto" for mixed Hindi + English, or "code-switching" to force multilingual recognition'}
            >
              <select
                className="st-select"
                aria-label="Transcription Language"
                value={prefText(backend, 'language', 'auto')}
                onChange={(e) => void writeBackend({ language: e.target.value })}
              >
                {TRANSCRIPTION_LANGUAGES.map((l) => (
                  <option key={l.value} value={l.value}>
                    {l.label}
                  </option>
                ))}
              </select>
            </Row>
            <Row label="Recording Hotkey" description="Choose which key you hold to start recording." />
            <HotkeyPicker value={recordHotkey} platform={platform} onChange={(id) => void writeBackend({ record_hotkey: id })} />
          </Group>
        </>
      );
      break;
    case 'models':
      body = (
        <>
          <SpeechRecognitionPanel key={remountKey} platform={platform} />
          <MeetingAiKeyGroup key={`meeting-ai-${remountKey}`} />
        </>
      );
      break;
    case 'developer':
      body = <DeveloperSection state={developer} />;
      break;
    case 'notifications':
      body = (
        <>
          <div className="section-label">Status Bar Notifications</div>
          {/* No "update ready" alert in a build that never downloads an update. */}
          <NotificationPreferences
            key={remountKey}
            shown={(kind) => kind !== 'updates' || (buildFacts.updatesKnown && buildFacts.updatesItself)}
          />
        </>
      );
      break;
    case 'permissions':
      body = (
        <PermissionsSection
          snapshot={props.snapshot}
          state={permissions}
          callbacks={props}
          recordHotkey={recordHotkey}
          browserContextOn={local.browser_context_enabled}
          onBrowserContext={(on) => writeLocal('browser_context_enabled', on)}
        />
      );
      break;
    case 'enterprise':
      body = <WorkspacePanel key={remountKey} onDisconnected={props.onWorkspaceDisconnect} />;
      break;
    case 'debug':
      body = (
        <>
          <Group title="Performance">
            <Row label="Sidebar monitor" description="Show live CPU, memory, process usage, and GPU availability while testing lag.">
              <Switch label="Sidebar monitor" on={props.performanceMonitorEnabled} onChange={props.onPerformanceMonitorChange} />
            </Row>
          </Group>
          <RuntimeLogs state={runtimeLogs} />
        </>
      );
      break;
    case 'about': {
      const reporting = !local.sentry_disabled;
      const diagnostics = diagnosticsRow(reporting, buildFacts.uploading);
      const channel = channelRow(local.update_channel, buildFacts.updatesItself);
      body = (
        <Group title="About">
          <Row label={`Tolvane v${versionText}`} description={ABOUT_TECH_LINE} testId="about-version" />
          <Row
            label="User Guide & shortcuts"
            description="All hotkeys, dictation, message polish & HUD placement — opens the full guide in your browser."
          >
            <button type="button" className="btn-secondary" onClick={() => void openExternal(GUIDE_URL)}>
              Open guide
            </button>
          </Row>
          <Row label="Send anonymous diagnostics" description={diagnostics.description} testId="about-diagnostics">
            {diagnostics.offered ? (
              <Switch label="Send anonymous diagnostics" on={reporting} onChange={(on) => writeLocal('sentry_disabled', !on)} />
            ) : undefined}
          </Row>
          <Row label="Update channel" description={channel.description} testId="about-channel">
            {channel.offered ? (
              <Segmented label="Update channel" options={UPDATE_CHANNELS} value={local.update_channel} onChange={(v) => writeLocal('update_channel', v)} />
            ) : undefined}
          </Row>
          <SoftwareUpdateRow key={remountKey} />
          {isPcPlatform(platform, 'mac') && <DeveloperLog state={developerLog} />}
        </Group>
      );
      break;
    }
    default:
      body = null;
  }

  return (
    <div className={props.embedded ? 'st-content embedded' : 'st-content'} data-testid="settings-content" data-section={section}>
      {!props.hideHeader && (
        <header className="st-page-head">
          <h2 className="st-page-title">Settings</h2>
          <div className="st-page-status">
            {saving ? 'Saving preferences…' : 'Preferences saved automatically'}
            {saving && (
              <span className="st-saving">
                <Spinner size={12} /> Saving…
              </span>
            )}
          </div>
          {saveError && <p className="st-save-error">{saveError}</p>}
        </header>
      )}
      {body}
    </div>
  );
}
