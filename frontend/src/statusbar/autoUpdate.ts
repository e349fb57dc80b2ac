// Automatic updates through the shell's self-update facility. The main window checks at most once
// a day and downloads in the background; a downloaded update is announced to the status-bar pill
// until the user restarts or snoozes it; the pill asks the main window (which holds the download)
// to install and restart.
import { MISSING_BRIDGE_ERROR, rejectionText, shellBridge, shellCall } from '../shell/bridge';
import { emitEvent, subscribeEvent, subscribeEventReady } from '../shell/events';
import { readStored, readStoredNumber, removeStored, writeStored } from '../shell/storage';

export const UPDATE_KEYS = {
  lastCheck: 'tolvane:auto-update:last-check-ms',
  readyVersion: 'tolvane:auto-update:ready-version',
  snoozeUntil: 'tolvane:auto-update:reminder-snooze-until-ms',
} as const;

export const UPDATE_READY_EVENT = 'auto-update-ready';
export const APPLY_UPDATE_EVENT = 'tolvane://apply-update';
export const APPLY_FAILED_EVENT = 'tolvane://apply-update-failed';
// The shell's own progress event of a running download (see contract/bridge.md).
export const DOWNLOAD_PROGRESS_EVENT = 'updater://download-progress';

export const CHECK_INTERVAL_MS = 86_400_000;
export const DEFAULT_SNOOZE_MS = 86_400_000;
export const FIRST_TICK_MS = 10_000;
export const TICK_INTERVAL_MS = 3_600_000;

// The shell's answer to a check where the build has no self-update (it is updated by installing a
// newer build).
export const NO_SELF_UPDATE = 'This build does not update itself: install a newer build of Tolvane to update.';

export const NO_UPDATE_TO_APPLY = 'No downloaded update is available. Please check for updates and download it again.';

