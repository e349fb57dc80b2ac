import { useEffect, useState } from 'react';
import { SoftwareUpdateRow } from '../statusbar/SoftwareUpdateRow';
import { startAutoUpdateScheduler } from '../statusbar/autoUpdate';
import { BackendHealthOverlay } from './BackendHealthOverlay';
import { OnboardingErrorBoundary } from './OnboardingErrorBoundary';
import { WorkspaceSignIn } from './WorkspaceSignIn';
import { rejectionText } from './bridge';
import { invoke, keloSetCredentials, onAppState } from './commandWrappers';
import { AppHeader } from './header/AppHeader';
import { useBackendHealthMonitor } from './healthMonitor';
import { Sidebar } from './sidebar/Sidebar';
import { readStored } from './storage';
import { useDashboardLayout, useThemeStore } from './theme';
import { syncCompanyVocab, syncCredentialVault, syncServerSettings } from './localBackend';
import type { AppSnapshot } from './types';
import { getConnection, isConnected, type WorkspaceConnection } from './workspace/connection';
import { restoreConnectionFromLocalBackend } from './workspace/connectionRepair';
import { ensureDesktopRegistered, uploadUserVocabSummary } from './workspace/desktopClient';
import { checkConnection } from './workspace/serverChecks';

export const WORKSPACE_HEARTBEAT_MS = 300_000;

type WorkspaceGate = 'connected' | 'required';

export const VIEW_IDS = ['dashboard', 'insights', 'history', 'vocabulary', 'learnings', 'buckets', 'meetings', 'kelo', 'settings', 'live-meeting'] as const;
export type ViewId = (typeof VIEW_IDS)[number];

const VIEW_TITLES: Record<ViewId, string> = {
  dashboard: 'Dashboard',
  insights: 'Insights',
  history: 'History',
  vocabulary: 'Vocabulary',
  learnings: 'Learnings',
  buckets: 'Buckets',
  meetings: 'Meetings',
  kelo: 'Kelo',
  settings: 'Settings',
  'live-meeting': 'Live meeting',
};

export const PERFORMANCE_MONITOR_KEY = 'hesk:performance-monitor-enabled';

function isViewId(id: string): id is ViewId {
  return (VIEW_IDS as readonly string[]).includes(id);
}

// Background upkeep of a live workspace session; never awaited, failures are logged where they occur.
function keepWorkspaceAlive(connection: WorkspaceConnection | null, options: { vocab: boolean; force: boolean }) {
  if (!connection?.serverUrl || !connection.jwt) return;
  void ensureDesktopRegistered(connection.serverUrl, connection.jwt);
  void syncServerSettings();
  void syncCredentialVault();
  if (options.vocab) {
    void syncCompanyVocab(options.force);
    void uploadUserVocabSummary(options.force).catch(() => {});
  }
}

