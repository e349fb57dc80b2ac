// Which status-bar cards and sounds the user wants. Shared by the windows through local storage;
// the pill reads it afresh for every event, so a change needs no message between windows.
import { readStoredJson, writeStored } from '../shell/storage';

export const NOTIFICATION_PREFS_KEY = 'tolvane-notif-prefs';

export type NotificationKind = 'learned' | 'queued' | 'confirm' | 'negative' | 'retrain' | 'updates' | 'error' | 'sounds';

export type NotificationPrefs = Record<NotificationKind, boolean>;

export interface NotificationRow {
  key: NotificationKind;
  label: string;
  description: string;
}

// In the order the settings show them.
export const NOTIFICATION_ROWS: readonly NotificationRow[] = [
  { key: 'learned', label: 'Word learned', description: 'When a new vocabulary term is added or a new spelling is recorded' },
  { key: 'queued', label: 'Correction noticed', description: 'When a correction is queued but not yet confirmed (sighting 1/3)' },
  { key: 'confirm', label: 'Ambiguous term', description: 'Ask whether a corrected word is a brand/name (one-click confirm)' },
  { key: 'negative', label: 'Wrong correction', description: 'Alert when Tolvane keeps making the same wrong correction' },
  { key: 'retrain', label: 'Model updated', description: 'When the ONNX correction model finishes retraining' },
  { key: 'updates', label: 'App update ready', description: 'When Tolvane has downloaded an update and needs a restart' },
  { key: 'error', label: 'Errors', description: 'Recording errors, backend connection issues' },
  { key: 'sounds', label: 'Sound effects', description: 'Play subtle sounds on recording start, paste, learning events' },
];

export function defaultNotificationPrefs(): NotificationPrefs {
  return Object.fromEntries(NOTIFICATION_ROWS.map((r) => [r.key, true])) as NotificationPrefs;
}

// The stored object laid over the defaults: a missing field, and anything but a boolean, is on.
export function loadNotificationPrefs(): NotificationPrefs {
  const prefs = defaultNotificationPrefs();
  const stored = readStoredJson(NOTIFICATION_PREFS_KEY);
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return prefs;
  for (const row of NOTIFICATION_ROWS) {
    const value = (stored as Record<string, unknown>)[row.key];
    if (typeof value === 'boolean') prefs[row.key] = value;
  }
  return prefs;
}

// The pill's test, read at the moment of each event: on unless stored as exactly false.
export function notificationEnabled(kind: NotificationKind): boolean {
  const stored = readStoredJson(NOTIFICATION_PREFS_KEY);
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return true;
  return (stored as Record<string, unknown>)[kind] !== false;
}

export function toggledNotificationPrefs(prefs: NotificationPrefs, kind: NotificationKind): NotificationPrefs {
  const next = { ...prefs, [kind]: !prefs[kind] };
  writeStored(NOTIFICATION_PREFS_KEY, JSON.stringify(next));
  return next;
}
