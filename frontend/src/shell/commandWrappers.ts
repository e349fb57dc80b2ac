// The one way the front end calls the core: `invoke`, and one small function per command with a
// fixed failure policy. The wrappers keep no state; caching belongs to the views' loaders.
import { isShellRuntime, rejectionText, shellInvoke } from './bridge';
import {
  copyOf,
  emptyDeveloperSettings,
  previewDebugLogs,
  previewDesktopPrefs,
  previewLocalModelInventory,
  previewPerformanceSnapshot,
  previewSnapshot,
  previewSttSetupPolicy,
} from './preview';
import type { AppSnapshot, BackendEndpoint, DeveloperSettings, DeveloperSettingsResult } from './types';
import * as events from './events';

type Args = Record<string, unknown>;

const SNAPSHOT_MOCKS = new Set([
  'bootstrap',
  'get_snapshot',
  'request_accessibility',
  'request_microphone',
  'request_input_monitoring',
]);

export function mockCommand(name: string): Promise<unknown> {
  if (SNAPSHOT_MOCKS.has(name)) return Promise.resolve(copyOf(previewSnapshot));
  return Promise.reject(new Error(`Unknown mock command: ${name}`));
}

export function invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
  if (!isShellRuntime()) return mockCommand(name) as Promise<T>;
  return shellInvoke(name, args) as Promise<T>;
}

// --- failure policies -------------------------------------------------------------------------

async function quietRead<T>(command: string, args: Args, empty: () => T): Promise<T> {
  if (!isShellRuntime()) return empty();
  try {
    return (await shellInvoke(command, args)) as T;
  } catch {
    return empty();
  }
}

async function permissionProbe(command: string): Promise<boolean> {
  if (!isShellRuntime()) return true;
  try {
    return (await shellInvoke(command, {})) === true;
  } catch {
    return false;
  }
}

async function loggedRead<T>(command: string, sample: () => T): Promise<T | null> {
  if (!isShellRuntime()) return sample();
  try {
    return (await shellInvoke(command, {})) as T;
  } catch (err) {
    console.error(`${command} failed`, err);
    return null;
  }
}

async function assistantCall<T>(command: string, operation: string, args: Args, empty: () => T): Promise<T> {
  if (!isShellRuntime()) return empty();
  try {
    return (await shellInvoke(command, args)) as T;
  } catch (err) {
    console.warn(`[kelo] ${operation} failed`, err);
    return empty();
  }
}

async function propagate<T>(command: string, args: Args, preview: () => T): Promise<T> {
  if (!isShellRuntime()) return preview();
  return (await shellInvoke(command, args)) as T;
}

const nothing = (): undefined => undefined;
const none = (): null => null;

// --- wrappers ---------------------------------------------------------------------------------

function blank(key: string | null | undefined): boolean {
  return typeof key !== 'string' || key.trim() === '';
}

function toBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return null;
}

export interface VocabularyFields {
  meaning?: string | null;
  term_type?: string | null;
  example_context?: string | null;
}

export const getBackendEndpoint = () => quietRead<BackendEndpoint | null>('get_backend_endpoint', {}, none);
export const getPreferences = () => quietRead<Record<string, unknown> | null>('get_preferences', {}, none);
export const openaiStatus = () => quietRead<unknown>('openai_status', {}, none);
// The profile pages say why a read failed, so these pass the refusal on.
export const getProfileInsights = () => propagate<unknown>('get_profile_insights', {}, none);
export const getAppBuckets = () => propagate<unknown>('get_app_buckets', {}, none);
export const listHistory = (limit = 50, before?: number | null) =>
  quietRead<Record<string, unknown>[]>('get_history', { limit, before: before ?? null }, () => []);
export const getAppIcon = (appKey: string) =>
  blank(appKey) ? Promise.resolve(null) : quietRead<string | null>('get_app_icon', { appKey }, none);
export const getAppIdentity = (appKey: string) =>
  blank(appKey) ? Promise.resolve(null) : quietRead<unknown>('get_app_identity', { appKey }, none);
export const getRecordingAudioBytes = async (id: string) =>
  toBytes(await quietRead<unknown>('get_recording_audio_bytes', { id }, none));
export const downloadRecordingAudio = (id: string, filename: string) =>
  quietRead<string | null>('download_recording_audio', { id, filename }, none);
export const getPendingEdits = () =>
  quietRead<{ edits: unknown[]; total: number }>('get_pending_edits', {}, () => ({ edits: [], total: 0 }));
export const listVocabulary = () =>
  quietRead<{ terms: unknown[]; total: number }>('list_vocabulary', {}, () => ({ terms: [], total: 0 }));
export const listVocabularyAliases = () =>
  quietRead<{ aliases: unknown[] }>('list_vocabulary_aliases', {}, () => ({ aliases: [] }));
export const triggerBrowserAutomation = (appKey: string) =>
  quietRead<boolean>('trigger_browser_automation', { appKey }, () => false);
