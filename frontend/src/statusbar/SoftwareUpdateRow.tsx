import { useEffect, useRef, useState } from 'react';
import { rejectionText } from '../shell/bridge';
import { Spinner } from '../shell/icons';
import {
  afterDownloadEvent,
  applyDownloadedUpdate,
  checkForUpdate,
  downloadUpdate,
  noSelfUpdateKnown,
  noteCheckFailure,
  pendingUpdateVersion,
  startProgress,
  updateRowAction,
  updateRowText,
  type UpdateRowStatus,
} from './autoUpdate';

// The "Software Update" row of the settings' About section and the dashboard.
export function SoftwareUpdateRow() {
  const [status, setStatus] = useState<UpdateRowStatus>(() => (noSelfUpdateKnown() ? 'no-self-update' : 'idle'));
  const [version, setVersion] = useState('');
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState('');
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    pendingUpdateVersion().then(
      (pending) => {
        if (live.current && pending !== '') {
          setVersion(pending);
          setStatus('ready');
        }
      },
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  const fail = (err: unknown) => {
    const noSelfUpdate = noteCheckFailure(err);
    if (!live.current) return;
    setError(rejectionText(err));
    setStatus(noSelfUpdate ? 'no-self-update' : 'error');
  };

  const check = async () => {
    setStatus('checking');
    setError('');
    try {
      const found = await checkForUpdate();
      if (!live.current) return;
      if (found) {
        setVersion(found);
        setStatus('available');
      } else {
        setStatus('up-to-date');
      }
    } catch (err) {
      fail(err);
    }
  };

  const install = async () => {
    setStatus('downloading');
    setPercent(0);
    let progress = startProgress;
    try {
      const downloaded = await downloadUpdate((event) => {
        progress = afterDownloadEvent(progress, event);
        if (live.current) setPercent(progress.percent);
      });
      if (!live.current) return;
      if (downloaded) {
        setVersion(downloaded);
        setStatus('ready');
      } else {
        setStatus('up-to-date');
      }
    } catch (err) {
      fail(err);
    }
  };

  const relaunch = async () => {
    setStatus('applying');
    setError('');
    try {
      await applyDownloadedUpdate();
    } catch (err) {
      fail(err);
    }
  };

  const action = updateRowAction(status);
  const press = action === 'Install Update' ? install : action === 'Relaunch' ? relaunch : check;
  return (
    <div className="settings-row" data-testid="software-update" data-status={status}>
      <div className="settings-row-text">
        <div className="settings-row-label">Software Update</div>
        <div className="settings-row-desc">{updateRowText(status, version, percent, error)}</div>
      </div>
      {action ? (
        <button type="button" className="btn-secondary" onClick={() => void press()}>
          {action}
        </button>
      ) : status === 'no-self-update' ? null : (
        <Spinner size={16} label="Working" />
      )}
    </div>
  );
}
