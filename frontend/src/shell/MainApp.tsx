import { useEffect, useState } from 'react';
import { SoftwareUpdateRow } from '../statusbar/SoftwareUpdateRow';
import { startAutoUpdateScheduler } from '../statusbar/autoUpdate';
import { BackendHealthOverlay } from './BackendHealthOverlay';
import { OnboardingErrorBoundary } from './OnboardingErrorBoundary';
import { WorkspaceSignIn } from './WorkspaceSignIn';
import { rejectionText } from './bridge';
import { invoke, keloSetCredentials, onAppState } from './commandWrappers';
import { useBackendHealthMonitor } from './healthMonitor';
import { syncCompanyVocab, syncCredentialVault, syncServerSettings } from './localBackend';
import type { AppSnapshot } from './types';
import { getConnection, isConnected, type WorkspaceConnection } from './workspace/connection';
import { restoreConnectionFromLocalBackend } from './workspace/connectionRepair';
import { ensureDesktopRegistered, uploadUserVocabSummary } from './workspace/desktopClient';
import { checkConnection } from './workspace/serverChecks';

export const WORKSPACE_HEARTBEAT_MS = 300_000;

type WorkspaceGate = 'connected' | 'required';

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

  useEffect(() => startAutoUpdateScheduler(), []);

  useEffect(() => {
    let live = true;
    let superseded = false;
    const off = onAppState((next) => {
      superseded = true;
      setSnapshot(next);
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
      className="min-h-screen p-6 text-foreground"
    >
      <h1 className="text-xl font-semibold">Tolvane</h1>
      {snapshot && (
        <dl className="mt-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
          <dt className="text-muted-foreground">state</dt>
          <dd data-testid="dictation-state">{snapshot.state}</dd>
          <dt className="text-muted-foreground">platform</dt>
          <dd data-testid="platform">{snapshot.platform}</dd>
        </dl>
      )}
      {error && (
        <p role="alert" data-testid="start-error" className="mt-4 text-sm text-destructive">
          {error}
        </p>
      )}
      <section className="mt-6 max-w-[520px]" aria-label="About">
        <SoftwareUpdateRow />
      </section>
      <BackendHealthOverlay health={health} />
    </main>
  );
}
