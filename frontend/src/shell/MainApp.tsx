import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { startAutoUpdateScheduler } from '../statusbar/autoUpdate';
import { BucketsView } from '../views/buckets/BucketsView';
import { DashboardView } from '../views/dashboard/DashboardView';
import { historyCache } from '../views/historyCache';
import { HistoryView } from '../views/history/HistoryView';
import { InsightsView } from '../views/insights/InsightsView';
import { KeloView } from '../views/kelo/KeloView';
import { LearningsView } from '../views/learnings/LearningsView';
import { LiveMeetingView } from '../views/meetings/LiveMeetingView';
import { MeetingsLibraryView } from '../views/meetings/MeetingsLibraryView';
import { SettingsWindow } from '../views/settings/SettingsModal';
import { VocabularyView } from '../views/vocabulary/VocabularyView';
import { OnboardingFlow } from '../views/onboarding/OnboardingFlow';
import { readProgress } from '../views/onboarding/progress';
import { SpeechSetupMigrationDialog } from '../views/workspace/SpeechSetupMigrationDialog';
import { markSpeechSetupDone, readSpeechSetupDue } from '../views/workspace/speechSetupRules';
import { BackendHealthOverlay } from './BackendHealthOverlay';
import { InviteDialog } from './InviteDialog';
import { MessageLayer } from './MessageLayer';
import { OnboardingErrorBoundary } from './OnboardingErrorBoundary';
import { ServerMigrationScreen } from './ServerMigrationScreen';
import { rejectionText } from './bridge';
import { checkNotificationPermission, getPendingEdits, invoke, keloSetCredentials, sendNotification } from './commandWrappers';
import {
  onAppState,
  onNavSettings,
  onPendingEditsChanged,
  onVocabToast,
  onVoiceDone,
  onVoiceError,
  onVoiceStatus,
  onVoiceToken,
} from './events';
import { AppHeader } from './header/AppHeader';
import type { HealthView } from './healthMonitor';
import { getMigrationStatus, runMigration, syncCompanyVocab, syncCredentialVault, syncServerSettings, type MigrationStatus } from './localBackend';
import {
  HISTORY_ITEMS_KEPT,
  MISSING_KEYS_TEXT,
  chooseScreen,
  PENDING_EDIT_TITLE,
  deriveSnapshot,
  freshPendingEdit,
  pendingEditBody,
  recordingFailureOf,
  settingsSectionOf,
  toHistoryItem,
  type HistoryItem,
  type PendingEdit,
  type RecordingFailure,
  type SettingsSection,
  type VocabToastData,
} from './mainRules';
import { runMigrationSequence, type MigrationPhase } from './migration';
import { createPermissionActions } from './permissionActions';
import { assistantAllowed } from './sidebar/navigation';
import { firstMissing } from './dictationReadiness';
import { Sidebar } from './sidebar/Sidebar';
import { useSpeechReport } from './useSpeechReport';
import { readStored, writeStored } from './storage';
import { useDashboardLayout, useThemeStore } from './theme';
import type { AppSnapshot } from './types';
import { getConnection, isConnected, storedRecord, type WorkspaceConnection } from './workspace/connection';
import { restoreConnectionFromLocalBackend } from './workspace/connectionRepair';
import { ensureDesktopRegistered, uploadUserVocabSummary } from './workspace/desktopClient';
import { checkConnection } from './workspace/serverChecks';

export const WORKSPACE_HEARTBEAT_MS = 300_000;
export const SNAPSHOT_POLL_MS = 60_000;
export const BUSY_WATCHDOG_MS = 30_000;
export const HISTORY_LOAD_LIMIT = 300;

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

// Views that draw their own title and subtitle.
const OWN_HEADER_VIEWS: ReadonlySet<ViewId> = new Set<ViewId>(['dashboard', 'insights', 'learnings', 'buckets', 'kelo', 'meetings']);

export const PERFORMANCE_MONITOR_KEY = 'hesk:performance-monitor-enabled';
export const ONBOARDING_COMPLETE_KEY = 'hesk:onboarding-complete';

function isViewId(id: string): id is ViewId {
  return (VIEW_IDS as readonly string[]).includes(id);
}