// The main window's root: its snapshot, the workspace gate, the backend health overlay and the
// update scheduler.
export function MainApp() {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [gate, setGate] = useState<WorkspaceGate>(() => (isConnected() ? 'connected' : 'required'));
  const [checked, setChecked] = useState(false);
  const health = useBackendHealthMonitor();
  const themeStore = useThemeStore();
  // The dashboard reads the layout; the window carries it so every view can follow a change.
  const { layout } = useDashboardLayout();
  const [activeView, setActiveView] = useState<ViewId>('dashboard');
  const [busy, setBusy] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [performanceMonitorEnabled] = useState(() => readStored(PERFORMANCE_MONITOR_KEY) === 'true');

  useEffect(() => startAutoUpdateScheduler(), []);

  useEffect(() => {
    let live = true;
    let superseded = false;
    const off = onAppState((next) => {
      superseded = true;
      setSnapshot(next);
      setBusy(next?.state === 'processing');
    });
    invoke<AppSnapshot>('bootstrap', {}).then(
      (first) => {
        if (live && !superseded) setSnapshot(first);
      },
      (err) => {
        if (live) setError(rejectionText(err));
      },
    );
    return () => {
      live = false;
      off();
    };
  }, []);

  // The workspace check, once per page.
  useEffect(() => {
    let live = true;
    void (async () => {
      let restored: WorkspaceConnection | null = null;
      if (!isConnected()) restored = await restoreConnectionFromLocalBackend();
      if (!live) return;
      if (!isConnected() && !restored) {
        setGate('required');
        setChecked(true);
        return;
      }
      const answer = await checkConnection();
      if (!live) return;
      setChecked(true);
      if (answer === 'connected') {
        setGate('connected');
        keepWorkspaceAlive(getConnection() ?? restored, { vocab: false, force: false });
      } else {
        setGate('required');
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const connection = gate === 'connected' ? getConnection() : null;
    void keloSetCredentials(connection?.serverUrl ?? '', connection?.jwt ?? '');
    if (gate !== 'connected') return;
    keepWorkspaceAlive(getConnection(), { vocab: true, force: false });
    const heartbeat = setInterval(() => keepWorkspaceAlive(getConnection(), { vocab: true, force: false }), WORKSPACE_HEARTBEAT_MS);
    return () => clearInterval(heartbeat);
  }, [gate]);

  const connected = (connection: WorkspaceConnection) => {
    setGate('connected');
    keepWorkspaceAlive(connection, { vocab: true, force: true });
  };

  // "settings" opens the settings window over the current view; unknown ids are ignored.
  const navigate = (id: string) => {
    if (!isViewId(id)) return;
    if (id === 'settings') {
      setSettingsOpen(true);
      return;
    }
    setActiveView(id);
  };

  const disconnected = () => {
    setSettingsOpen(false);
    setGate('required');
  };

  if (gate === 'required') {
    return (
      <OnboardingErrorBoundary>
        <WorkspaceSignIn onConnected={connected} />
      </OnboardingErrorBoundary>
    );
  }

  return (
    <main
      data-window="main"
      data-screen="main-layout"
      data-workspace-check={checked ? 'done' : 'pending'}
      data-backend-pings={health.pings}
      data-state={snapshot?.state ?? 'loading'}
      data-view={activeView}
      data-dashboard-layout={layout}
      data-settings-open={settingsOpen ? 'true' : 'false'}
      data-invite-open={inviteOpen ? 'true' : 'false'}
      className="main-layout text-foreground"
    >
      <Sidebar
        snapshot={snapshot}
        activeView={activeView}
        onViewChange={navigate}
        busy={busy}
        performanceMonitorEnabled={performanceMonitorEnabled}
        onOpenInvite={() => setInviteOpen(true)}
      />
      <div className="main-column">
        <AppHeader theme={themeStore.theme} toggleTheme={themeStore.toggle} onEnterpriseDisconnect={disconnected} />
        <div className="main-content content-mat">
          <div className="main-content-scroll">
            <h2 className="main-view-title">{VIEW_TITLES[activeView]}</h2>
            <section className="panel main-status-panel" aria-label="Dictation">
              <div className="section-label">This computer</div>
              {snapshot ? (
                <dl className="main-facts">
                  <dt>state</dt>
                  <dd data-testid="dictation-state">{snapshot.state}</dd>
                  <dt>platform</dt>
                  <dd data-testid="platform">{snapshot.platform}</dd>
                </dl>
              ) : (
                <div className="main-facts-loading">
                  <div className="skeleton" aria-hidden="true" style={{ height: 14, width: '40%' }} />
                  <div className="skeleton" aria-hidden="true" style={{ height: 14, width: '28%' }} />
                </div>
              )}
            </section>
            {error && (
              <p role="alert" data-testid="start-error" className="err-notice main-start-error">
                {error}
              </p>
            )}
            <section className="panel main-about-panel" aria-label="About">
              <SoftwareUpdateRow />
            </section>
          </div>
        </div>
      </div>
      <BackendHealthOverlay health={health} />
    </main>
  );
}