export type DownloadEvent =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export interface UpdateHandle {
  version: string;
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

export interface UpdaterShell {
  check(): Promise<UpdateHandle | null>;
  restart(): Promise<void>;
  // The running version, or null when it cannot be read.
  appVersion(): Promise<string | null>;
}

interface OfferedUpdate {
  rid: number;
  version: string;
}

function offered(answer: unknown): OfferedUpdate | null {
  if (answer === null || typeof answer !== 'object') return null;
  const { rid, version } = answer as { rid?: unknown; version?: unknown };
  if (typeof rid !== 'number' || typeof version !== 'string' || version === '') return null;
  return { rid, version };
}

// The facility as the shell's built-in operations offer it.
export const shellUpdater: UpdaterShell = {
  async check() {
    const update = offered(await shellCall('updater:check'));
    if (!update) return null;
    return {
      version: update.version,
      async download(onEvent) {
        // The shell reports "Started" as soon as the download begins: listen first.
        const off = onEvent
          ? await subscribeEventReady(DOWNLOAD_PROGRESS_EVENT, (payload) => {
              const p = payload as { rid?: unknown } & DownloadEvent;
              if (p && p.rid === update.rid) onEvent(p);
            })
          : () => {};
        try {
          await shellCall('updater:download', { rid: update.rid });
        } finally {
          off();
        }
      },
      async install() {
        await shellCall('updater:install', { rid: update.rid });
      },
    };
  },
  async restart() {
    await shellCall('process:restart');
  },
  async appVersion() {
    try {
      const version = await shellCall('app:version');
      return typeof version === 'string' && version !== '' ? version : null;
    } catch {
      return null;
    }
  },
};

let updater: UpdaterShell = shellUpdater;
let kept: UpdateHandle | null = null;
let checkInFlight = false;
// Set once a check has answered that this build does not update itself; it holds for the run.
let selfUpdateAbsent = false;

export const isNoSelfUpdate = (err: unknown): boolean => rejectionText(err) === NO_SELF_UPDATE;

export function noSelfUpdateKnown(): boolean {
  return selfUpdateAbsent;
}

// Notes a check's failure; true when it was the answer of a build without self-update.
export function noteCheckFailure(err: unknown): boolean {
  if (!isNoSelfUpdate(err)) return false;
  selfUpdateAbsent = true;
  return true;
}

// Tests give their own facility; null restores the shell's.
export function setUpdaterShell(shell: UpdaterShell | null): void {
  updater = shell ?? shellUpdater;
  kept = null;
  checkInFlight = false;
  selfUpdateAbsent = false;
}

function clearPendingState(): void {
  removeStored(UPDATE_KEYS.readyVersion);
  removeStored(UPDATE_KEYS.snoozeUntil);
}

export async function pendingUpdateVersion(): Promise<string> {
  const ready = readStored(UPDATE_KEYS.readyVersion) ?? '';
  if (ready === '') return '';
  const running = await updater.appVersion();
  if (running !== null && running === ready) {
    // This is the version that was waiting: it has been installed.
    clearPendingState();
    return '';
  }
  return ready;
}

function snoozed(): boolean {
  return readStoredNumber(UPDATE_KEYS.snoozeUntil) > Date.now();
}

export async function restorePendingUpdate(): Promise<string> {
  const version = await pendingUpdateVersion();
  return version === '' || snoozed() ? '' : version;
}

export function snoozeUpdateReminder(ms = DEFAULT_SNOOZE_MS): void {
  writeStored(UPDATE_KEYS.snoozeUntil, String(Date.now() + ms));
}

export function reminderText(version: string, restored: boolean): string {
  return restored
    ? `Update ${version} is ready. Restart Tolvane to use it.`
    : `Update ${version} downloaded. Restart Tolvane to use it.`;
}

export function announceUpdateReady(version: string, restored: boolean): void {
  emitEvent(UPDATE_READY_EVENT, { version, message: reminderText(version, restored) });
}

export function requestUpdateApply(): void {
  emitEvent(APPLY_UPDATE_EVENT, { requestedAt: Date.now() });
}

// Whether an update waits; announces it unless the reminder is snoozed.
async function announcePending(): Promise<boolean> {
  const version = await pendingUpdateVersion();
  if (version === '') return false;
  if (!snoozed()) announceUpdateReady(version, true);
  return true;
}

export async function downloadUpdate(onProgress?: (event: DownloadEvent) => void): Promise<string | null> {
  const update = await updater.check();
  if (!update) return null;
  await update.download(onProgress);
  kept = update;
  writeStored(UPDATE_KEYS.readyVersion, update.version);
  return update.version;
}

export async function applyDownloadedUpdate(): Promise<void> {
  let update = kept;
  if (!update) {
    // The handle is lost with a reload of the main window: download again.
    const fresh = await updater.check();
    if (fresh) {
      await fresh.download();
      update = fresh;
    }
  }
  if (!update) {
    clearPendingState();
    throw new Error(NO_UPDATE_TO_APPLY);
  }
  await update.install();
  kept = null;
  clearPendingState();
  await updater.restart();
}

export async function runDailyCheck(): Promise<void> {
  if (checkInFlight || selfUpdateAbsent) return;
  checkInFlight = true;
  try {
    if (await announcePending()) return;
    const last = readStoredNumber(UPDATE_KEYS.lastCheck);
    const now = Date.now();
    if (last > 0 && now - last < CHECK_INTERVAL_MS) return;
    const version = await downloadUpdate();
    writeStored(UPDATE_KEYS.lastCheck, String(Date.now()));
    if (version) announceUpdateReady(version, false);
  } catch (err) {
    if (!noteCheckFailure(err)) console.warn('[auto-update] daily check failed:', err);
  } finally {
    checkInFlight = false;
  }
}

export interface SchedulerTargets {
  window?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
  document?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
}

function defaultTargets(): SchedulerTargets {
  const g = globalThis as { window?: EventTarget; document?: EventTarget };
  return { window: g.window, document: g.document };
}

export function startAutoUpdateScheduler(targets: SchedulerTargets = defaultTargets()): () => void {
  let stopped = false;
  const tick = () => {
    if (!stopped) void runDailyCheck();
  };
  const first = setTimeout(tick, FIRST_TICK_MS);
  const hourly = setInterval(tick, TICK_INTERVAL_MS);
  const windowEvents = ['focus', 'online', 'pageshow'];
  for (const name of windowEvents) targets.window?.addEventListener(name, tick);
  targets.document?.addEventListener('visibilitychange', tick);

  const off = subscribeEvent(APPLY_UPDATE_EVENT, () => {
    if (stopped) return;
    applyDownloadedUpdate().catch((err) => {
      console.warn('[auto-update] apply failed:', err);
      emitEvent(APPLY_FAILED_EVENT, { message: rejectionText(err) });
    });
  });

  return () => {
    stopped = true;
    clearTimeout(first);
    clearInterval(hourly);
    for (const name of windowEvents) targets.window?.removeEventListener(name, tick);
    targets.document?.removeEventListener('visibilitychange', tick);
    off();
  };
}

// --- the "Software Update" row of the settings ---------------------------------------------------

export type UpdateRowStatus =
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'applying'
  | 'up-to-date'
  | 'no-self-update'
  | 'error';

export interface DownloadProgress {
  total: number;
  received: number;
  percent: number;
}

export const startProgress: DownloadProgress = { total: 0, received: 0, percent: 0 };

export function afterDownloadEvent(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case 'Started': {
      const length = event.contentLength;
      return { total: typeof length === 'number' && length > 0 ? length : 0, received: 0, percent: progress.percent };
    }
    case 'Progress': {
      const received = progress.received + event.chunkLength;
      const percent = progress.total > 0 ? Math.round((received / progress.total) * 100) : progress.percent;
      return { ...progress, received, percent };
    }
    case 'Finished':
      return { ...progress, percent: 100 };
  }
}

export function updateRowText(status: UpdateRowStatus, version: string, percent: number, error: string): string {
  switch (status) {
    case 'idle':
      return 'Check for available updates';
    case 'checking':
      return 'Checking for updates…';
    case 'available':
      return `Version ${version} is available`;
    case 'downloading':
      return `Downloading update… ${percent}%`;
    case 'ready':
      return 'Update downloaded — relaunch to finish';
    case 'applying':
      return 'Applying update…';
    case 'up-to-date':
      return "You're on the latest version";
    case 'no-self-update':
      return NO_SELF_UPDATE;
    case 'error':
      return error === '' ? 'Update check failed' : error;
  }
}

// The row's button, or null: a spinner shows while busy, nothing where there is nothing to do.
export function updateRowAction(status: UpdateRowStatus): 'Check' | 'Install Update' | 'Relaunch' | null {
  switch (status) {
    case 'no-self-update':
      return null;
    case 'available':
      return 'Install Update';
    case 'ready':
      return 'Relaunch';
    case 'checking':
    case 'downloading':
    case 'applying':
      return null;
    default:
      return 'Check';
  }
}

// The row asks the shell directly; the answer is only shown, not kept for installing.
export async function checkForUpdate(): Promise<string | null> {
  const update = await updater.check();
  return update ? update.version : null;
}

// The pill's Restart: like requestUpdateApply, but the caller learns when the request could not be
// sent, to say so on the card.
export async function sendUpdateApply(): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) throw new Error(MISSING_BRIDGE_ERROR);
  await bridge.emit(APPLY_UPDATE_EVENT, { requestedAt: Date.now() });
}
