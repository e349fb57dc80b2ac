// The main window's first view: the editorial or the split layout, following the user's layout
// choice as it changes (here or in another window), above a small panel about this computer.
import { useEffect, useState } from 'react';
import { SoftwareUpdateRow } from '../../statusbar/SoftwareUpdateRow';
import { useDashboardLayout } from '../../shell/theme';
import type { MissingNeed } from '../../shell/dictationReadiness';
import type { AppSnapshot } from '../../shell/types';
import { platformName } from '../../shell/platform';
import { EditorialDashboard } from './EditorialDashboard';
import { SplitDashboard } from './SplitDashboard';
import './dashboard.css';

// Ages and "today" move on while the view stays open.
export const DASHBOARD_TICK_MS = 30_000;

export interface DashboardViewProps {
  snapshot: AppSnapshot | null;
  startError?: string | null;
  onNavigate: (view: string) => void;
  onDownloaded: (path: string) => void;
  refreshKey: number;
  missing?: MissingNeed | null;
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

// The dictation state, the platform and the update row: what the program itself is doing.
function SystemPanel({ snapshot, startError }: { snapshot: AppSnapshot | null; startError?: string | null }) {
  return (
    <section className="dash-system" aria-label="This computer">
      <div className="dash-system-facts">
        <div className="section-label">This computer</div>
        {snapshot ? (
          <dl className="dash-system-list">
            <div>
              <dt>State</dt>
              <dd data-testid="dictation-state" data-state={snapshot.state}>
                {snapshot.state}
              </dd>
            </div>
            <div>
              <dt>Platform</dt>
              <dd data-testid="platform" data-platform={snapshot.platform}>
                {platformName(snapshot.platform)}
              </dd>
            </div>
          </dl>
        ) : (
          <div className="dash-system-list" aria-hidden="true">
            <div className="skeleton" style={{ height: 12, width: 90 }} />
            <div className="skeleton" style={{ height: 12, width: 70 }} />
          </div>
        )}
        {startError && (
          <p data-testid="start-error" className="err-notice dash-start-error">
            {startError}
          </p>
        )}
      </div>
      <div className="dash-system-update">
        <SoftwareUpdateRow />
      </div>
    </section>
  );
}

export function DashboardView({ snapshot, startError, onNavigate, onDownloaded, refreshKey, missing = null }: DashboardViewProps) {
  const { layout } = useDashboardLayout();
  const now = useNow(DASHBOARD_TICK_MS);
  const props = {
    avgWpm: typeof snapshot?.avg_wpm === 'number' ? snapshot.avg_wpm : 0,
    now,
    historyLength: Array.isArray(snapshot?.history) ? snapshot.history.length : 0,
    refreshKey,
    onNavigate,
    onDownloaded,
    missing,
  };
  return (
    <div className={`dash-view dash-view--${layout}`} data-testid="dashboard" data-layout={layout}>
      {layout === 'split' ? <SplitDashboard {...props} /> : <EditorialDashboard {...props} />}
      <SystemPanel snapshot={snapshot} startError={startError} />
    </div>
  );
}
