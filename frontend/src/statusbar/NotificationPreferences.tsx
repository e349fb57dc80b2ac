import { useState } from 'react';
import { NOTIFICATION_ROWS, loadNotificationPrefs, toggledNotificationPrefs, type NotificationKind } from './notificationPrefs';

// The settings panel of status-bar notifications: read once when it opens, written on each toggle.
// `shown` leaves out the rows of alerts this build never raises.
export function NotificationPreferences({ shown = () => true }: { shown?: (kind: NotificationKind) => boolean }) {
  const [prefs, setPrefs] = useState(loadNotificationPrefs);
  return (
    <div className="panel notif-prefs">
      <p className="notif-prefs-intro">Choose which notifications appear in the floating status bar.</p>
      {NOTIFICATION_ROWS.filter((row) => shown(row.key)).map((row) => (
        <div key={row.key} className="notif-prefs-row">
          <div className="notif-prefs-text">
            <div className="notif-prefs-label">{row.label}</div>
            <div className="notif-prefs-desc">{row.description}</div>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={prefs[row.key]}
            aria-label={row.label}
            className={prefs[row.key] ? 'toggle-sm on' : 'toggle-sm'}
            onClick={() => setPrefs((current) => toggledNotificationPrefs(current, row.key))}
          >
            <span className="toggle-sm-knob" />
          </button>
        </div>
      ))}
    </div>
  );
}