export const requestBrowserAutomation = () => quietRead<unknown[]>('request_browser_automation', {}, () => []);
export const browserAutomationStatus = () => quietRead<unknown[]>('browser_automation_status', {}, () => []);

export const screenRecordingGranted = () => permissionProbe('screen_recording_granted');
export const requestScreenRecording = () => permissionProbe('request_screen_recording');

export const getDebugLogs = () => loggedRead('get_debug_logs', previewDebugLogs);
export const getPerformanceSnapshot = () => loggedRead('get_performance_snapshot', previewPerformanceSnapshot);
// Whether diagnostics leave the machine; none when the program could not say (the settings then
// keep the switch, as they keep their defaults when a read fails).
export async function getDiagnosticsUpload(): Promise<boolean | null> {
  const answer = await quietRead<{ uploading?: unknown }>('get_diagnostics_upload', {}, () => ({}));
  return typeof answer?.uploading === 'boolean' ? answer.uploading : null;
}

// The desktop's sound settings program, which the sound errors offer; none when there is none or
// the program could not say.
export async function getSoundSettings(): Promise<string | null> {
  const answer = await quietRead<unknown>('get_sound_settings', {}, none);
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

export const keloSetCredentials = (serverUrl: string, token: string) =>
  assistantCall<unknown>('kelo_set_credentials', 'set_credentials', { serverUrl, token }, nothing);
export const keloSetActiveThread = (threadId: string | null) =>
  assistantCall<unknown>('kelo_set_active_thread', 'set_active_thread', { threadId: threadId ?? null }, nothing);
export const keloListThreads = async (): Promise<unknown[]> => {
  const answer = await assistantCall<unknown>('kelo_list_threads', 'list_threads', {}, none);
  const threads = (answer as { data?: { threads?: unknown } } | null)?.data?.threads;
  return Array.isArray(threads) ? threads : [];
};
export const keloThreadMessages = async (threadId: string): Promise<unknown> => {
  const answer = await assistantCall<unknown>('kelo_thread_messages', 'thread_messages', { threadId }, none);
  return (answer as { data?: unknown } | null)?.data ?? null;
};

export const requestInputMonitoring = async (): Promise<void> => {
  if (!isShellRuntime()) return;
  try {
    await shellInvoke('request_input_monitoring', {});
  } catch {
    // Asking is best effort; the snapshot tells the outcome.
  }
};

export const setAppBucket = (appKey: string, bucketKey: string) =>
  propagate('set_app_bucket', { appKey, bucketKey }, nothing);
export const deleteRecording = (id: string) => propagate('delete_recording', { id }, nothing);
export const exportHistory = (content: string, filename: string) =>
  propagate<string | null>('export_history', { content, filename }, none);
export const revealDownloadedFile = (path: string) => propagate('reveal_downloaded_file', { path }, nothing);
export const addVocabularyTerm = (term: string) => propagate('add_vocabulary_term', { term }, nothing);
export const deleteVocabularyTerm = (term: string) => propagate('delete_vocabulary_term', { term }, nothing);
export const resetAllVocabulary = () => propagate('reset_all_vocabulary', {}, nothing);
export const patchVocabularyTerm = (term: string, fields: VocabularyFields) =>
  propagate(
    'patch_vocabulary_term',
    {
      term,
      meaning: fields.meaning ?? null,
      termType: fields.term_type ?? null,
      exampleContext: fields.example_context ?? null,
    },
    nothing,
  );
export const starVocabularyTerm = (term: string) => propagate<unknown>('star_vocabulary_term', { term }, () => false);
export const sendInviteEmail = (to: string) =>
  propagate<{ status: string }>('send_invite_email', { to }, () => ({ status: 'fallback_mailto' }));
export const getDesktopPrefs = () =>
  propagate<Record<string, unknown>>('get_desktop_prefs', {}, () => copyOf(previewDesktopPrefs));
export const setDesktopPrefs = (prefs: Record<string, unknown>) => propagate('set_desktop_prefs', { prefs }, nothing);
export const getSttSetupPolicy = () =>
  propagate<Record<string, unknown>>('get_stt_setup_policy', {}, () => copyOf(previewSttSetupPolicy));
export const getLocalModelInventory = () =>
  propagate<Record<string, unknown>>('local_model_inventory', {}, () => copyOf(previewLocalModelInventory));
export const getDeveloperSettings = () =>
  propagate<DeveloperSettingsResult>('developer_get_settings', {}, () => ({
    settings: copyOf(emptyDeveloperSettings) as DeveloperSettings,
    warnings: [],
  }));
export const saveDeveloperSettings = (settings: DeveloperSettings) =>
  propagate<DeveloperSettingsResult>('developer_save_settings', { settings }, () => ({ settings, warnings: [] }));
export const developerProblemBegin = () => propagate('developer_problem_begin', {}, nothing);
export const developerProblemEnd = () => propagate('developer_problem_end', {}, nothing);
export const developerProblemChooseProject = (projectId: string) =>
  propagate('developer_problem_choose_project', { projectId }, nothing);
export const developerProblemDismiss = () => propagate('developer_problem_dismiss', {}, nothing);
export const readBackendLog = (maxLines = 600) =>
  propagate<string>('read_backend_log', { maxLines }, () => '(dev log only available in the desktop app)');
export const backendLogLocation = () => propagate<string>('backend_log_location', {}, () => '');
export const openLogFolder = () => propagate('open_log_folder', {}, nothing);
export const requestMicrophone = () => invoke<AppSnapshot>('request_microphone', {});

// Unguarded: these call the shell even in preview, and so fail there.
export const chooseInstalledLocalModel = (model: string) => shellInvoke('choose_installed_local_model', { model });
export const removeUnusedLocalDictationModels = () => shellInvoke('remove_unused_local_dictation_models', {});
export const deleteAllLocalSpeechModels = () => shellInvoke('delete_all_local_speech_models', {});

export async function patchPreferences(
  update: Record<string, unknown>,
  options: { throwOnError?: boolean } = {},
): Promise<Record<string, unknown> | null> {
  if (!isShellRuntime()) return null;
  try {
    return (await shellInvoke('patch_preferences', { update })) as Record<string, unknown>;
  } catch (err) {
    if (options.throwOnError) throw err;
    return null;
  }
}

// A browser tab is only a stand-in for web and mail addresses: a scheme the core refused (a local
// file, a script, another program's protocol) is not handed to the browser behind its back.
const TAB_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

export function tabFallbackAllowed(url: string): boolean {
  try {
    return TAB_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

function openTab(url: string): boolean {
  if (!tabFallbackAllowed(url)) {
    console.warn('[open-external] not opening a tab for this address');
    return false;
  }
  try {
    const tab = globalThis.open?.(url, '_blank');
    if (!tab) return false;
    tab.opener = null;
    return true;
  } catch {
    return false;
  }
}

export async function openExternal(url: string): Promise<boolean> {
  if (isShellRuntime()) {
    try {
      await shellInvoke('open_external', { url });
      return true;
    } catch (err) {
      console.warn('[open-external] core refused, opening a tab instead:', rejectionText(err));
    }
  }
  return openTab(url);
}

// Notification permission goes through the shell's notification facility; that code is loaded on
// first use, so the start-up script stays small.
// 'unavailable': nothing on this system shows notifications (no notification service), so there is
// nothing to grant.
export type NotificationPermission = 'granted' | 'denied' | 'prompt' | 'unavailable' | 'unknown';

export async function checkNotificationPermission(): Promise<NotificationPermission> {
  const { checkPermission } = await import('./notifications');
  return checkPermission();
}

export async function requestNotifications(): Promise<NotificationPermission> {
  const { requestPermission } = await import('./notifications');
  return requestPermission();
}

export async function sendNotification(title: string, body: string): Promise<void> {
  const { notify } = await import('./notifications');
  return notify(title, body);
}

export const {
  subscribeEvent,
  emitEvent,
  onAppState,
  onVoiceStatus,
  onVoiceToken,
  onVoiceDone,
  onVoiceError,
  onNavSettings,
  onPendingEditsChanged,
  onVocabularyChanged,
  onVocabToast,
  onDeveloperContext,
} = events;

export const commandWrappers = {
  invoke,
  mockCommand,
  getBackendEndpoint,
  getPreferences,
  patchPreferences,
  openaiStatus,
  getProfileInsights,
  getAppBuckets,
  listHistory,
  getAppIcon,
  getAppIdentity,
  getRecordingAudioBytes,
  downloadRecordingAudio,
  getPendingEdits,
  listVocabulary,
  listVocabularyAliases,
  triggerBrowserAutomation,
  requestBrowserAutomation,
  browserAutomationStatus,
  screenRecordingGranted,
  requestScreenRecording,
  getDebugLogs,
  getPerformanceSnapshot,
  getDiagnosticsUpload,
  keloSetCredentials,
  keloSetActiveThread,
  keloListThreads,
  keloThreadMessages,
  requestInputMonitoring,
  setAppBucket,
  deleteRecording,
  exportHistory,
  revealDownloadedFile,
  addVocabularyTerm,
  deleteVocabularyTerm,
  resetAllVocabulary,
  patchVocabularyTerm,
  starVocabularyTerm,
  sendInviteEmail,
  getDesktopPrefs,
  setDesktopPrefs,
  getSttSetupPolicy,
  getLocalModelInventory,
  getDeveloperSettings,
  saveDeveloperSettings,
  developerProblemBegin,
  developerProblemEnd,
  developerProblemChooseProject,
  developerProblemDismiss,
  readBackendLog,
  backendLogLocation,
  openLogFolder,
  requestMicrophone,
  chooseInstalledLocalModel,
  removeUnusedLocalDictationModels,
  deleteAllLocalSpeechModels,
  openExternal,
  checkNotificationPermission,
  requestNotifications,
  sendNotification,
  ...events,
};