// Background upkeep of a live workspace session; never awaited, failures are logged where they occur.
function keepWorkspaceAlive(connection: WorkspaceConnection | null, force: boolean) {
  if (!connection?.serverUrl || !connection.jwt) return;
  void ensureDesktopRegistered(connection.serverUrl, connection.jwt);
  void syncServerSettings();
  void syncCredentialVault();
  void syncCompanyVocab(force);
  void uploadUserVocabSummary(force).catch(() => {});
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function asVocabToast(payload: unknown): VocabToastData | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.term !== 'string') return null;
  return { kind: typeof p.kind === 'string' ? p.kind : '', term: p.term, source: typeof p.source === 'string' ? p.source : '' };
}

// The main window's root: the snapshot and history every view reads, the workspace gate and its
// upkeep, the one-time server migration, the banners and toasts, and the overlays. The backend's
// health comes from the window's backend poll.
export function MainApp({ health }: { health: HealthView }) {
  const [speechSetupDue, setSpeechSetupDue] = useState(readSpeechSetupDue);
  const [onboardingComplete, setOnboardingComplete] = useState(() => readStored(ONBOARDING_COMPLETE_KEY) === 'true');
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  const [history, setHistory] = useState<HistoryItem[]>([]);
  const [errorText, setErrorText] = useState('');
  const [startError, setStartError] = useState<string | null>(null);
  const [gate, setGate] = useState<WorkspaceGate>(() => (isConnected() ? 'connected' : 'required'));
  const [checked, setChecked] = useState(false);
  const themeStore = useThemeStore();
  // The dashboard reads the layout; the window carries it so every view can follow a change.
  const { layout } = useDashboardLayout();
  const [activeView, setActiveView] = useState<ViewId>('dashboard');
  const [liveMeetingId, setLiveMeetingId] = useState<string | null>(null);
  const [focusMeetingId, setFocusMeetingId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>('models');
  const [inviteOpen, setInviteOpen] = useState(false);
  const [performanceMonitorEnabled, setPerformanceMonitorEnabled] = useState(() => readStored(PERFORMANCE_MONITOR_KEY) === 'true');
  const changePerformanceMonitor = useCallback((on: boolean) => {
    setPerformanceMonitorEnabled(on);
    writeStored(PERFORMANCE_MONITOR_KEY, on ? 'true' : 'false');
  }, []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const [recordingFailure, setRecordingFailure] = useState<RecordingFailure | null>(null);
  const [vocabToast, setVocabToast] = useState<VocabToastData | null>(null);
  const [downloadToast, setDownloadToast] = useState<{ path: string } | null>(null);
  const [refreshKey, setRefreshKey] = useState(0);
  const [migrationPhase, setMigrationPhase] = useState<MigrationPhase>('idle');
  const [migrationStatus, setMigrationStatus] = useState<MigrationStatus | null>(null);
  const [statusPhase, setStatusPhase] = useState('');
  const [liveText, setLiveText] = useState('');
  const busyRef = useRef(false);
  busyRef.current = busy;
  // Set by a fresh sign-in so that the upkeep it triggers forces the vocabulary syncs.
  const forceUpkeep = useRef(false);

  useEffect(() => startAutoUpdateScheduler(), []);

  const loadHistory = useCallback(async (isLive: () => boolean) => {
    const rows = await historyCache.load({ limit: HISTORY_LOAD_LIMIT }).catch(() => null);
    if (rows && isLive()) setHistory(rows.slice(0, HISTORY_ITEMS_KEPT).map(toHistoryItem));
  }, []);

  useEffect(() => {
    let live = true;
    let superseded = false;
    const isLive = () => live;
    const offs = [
      onAppState((next) => {
        superseded = true;
        setSnapshot(next);
        setBusy(next?.state === 'processing');
        if (next?.state === 'idle') {
          setStatusPhase('');
          setLiveText('');
        }
      }),
      onVoiceStatus((status) => setStatusPhase(typeof status.phase === 'string' ? status.phase : '')),
      onVoiceToken((token) => {
        if (typeof token === 'string') setLiveText((text) => text + token);
      }),
      onVoiceDone(() => {
        historyCache.invalidate();
        void loadHistory(isLive);
        setRefreshKey((key) => key + 1);
        setStatusPhase('');
        setLiveText('');
      }),
      onVoiceError((error) => {
        setRecordingFailure(recordingFailureOf(error.payload));
        setBusy(false);
        setSnapshot((s) => (s ? { ...s, state: 'idle' } : s));
        setStatusPhase('');
        setLiveText('');
        if (error.errorCode === 'missing_api_keys') {
          setRecordingFailure(null);
          setErrorText(MISSING_KEYS_TEXT);
        }
      }),
      onVocabToast((payload) => {
        // A payload without a term says nothing to show; it must not clear a toast that does.
        const toast = asVocabToast(payload);
        if (toast) setVocabToast(toast);
      }),
      onNavSettings((section) => {
        setSettingsSection(settingsSectionOf(section));
        setSettingsOpen(true);
      }),
    ];

    // Pending edits: each fresh one is announced once, one per refresh, behind the permission.
    const t0 = Date.now();
    const announced = new Set<string>();
    const announce = async () => {
      const answer = await getPendingEdits();
      if (!live) return;
      const edit = freshPendingEdit((answer?.edits ?? []) as PendingEdit[], announced, t0);
      if (!edit) return;
      announced.add(edit.id);
      if ((await checkNotificationPermission()) !== 'granted' || !live) return;
      await sendNotification(PENDING_EDIT_TITLE, pendingEditBody(edit)).catch(() => {});
    };
    offs.push(onPendingEditsChanged(() => void announce()));
    void announce();

    invoke<AppSnapshot>('bootstrap', {}).then(
      (first) => {
        if (live && !superseded) setSnapshot(first);
      },
      (err) => {
        if (!live) return;
        setStartError(rejectionText(err));
        setErrorText(rejectionText(err));
      },
    );
    void loadHistory(isLive);
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, [loadHistory]);

  // Busy watchdog: a stream that stops talking for 30 s is taken as over.
  useEffect(() => {
    if (statusPhase === '') return;
    const timer = setTimeout(() => {
      setStatusPhase('');
      setLiveText('');
      setBusy(false);
    }, BUSY_WATCHDOG_MS);
    return () => clearTimeout(timer);
  }, [statusPhase, liveText]);

  // Snapshot refresh: a minute's poll and on focus, never while a dictation is processed.
  useEffect(() => {
    const refresh = () => {
      if (busyRef.current) return;
      invoke<AppSnapshot>('get_snapshot', {}).then(
        (next) => setSnapshot(next),
        () => {},
      );
    };
    const poll = setInterval(refresh, SNAPSHOT_POLL_MS);
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', refresh);
    return () => {
      clearInterval(poll);
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', refresh);
    };
  }, []);

  // The workspace check, once per page; the upkeep waits for its answer.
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
      setGate(answer === 'connected' ? 'connected' : 'required');
      setChecked(true);
    })();
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const connection = gate === 'connected' ? getConnection() : null;
    void keloSetCredentials(connection?.serverUrl ?? '', connection?.jwt ?? '');
  }, [gate]);

  // Upkeep and migration run once per gate change, and only after the account check answered.
  useEffect(() => {
    if (!checked || gate !== 'connected') return;
    let current = true;
    const force = forceUpkeep.current;
    forceUpkeep.current = false;
    keepWorkspaceAlive(getConnection(), force);
    const heartbeat = setInterval(() => keepWorkspaceAlive(getConnection(), false), WORKSPACE_HEARTBEAT_MS);
    void runMigrationSequence({
      getStatus: getMigrationStatus,
      run: runMigration,
      wait,
      isCurrent: () => current,
      setPhase: setMigrationPhase,
      setStatus: setMigrationStatus,
    });
    return () => {
      current = false;
      clearInterval(heartbeat);
    };
  }, [gate, checked]);

  const connected = (_connection: WorkspaceConnection) => {
    forceUpkeep.current = true;
    setMigrationPhase('idle');
    setMigrationStatus(null);
    setGate('connected');
  };

  // "settings" opens the settings window over the current view; unknown ids are ignored.
  const navigate = useCallback((id: string) => {
    if (!isViewId(id)) return;
    if (id === 'settings') {
      setSettingsSection('models');
      setSettingsOpen(true);
      return;
    }
    setActiveView(id);
  }, []);

  const joinMeeting = useCallback((id: string) => {
    setLiveMeetingId(id);
    setActiveView('live-meeting');
  }, []);
  const liveMeetingEnded = useCallback((id: string) => {
    setFocusMeetingId(id);
    setActiveView('meetings');
  }, []);
  const focusConsumed = useCallback(() => setFocusMeetingId(null), []);

  const openWorkspaceSettings = useCallback(() => {
    setSettingsSection('enterprise');
    setSettingsOpen(true);
  }, []);

  const disconnected = () => {
    setSettingsOpen(false);
    setGate('required');
  };

  // Asking for a permission reads the snapshot again a few times; the reads stop with the window.
  const permissions = useMemo(() => createPermissionActions({ setSnapshot, setErrorText }), []);
  useEffect(() => () => permissions.dispose(), [permissions]);

  // A finished set-up also settles the speech set-up dialog: it must not follow a fresh set-up.
  const finishOnboarding = useCallback(() => {
    writeStored(ONBOARDING_COMPLETE_KEY, 'true');
    setOnboardingComplete(true);
    markSpeechSetupDone();
    setSpeechSetupDue(false);
  }, []);

  const derived = useMemo(() => deriveSnapshot(snapshot, history, Date.now()), [snapshot, history]);
  const speechReport = useSpeechReport(settingsOpen);
  const missing = useMemo(() => firstMissing(snapshot, speechReport), [snapshot, speechReport]);

  // The assistant page is shown only while the sidebar offers it (read at every render, as the
  // sidebar does); after a disconnect the window falls back to the dashboard. Hiding is all the
  // page can do: the core must refuse the assistant's commands to accounts off the list.
  const keloOffered = gate === 'connected' && assistantAllowed(storedRecord()?.email);
  useEffect(() => {
    if (activeView === 'kelo' && !keloOffered) setActiveView('dashboard');
  }, [activeView, keloOffered]);

  const screen = chooseScreen({ gate, snapshot, onboardingComplete, migrationPhase });
  // A toast raised during set-up (a failed practice take) belongs to set-up and ends with it; the
  // main window starts without one, before its first paint.
  const setUpShown = useRef(false);
  useLayoutEffect(() => {
    const now = screen.kind === 'onboarding';
    if (setUpShown.current && !now) {
      setRecordingFailure(null);
      setErrorText('');
    }
    setUpShown.current = now;
  }, [screen.kind]);
  if (screen.kind === 'onboarding') {
    return (
      <OnboardingErrorBoundary>
        <OnboardingFlow
          snapshot={snapshot}
          enterpriseRequired={screen.enterpriseRequired}
          workspaceOnly={screen.workspaceOnly}
          initialProgress={readProgress()}
          onMicrophone={permissions.onMicrophone}
          onAccessibility={permissions.onAccessibility}
          onInputMonitoring={permissions.onInputMonitoring}
          onRefreshPermissions={permissions.onRefreshPermissions}
          onWorkspaceConnected={connected}
          onFinish={finishOnboarding}
        />
      </OnboardingErrorBoundary>
    );
  }

  if (migrationPhase === 'running' || migrationPhase === 'failed') {
    return (
      <ServerMigrationScreen
        status={migrationStatus}
        failed={migrationPhase === 'failed'}
        onContinue={() => setMigrationPhase('done')}
      />
    );
  }

  // While the backend overlay or the speech set-up dialog is up, nothing beneath may take the keyboard.
  const covered = health.showOverlay || speechSetupDue;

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
      data-settings-section={settingsSection}
      data-invite-open={inviteOpen ? 'true' : 'false'}
      data-refresh-key={refreshKey}
      data-history-count={history.length}
      className="main-layout text-foreground"
    >
      <div className="main-frame" inert={covered || undefined} aria-hidden={covered || undefined}>
        {/* The first Tab stop: past the sidebar and header straight to the page itself. The live
            meeting has neither, so nothing to skip. */}
        {!(activeView === 'live-meeting' && liveMeetingId) && (
          <a
            href="#main-content"
            className="skip-link"
            onClick={(event) => {
              event.preventDefault();
              const content = document.getElementById('main-content');
              if (!content) return;
              // Focusable only while the link sends focus there: a press on the page must not take
              // focus from the button a popover hands it back to.
              content.tabIndex = -1;
              content.addEventListener('blur', () => content.removeAttribute('tabindex'), { once: true });
              content.focus();
            }}
          >
            Skip to content
          </a>
        )}
        {activeView === 'live-meeting' && liveMeetingId ? (
          <LiveMeetingView meetingId={liveMeetingId} onEnded={liveMeetingEnded} />
        ) : (
        <>
          <Sidebar
            snapshot={derived}
            activeView={activeView}
            onViewChange={navigate}
            busy={busy}
            performanceMonitorEnabled={performanceMonitorEnabled}
            onOpenInvite={() => setInviteOpen(true)}
            missing={missing}
          />
          <div className="main-column">
            <AppHeader theme={themeStore.theme} toggleTheme={themeStore.toggle} onEnterpriseDisconnect={disconnected} />
            <div className="main-content content-mat">
              <div className="main-content-scroll" id="main-content">
                {!OWN_HEADER_VIEWS.has(activeView) && (
                  <h2 className="main-view-title">{VIEW_TITLES[activeView]}</h2>
                )}
                {activeView === 'dashboard' && (
                  <DashboardView
                    snapshot={derived}
                    startError={startError}
                    onNavigate={navigate}
                    onDownloaded={(path) => setDownloadToast({ path })}
                    refreshKey={refreshKey}
                    missing={missing}
                  />
                )}
                {activeView === 'insights' && <InsightsView platform={snapshot?.platform} />}
                {activeView === 'history' && (
                  <HistoryView onDownloadSuccess={(path) => setDownloadToast({ path })} refreshKey={refreshKey} />
                )}
                {activeView === 'vocabulary' && <VocabularyView />}
                {activeView === 'learnings' && <LearningsView />}
                {activeView === 'buckets' && <BucketsView />}
                {activeView === 'meetings' && (
                  <MeetingsLibraryView
                    focusMeetingId={focusMeetingId}
                    onFocusHandled={focusConsumed}
                    onOpenLive={joinMeeting}
                    onOpenWorkspaceSettings={openWorkspaceSettings}
                  />
                )}
                {activeView === 'kelo' && keloOffered && <KeloView platform={snapshot?.platform} hotkeyUnavailable={snapshot?.input_monitoring_granted === false} />}
              </div>
            </div>
          </div>
        </>
        )}
        <InviteDialog open={inviteOpen} onClose={() => setInviteOpen(false)} />
        <SettingsWindow
          open={settingsOpen}
          onClose={closeSettings}
          initialSection={settingsSection}
          snapshot={snapshot}
          setSnapshot={setSnapshot}
          setErrorText={setErrorText}
          performanceMonitorEnabled={performanceMonitorEnabled}
          onPerformanceMonitorChange={changePerformanceMonitor}
          onWorkspaceDisconnect={disconnected}
          theme={themeStore.preference}
          onThemeChange={themeStore.setPreference}
        />
        <MessageLayer
          recordingFailure={recordingFailure}
          vocabToast={vocabToast}
          downloadToast={downloadToast}
          errorText={errorText}
          activeView={activeView}
          platform={snapshot?.platform}
          inert={false}
          setRecordingFailure={setRecordingFailure}
          setVocabToast={setVocabToast}
          setDownloadToast={setDownloadToast}
          setErrorText={setErrorText}
          onNavigate={navigate}
        />
      </div>
      {speechSetupDue && (
        <SpeechSetupMigrationDialog
          platform={snapshot?.platform}
          onDone={() => {
            markSpeechSetupDone();
            setSpeechSetupDue(false);
          }}
        />
      )}
      <BackendHealthOverlay health={health} />
    </main>
  );
}
