// The Permissions section: which system permissions the program holds, and the action that grants
// each missing one. Flags come with the snapshot; notification permission is asked here.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  browserAutomationStatus,
  checkNotificationPermission,
  openExternal,
  requestBrowserAutomation,
  requestNotifications,
  triggerBrowserAutomation,
  type NotificationPermission,
} from '../../shell/commandWrappers';
import { CheckIcon, Spinner } from '../../shell/icons';
import type { AppSnapshot } from '../../shell/types';
import { resolveRecordKey } from '../recordKeys';
import { Switch } from './controls';
import { BellIcon, CursorIcon, GlobeIcon, KeyboardIcon, MicIcon, MonitorIcon, WarningIcon } from './icons';
import {
  AUTOMATION_SETTINGS_URL,
  browserEntries,
  permissionBanner,
  permissionFlags,
  permissionRows,
  type BrowserEntry,
  type PermissionKey,
} from './permissionRows';

export interface PermissionState {
  notification: NotificationPermission;
  busy: boolean;
  browsers: BrowserEntry[];
  check: () => void;
  askNotifications: () => Promise<void>;
  loadBrowsers: () => Promise<void>;
}

// Kept by the settings container: checked when it is created and whenever the window comes back
// to the front, since the user grants notifications in the system's own settings.
export function usePermissionState(browserContextOn: boolean): PermissionState {
  const [notification, setNotification] = useState<NotificationPermission>('unknown');
  const [busy, setBusy] = useState(false);
  const [browsers, setBrowsers] = useState<BrowserEntry[]>([]);
  const live = useRef(true);

  const check = useCallback(() => {
    void checkNotificationPermission().then((answer) => {
      if (live.current) setNotification(answer);
    });
  }, []);

  const loadBrowsers = useCallback(async () => {
    const answer = await browserAutomationStatus();
    if (live.current) setBrowsers(browserEntries(answer));
  }, []);

  useEffect(() => {
    live.current = true;
    check();
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      live.current = false;
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, [check]);

  useEffect(() => {
    if (browserContextOn) void loadBrowsers();
  }, [browserContextOn, loadBrowsers]);

  const askNotifications = async () => {
    setBusy(true);
    try {
      const now = await checkNotificationPermission();
      const answer = now === 'granted' ? now : await requestNotifications();
      if (live.current) setNotification(answer);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return { notification, busy, browsers, check, askNotifications, loadBrowsers };
}

export interface PermissionCallbacks {
  onMicrophone: () => void;
  onAccessibility: () => void;
  onInputMonitoring: () => void;
  onScreenRecording: () => void;
  // The window's Refresh on this section: the core probes the desktop's rows again.
  onRefreshPermissions?: () => void;
}

const ROW_ICONS: Record<PermissionKey, ReactNode> = {
  microphone: <MicIcon />,
  accessibility: <CursorIcon />,
  notifications: <BellIcon />,
  'input-monitoring': <KeyboardIcon />,
  'screen-recording': <MonitorIcon />,
};

export function PermissionsSection(props: {
  snapshot: AppSnapshot | null;
  state: PermissionState;
  callbacks: PermissionCallbacks;
  recordHotkey: string;
  browserContextOn: boolean;
  onBrowserContext: (on: boolean) => void;
}) {
  const { state, callbacks } = props;
  const flags = permissionFlags(props.snapshot);
  const keyLabel = resolveRecordKey(props.recordHotkey, flags.platform).label;
  const rows = permissionRows(flags, state.notification, keyLabel);
  const banner = permissionBanner(flags, keyLabel);
  const pc = flags.platform !== 'macos';
  const actions: Record<PermissionKey, () => void> = {
    microphone: callbacks.onMicrophone,
    accessibility: callbacks.onAccessibility,
    notifications: () => void state.askNotifications(),
    'input-monitoring': callbacks.onInputMonitoring,
    'screen-recording': callbacks.onScreenRecording,
  };

  const toggleBrowserContext = async (on: boolean) => {
    props.onBrowserContext(on);
    if (!on) return;
    await requestBrowserAutomation();
    await state.loadBrowsers();
  };

  return (
    <div className="perm-root" data-testid="permissions-section">
      {banner.length > 0 && (
        <div className="perm-banner" role="status">
          <div className="perm-banner-title">
            <WarningIcon size={14} /> Permissions needed
          </div>
          {banner.map((line) => (
            <div key={line.name} className="perm-banner-line">
              {'• '}
              <strong>{line.name}</strong>
              {line.text}
            </div>
          ))}
          <div className="perm-banner-foot">After granting a permission, return to Tolvane. This page updates automatically.</div>
        </div>
      )}
      <div className="perm-list">
        {rows.map((row) => (
          <div key={row.key} className="perm-row" data-testid={`perm-${row.key}`} data-granted={row.granted ? 'true' : 'false'}>
            <span className={row.granted ? 'perm-icon granted' : 'perm-icon'}>{ROW_ICONS[row.key]}</span>
            <div className="perm-text">
              <div className="perm-title">{row.title}</div>
              <div className="perm-desc">{row.description}</div>
            </div>
            <div className="perm-action">
              {row.action === null ? (
                <span className="perm-only">macOS only</span>
              ) : row.granted ? (
                <span className="perm-granted">
                  <CheckIcon size={13} /> {row.readyLabel ?? 'Granted'}
                </span>
              ) : (
                <button
                  type="button"
                  className="btn-secondary"
                  disabled={row.key === 'notifications' && state.busy}
                  onClick={actions[row.key]}
                >
                  {row.key === 'notifications' && state.busy && <Spinner size={12} />}
                  {row.action}
                </button>
              )}
            </div>
          </div>
        ))}
        {!pc && (
          <div className="perm-row perm-row--browser" data-testid="perm-browser-context">
            <span className="perm-icon">
              <GlobeIcon />
            </span>
            <div className="perm-text">
              <div className="perm-title">Browser context</div>
              <div className="perm-desc">
                When you dictate into a browser, Tolvane remembers the site by its domain only (docs.example.com, never the full address), on
                this device only. Turning this on asks the system to let Tolvane read the browser’s active tab.
              </div>
              {props.browserContextOn && <BrowserList state={state} />}
            </div>
            <div className="perm-action">
              <Switch label="Browser context" on={props.browserContextOn} onChange={(on) => void toggleBrowserContext(on)} />
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

function BrowserList({ state }: { state: PermissionState }) {
  if (state.browsers.length === 0) {
    return (
      <p className="perm-browsers-empty">
        Open a browser (Chrome, Safari, Edge, Brave, Arc…), then{' '}
        <button type="button" className="st-link" onClick={() => void state.loadBrowsers()}>
          refresh
        </button>{' '}
        to grant access — macOS asks once per browser.
      </p>
    );
  }
  return (
    <ul className="perm-browsers">
      {state.browsers.map((b) => (
        <li key={b.app_key}>
          <span>{b.name}</span>
          {b.status === 'granted' ? (
            <span className="perm-granted">Granted</span>
          ) : b.status === 'denied' ? (
            <button type="button" className="st-link" onClick={() => void openExternal(AUTOMATION_SETTINGS_URL)}>
              Denied — open Settings
            </button>
          ) : (
            <button
              type="button"
              className="btn-secondary"
              onClick={() => void triggerBrowserAutomation(b.app_key).then(() => state.loadBrowsers())}
            >
              Grant
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
