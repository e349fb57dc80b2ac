// Which permission rows the settings show for a snapshot and platform, and what each one says.
import { linuxReadinessRows } from '../../shell/desktopReadiness';
import { platformFamily } from '../../shell/platform';
import type { AppSnapshot } from '../../shell/types';
import type { NotificationPermission } from '../../shell/commandWrappers';

export type PermissionKey = 'microphone' | 'accessibility' | 'notifications' | 'input-monitoring' | 'screen-recording';

export interface PermissionRow {
  key: PermissionKey;
  title: string;
  granted: boolean;
  description: string;
  // The button while missing; null when the row shows "macOS only" instead of an action.
  action: 'Allow' | 'Open Settings' | 'Check again' | null;
  // What the row shows once granted ("Granted" where there is no label).
  readyLabel?: string;
}

export interface PermissionFlags {
  snapshot?: AppSnapshot | null;
  microphone: boolean;
  accessibility: boolean;
  inputMonitoring: boolean;
  screenRecording: boolean;
  autoPaste: boolean;
  platform: string;
}

export function permissionFlags(snapshot: AppSnapshot | null): PermissionFlags {
  return {
    snapshot,
    microphone: snapshot?.microphone_granted === true,
    accessibility: snapshot?.accessibility_granted === true,
    inputMonitoring: snapshot?.input_monitoring_granted === true,
    screenRecording: snapshot?.screen_recording_granted === true,
    autoPaste: snapshot?.auto_paste_supported === true,
    platform: snapshot?.platform || 'macos',
  };
}

const isPc = (platform: string) => platformFamily(platform, 'mac') === 'pc';

// Linux shares the PC rows; only the places it names differ from Windows.
function notificationsDenied(platform: string): string {
  if (platform === 'windows') return 'Denied — open Windows Settings → System → Notifications & actions → Tolvane to enable.';
  if (isPc(platform)) return 'Denied — open your desktop’s Settings → Notifications → Tolvane to enable.';
  return 'Denied — open System Settings → Notifications → Tolvane to enable.';
}

export const NOTIFICATIONS_UNAVAILABLE =
  'Not available — no notification service answers on the session bus, so Tolvane can’t show notifications. Start your desktop’s notification daemon, then check again.';

function microphoneMissing(platform: string): string {
  if (platform === 'windows') return 'Required for dictation. Windows asks the first time you start recording.';
  if (isPc(platform)) return 'Required for dictation. Your system asks the first time you start recording.';
  return 'Required for dictation. macOS will ask once, then use System Settings if denied.';
}

export function permissionRows(flags: PermissionFlags, notification: NotificationPermission, keyLabel: string): PermissionRow[] {
  const pc = isPc(flags.platform);
  const gated = (action: PermissionRow['action']) => (flags.autoPaste ? action : null);
  const mic: PermissionRow = {
    key: 'microphone',
    title: 'Microphone',
    granted: flags.microphone,
    description: flags.microphone ? 'Granted — Tolvane can record your voice.' : microphoneMissing(flags.platform),
    action: 'Allow',
  };
  const notificationsGranted = notification === 'granted';
  const notifications: PermissionRow = {
    key: 'notifications',
    title: 'Notifications',
    granted: notificationsGranted,
    description: notificationsGranted
      ? 'Granted — Tolvane will notify you when a learning edit is ready to review.'
      : notification === 'denied'
        ? notificationsDenied(flags.platform)
        : notification === 'unavailable'
          ? NOTIFICATIONS_UNAVAILABLE
          : 'Tolvane asks once to send learning-edit notifications.',
    action: notification === 'denied' ? 'Open Settings' : notification === 'unavailable' ? 'Check again' : 'Allow',
  };
  // Linux grants nothing, but each row says what the program found on the desktop.
  if (flags.platform === 'linux') {
    const found = linuxReadinessRows(flags.snapshot ?? null, keyLabel).map(
      (row): PermissionRow => ({
        key: row.key,
        title: row.title,
        granted: row.ready,
        description: row.text,
        action: 'Check again',
        readyLabel: 'Found',
      }),
    );
    return [...found, notifications];
  }
  // Windows has no accessibility, input-monitoring or screen-recording gates.
  if (pc) return [mic, notifications];
  return [
    mic,
    {
      key: 'accessibility',
      title: 'Accessibility',
      granted: flags.accessibility,
      description: flags.accessibility
        ? 'Granted — Tolvane can paste text into any app.'
        : 'Required for auto-paste. Opens System Settings → Privacy & Security → Accessibility.',
      action: gated('Open Settings'),
    },
    { ...notifications, action: gated(notifications.action) },
    {
      key: 'input-monitoring',
      title: 'Input Monitoring',
      granted: flags.inputMonitoring,
      description: flags.inputMonitoring
        ? `Granted — ${keyLabel} recording hotkey is active.`
        : `Required for the ${keyLabel} recording hotkey to work. Opens System Settings → Privacy & Security → Input Monitoring.`,
      action: gated('Open Settings'),
    },
    {
      key: 'screen-recording',
      title: 'Screen Recording',
      granted: flags.screenRecording,
      description: flags.screenRecording
        ? 'Granted — Tolvane can capture meeting audio.'
        : 'Required to record meeting audio (system sound). Opens System Settings → Privacy & Security → Screen Recording. You may need to reopen Tolvane after granting.',
      action: gated('Open Settings'),
    },
  ];
}

export interface BannerLine {
  name: string;
  text: string;
}

// Linux rows say what is missing themselves.
export function permissionBanner(flags: PermissionFlags, keyLabel: string): BannerLine[] {
  if (!flags.autoPaste || flags.platform === 'linux') return [];
  const lines: BannerLine[] = [];
  if (!flags.microphone) lines.push({ name: 'Microphone', text: ' — lets Tolvane record your voice.' });
  if (!flags.accessibility) lines.push({ name: 'Accessibility', text: ' — lets Tolvane paste text directly into any app.' });
  if (!flags.inputMonitoring) lines.push({ name: 'Input Monitoring', text: ` — lets Tolvane listen for the ${keyLabel} recording hotkey.` });
  return lines;
}

export interface BrowserEntry {
  name: string;
  app_key: string;
  status: string;
}

export function browserEntries(answer: unknown): BrowserEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (e): e is BrowserEntry => !!e && typeof e === 'object' && typeof (e as BrowserEntry).name === 'string' && typeof (e as BrowserEntry).app_key === 'string',
  );
}

export const AUTOMATION_SETTINGS_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_Automation';
