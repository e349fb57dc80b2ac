// The settings window's sections, the backend preference choices its small sections offer, and
// the two preference records the controls write.
export type SettingsSectionId =
  | 'appearance'
  | 'writing'
  | 'hotkeys'
  | 'models'
  | 'developer'
  | 'notifications'
  | 'permissions'
  | 'enterprise'
  | 'debug'
  | 'about';

export interface SectionInfo {
  id: SettingsSectionId;
  // Sections without a label are reached only by opening the window at them.
  navLabel: string | null;
  title: string;
  subtitle: string;
}

export const SECTIONS: readonly SectionInfo[] = [
  { id: 'appearance', navLabel: 'Appearance', title: 'Appearance', subtitle: 'Theme, and how the dashboard surfaces your activity.' },
  { id: 'writing', navLabel: null, title: 'Writing style', subtitle: 'Advanced voice prompt controls.' },
  { id: 'hotkeys', navLabel: 'Hotkeys', title: 'Hotkeys', subtitle: 'Choose the key Tolvane listens for while you speak.' },
  { id: 'models', navLabel: 'Models', title: 'Models', subtitle: 'Speech models for dictation and meetings, and the meeting AI key.' },
  { id: 'developer', navLabel: null, title: 'Developer', subtitle: 'Project context for the optional Problem Command.' },
  { id: 'notifications', navLabel: 'Notifications', title: 'Notifications', subtitle: 'Control which status bar alerts you see.' },
  { id: 'permissions', navLabel: 'Permissions', title: 'Permissions', subtitle: 'Accessibility, input monitoring, notifications.' },
  { id: 'enterprise', navLabel: 'Enterprise', title: 'Enterprise', subtitle: "Connect to your organization's Tolvane Enterprise server." },
  { id: 'debug', navLabel: null, title: 'Debug', subtitle: 'Recent app and backend logs.' },
  { id: 'about', navLabel: 'About', title: 'About', subtitle: 'Version and credits.' },
];

export const DEFAULT_SECTION: SettingsSectionId = 'models';

export const NAV_SECTIONS: readonly SectionInfo[] = SECTIONS.filter((s) => s.navLabel !== null);

// An identifier outside the table has no info: the window shows an empty header and body.
export const sectionInfo = (id: string): SectionInfo | null => SECTIONS.find((s) => s.id === id) ?? null;

export interface TonePreset {
  key: string;
  label: string;
  description: string;
}

export const TONE_PRESETS: readonly TonePreset[] = [
  { key: 'neutral', label: 'Neutral', description: 'Clear and balanced — no strong stylistic lean' },
  { key: 'professional', label: 'Professional', description: 'Formal and polished — great for work emails' },
  { key: 'casual', label: 'Casual', description: 'Friendly and conversational — light and easy' },
  { key: 'assertive', label: 'Assertive', description: 'Direct and confident — strong calls-to-action' },
  { key: 'concise', label: 'Concise', description: 'Minimal words — every word earns its place' },
  { key: 'custom', label: 'Custom', description: 'Write your own persona instructions below' },
];

export const TRANSCRIPTION_LANGUAGES: readonly { value: string; label: string }[] = [
  { value: 'auto', label: 'Auto (Hindi + English)' },
  { value: 'hi', label: 'Hindi' },
  { value: 'multi', label: 'Hindi + English (code-switching)' },
  { value: 'en', label: 'English' },
  { value: 'en-IN', label: 'English (India)' },
];

export const OUTPUT_LANGUAGES: readonly { value: string; label: string }[] = [
  { value: 'hinglish', label: 'Hinglish' },
  { value: 'hindi', label: 'हिंदी' },
  { value: 'english', label: 'English' },
];

export const UPDATE_CHANNELS: readonly { value: string; label: string }[] = [
  { value: 'stable', label: 'Stable' },
  { value: 'beta', label: 'Beta' },
];

export type BackendPrefs = Record<string, unknown>;

export interface DesktopPrefs {
  sentry_disabled: boolean;
  update_channel: string;
  message_polish_mode: boolean;
  launch_at_login: boolean;
  beta_mode: boolean;
  browser_context_enabled: boolean;
  dictation_stt: string;
  local_stt_model: string;
  [key: string]: unknown;
}

// What the controls show until the core's record arrives, and after a failed read.
export const DEFAULT_DESKTOP_PREFS: Readonly<DesktopPrefs> = Object.freeze({
  sentry_disabled: false,
  update_channel: 'stable',
  message_polish_mode: false,
  launch_at_login: false,
  beta_mode: false,
  browser_context_enabled: false,
  dictation_stt: 'local',
  local_stt_model: 'oriserve',
});

export const SAVE_ERROR_TEXT = 'Failed to save — is the backend running?';

// A backend field as a text, or the shown default when the record lacks it.
export function prefText(prefs: BackendPrefs | null, key: string, fallback: string): string {
  const value = prefs?.[key];
  return typeof value === 'string' && value !== '' ? value : fallback;
}

// The persona field's saved value: an empty text is stored as no persona.
export const personaValue = (pending: string): string | null => (pending === '' ? null : pending);

export const launchDescription = (on: boolean) =>
  on ? 'On — Tolvane starts automatically when you sign in.' : 'Off — open Tolvane manually when you need it.';

export const diagnosticsDescription = (reporting: boolean) =>
  reporting
    ? 'On — anonymous crash reports + error logs. No content, no audio, no API keys. Restart to apply changes.'
    : 'Off — zero telemetry leaves your machine. See PRIVACY.md.';

export const channelDescription = (channel: string) =>
  channel === 'beta'
    ? 'Beta — preview builds when available. Pref stored; runtime endpoint switch ships in v3.x.'
    : 'Stable — recommended for most users.';

export const DIAGNOSTICS_NOT_SENT =
  'Not available in this build — it has no diagnostics address (TOLVANE_DIAGNOSTICS_URL), so nothing is sent from this machine.';

export const CHANNEL_NOT_OFFERED =
  'Not available in this build — it does not update itself, so there is no channel to follow: install a newer build of Tolvane to update.';

export interface AboutRow {
  description: string;
  // False: the row shows only why, without a control that would do nothing.
  offered: boolean;
}

// `uploading` is the program's answer, none before it (or outside the program), when the switch stays.
export function diagnosticsRow(reporting: boolean, uploading: boolean | null): AboutRow {
  if (uploading === false) return { description: DIAGNOSTICS_NOT_SENT, offered: false };
  return { description: diagnosticsDescription(reporting), offered: true };
}

export function channelRow(channel: string, updatesItself: boolean): AboutRow {
  if (!updatesItself) return { description: CHANNEL_NOT_OFFERED, offered: false };
  return { description: channelDescription(channel), offered: true };
}

export const ABOUT_TECH_LINE = 'Glossmere Studio · Local-first · C++ core, WebKitGTK shell, React and TypeScript front end';
