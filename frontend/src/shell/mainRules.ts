// The main window's rules that need no rendering: the derived snapshot, the screen choice, which
// message shows, and the texts built from core events.
import type { Recording } from '../views/historyCache';
import { platformFamily } from './platform';
import type { AppSnapshot } from './types';

export interface HistoryItem {
  timestamp_ms: number;
  polished: string;
  word_count: number;
  recording_seconds: number;
  model: string;
  transcribe_ms: number;
  embed_ms: number;
  polish_ms: number;
  audio_id: string;
  edit_count: number;
}

export const HISTORY_ITEMS_KEPT = 100;
export const WPM_CEILING = 300;

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function toHistoryItem(row: Recording): HistoryItem {
  return {
    timestamp_ms: num(row.timestamp_ms),
    polished: text(row.polished),
    word_count: num(row.word_count),
    recording_seconds: num(row.recording_seconds),
    model: text(row.model_used),
    transcribe_ms: num(row.transcribe_ms),
    embed_ms: num(row.embed_ms),
    polish_ms: num(row.polish_ms),
    audio_id: text(row.audio_id),
    edit_count: num(row.edit_count),
  };
}

// Whole local calendar days, so that a streak follows the user's own midnight.
function localDay(ms: number): number {
  const d = new Date(ms);
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
}

export function dailyStreak(history: readonly HistoryItem[], now: number): number {
  const days = new Set(history.map((item) => localDay(item.timestamp_ms)));
  const today = localDay(now);
  let day = days.has(today) ? today : days.has(today - 1) ? today - 1 : null;
  if (day === null) return 0;
  let streak = 0;
  while (days.has(day)) {
    streak += 1;
    day -= 1;
  }
  return streak;
}

export function averageWpm(history: readonly HistoryItem[]): number {
  const recent = history.slice(0, 10);
  const words = recent.reduce((sum, item) => sum + item.word_count, 0);
  const minutes = recent.reduce((sum, item) => sum + item.recording_seconds, 0) / 60;
  if (recent.length === 0 || minutes <= 0) return 0;
  return Math.min(WPM_CEILING, Math.round(words / minutes));
}

export function deriveSnapshot(snapshot: AppSnapshot | null, history: readonly HistoryItem[], now: number) {
  if (!snapshot) return null;
  const kept = history.slice(0, HISTORY_ITEMS_KEPT);
  return {
    ...snapshot,
    history: kept as unknown as Record<string, unknown>[],
    total_words: kept.reduce((sum, item) => sum + item.word_count, 0),
    daily_streak: dailyStreak(kept, now),
    avg_wpm: averageWpm(kept),
  };
}

export type Screen =
  | { kind: 'onboarding'; enterpriseRequired: boolean; workspaceOnly: boolean }
  | { kind: 'migration' }
  | { kind: 'main' };

// PC platforms (Windows and Linux) ask only for the microphone; macOS also for typing into other
// apps and for hearing the hotkey.
export function permissionsOk(snapshot: AppSnapshot | null | undefined): boolean {
  // Linux grants nothing: a sound server that is down now is shown where it matters, and keeps
  // no one from the main window.
  if (snapshot?.platform === 'linux') return true;
  return setupPermissionsFound(snapshot);
}

// What the set-up step waits for (on Linux it can be passed over).
export function setupPermissionsFound(snapshot: AppSnapshot | null | undefined): boolean {
  if (!snapshot || snapshot.microphone_granted !== true) return false;
  if (platformFamily(snapshot.platform, 'mac') === 'pc') return true;
  return snapshot.accessibility_granted === true && snapshot.input_monitoring_granted === true;
}

export function chooseScreen(input: {
  gate: 'connected' | 'required';
  snapshot: AppSnapshot | null;
  onboardingComplete: boolean;
  migrationPhase: 'idle' | 'running' | 'failed' | 'done';
}): Screen {
  const perms = permissionsOk(input.snapshot);
  const required = input.gate === 'required';
  if (required || !perms || !input.onboardingComplete) {
    return { kind: 'onboarding', enterpriseRequired: required, workspaceOnly: required && input.onboardingComplete && perms };
  }
  // A failed upload keeps its screen until the user continues.
  if (input.migrationPhase === 'running' || input.migrationPhase === 'failed') return { kind: 'migration' };
  return { kind: 'main' };
}

export const SETTINGS_SECTIONS = [
  'appearance',
  'writing',
  'hotkeys',
  'models',
  'developer',
  'notifications',
  'permissions',
  'enterprise',
  'debug',
  'about',
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export function settingsSectionOf(section: unknown): SettingsSection {
  return (SETTINGS_SECTIONS as readonly unknown[]).includes(section) ? (section as SettingsSection) : 'models';
}

export interface RecordingFailure {
  message: string;
  audioId: string;
  // The failing part's own words, when `message` is a sentence made from them ('' otherwise).
  rawError: string;
}

export interface VocabToastData {
  kind: string;
  term: string;
  source: string;
}

export type CentreMessage = 'recording-failed' | 'vocabulary' | 'download' | null;

export function centreMessage(input: {
  recordingFailure: boolean;
  vocabToast: boolean;
  downloadToast: boolean;
  activeView: string;
}): CentreMessage {
  if (input.recordingFailure) return 'recording-failed';
  if (input.vocabToast) return input.activeView === 'vocabulary' ? null : 'vocabulary';
  return input.downloadToast ? 'download' : null;
}

// The keys are never part of the build; the program reads them from its environment or a .env
// file at start, so the text names those places (no settings page holds them).
export const MISSING_KEYS_TEXT =
  'Speech and polish service keys are not configured. Set DEEPINFRA_API_KEY, GATEWAY_API_KEY and GEMINI_API_KEY in the environment or in a .env file beside Tolvane, then restart it — or connect a workspace that provides them.';

export function recordingFailureOf(payload: Record<string, unknown>): RecordingFailure {
  const audioId = typeof payload.audio_id === 'string' ? payload.audio_id : '';
  const message =
    payload.owned_by_tolvane === true && audioId !== ''
      ? 'Audio saved. Processing failed.'
      : typeof payload.message === 'string'
        ? payload.message
        : '';
  const rawError = typeof payload.raw_error === 'string' ? payload.raw_error : '';
  return { message, audioId, rawError };
}

export interface PendingEdit {
  id: string;
  timestamp_ms: number;
  ai_output?: string;
  user_kept?: string;
}

export const PENDING_EDIT_WINDOW_MS = 30_000;
export const PENDING_EDIT_TITLE = 'Tolvane noticed an edit — tap to review';

export function freshPendingEdit(edits: readonly PendingEdit[], announced: ReadonlySet<string>, t0: number) {
  return edits.find((edit) => !announced.has(edit.id) && edit.timestamp_ms > t0 - PENDING_EDIT_WINDOW_MS) ?? null;
}

const quoted50 = (value: string | undefined): string => {
  const t = value ?? '';
  return `"${t.length > 50 ? `${t.slice(0, 50)}…` : t}"`;
};

export function pendingEditBody(edit: PendingEdit): string {
  return `${quoted50(edit.ai_output)}  →  ${quoted50(edit.user_kept)}`;
}

export const INVITE_ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const isInviteAddress = (address: string): boolean => INVITE_ADDRESS.test(address.trim());

export function inviteMailto(address: string, siteUrl: string): string {
  const subject = 'You should try Tolvane';
  const body = `Hey — I've been using Tolvane to dictate and polish text. It's quietly become my favourite way to write.\n\nThought you'd like it: ${siteUrl}`;
  return `mailto:${address.trim()}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
