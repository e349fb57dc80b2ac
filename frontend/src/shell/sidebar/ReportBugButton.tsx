import { useRef, useState } from 'react';
import { shellCall } from '../bridge';
import { invoke, openExternal } from '../commandWrappers';
import { BugIcon } from '../icons';
import { DEFAULT_CLOUD_SERVER_URL } from '../settings';
import { OpenByHand } from '../OpenByHand';
import { getConnection } from '../workspace/connection';
import { bugReportBase, bugReportPage } from './bugReport';

async function textOrNull(promise: Promise<unknown>): Promise<string | null> {
  try {
    const value = await promise;
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export const UNOPENED_REPORT_TEXT = 'Couldn’t open your browser. Open this address in a browser to report the bug:';

export function ReportBugButton({ platform }: { platform: string | null }) {
  const [working, setWorking] = useState(false);
  // The report page no browser could be opened for.
  const [unopened, setUnopened] = useState('');
  const busy = useRef(false);

  const report = async () => {
    if (busy.current) return;
    busy.current = true;
    setWorking(true);
    setUnopened('');
    try {
      const connection = getConnection();
      const base = bugReportBase(connection?.serverUrl, DEFAULT_CLOUD_SERVER_URL);
      const [appVersion, deviceId] = await Promise.all([
        textOrNull(shellCall('app:version')),
        textOrNull(invoke('get_device_id', {})),
      ]);
      const page = await bugReportPage(base, connection?.jwt, { app_version: appVersion, platform, device_id: deviceId });
      if (!(await openExternal(page))) setUnopened(page);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <>
      <button type="button" className="nav-item" disabled={working} aria-busy={working} onClick={() => void report()}>
        <BugIcon size={15} />
        <span>{working ? 'Opening…' : 'Report bug'}</span>
      </button>
      {unopened && (
        <div className="nav-open-by-hand" role="status">
          <OpenByHand address={unopened} lead={UNOPENED_REPORT_TEXT} />
        </div>
      )}
    </>
  );
}
