// What the onboarding flow and the settings window do when the user asks for a permission: ask the
// core, then read the snapshot a few times, since the system grants some permissions only after
// its own dialog closes.
import { rejectionText } from './bridge';
import { invoke, requestInputMonitoring, requestScreenRecording } from './commandWrappers';
import type { AppSnapshot } from './types';

export const PERMISSION_BURST_MS = [500, 1500, 3000, 5000] as const;
export const SETTLE_BEFORE_READ_MS = 1000;

export interface PermissionActions {
  onAccessibility: () => Promise<void>;
  onMicrophone: () => Promise<void>;
  onInputMonitoring: () => Promise<void>;
  onScreenRecording: () => Promise<void>;
  onRefreshPermissions: () => Promise<void>;
  // Cancels the pending snapshot reads (the window is going away).
  dispose: () => void;
}

export function createPermissionActions(deps: {
  setSnapshot: (snapshot: AppSnapshot) => void;
  setErrorText: (text: string) => void;
}): PermissionActions {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      run();
    }, ms);
    timers.add(timer);
  };
  // `probe`: the core looks at the desktop parts again (sound server, accessibility bus) and
  // answers what it finds now, not what it found last.
  const readSnapshot = (probe = false) =>
    invoke<AppSnapshot>('get_snapshot', probe ? { probe: true } : {}).then(
      (snapshot) => deps.setSnapshot(snapshot),
      () => {},
    );
  const burst = () => {
    for (const ms of PERMISSION_BURST_MS) later(ms, () => void readSnapshot());
  };
  const asking = async (ask: () => Promise<void>) => {
    deps.setErrorText('');
    try {
      await ask();
    } catch (err) {
      deps.setErrorText(rejectionText(err));
    }
  };
  const answeredBySnapshot = (command: string) => () =>
    asking(async () => {
      deps.setSnapshot(await invoke<AppSnapshot>(command, {}));
      burst();
    });
  const answeredLater = (request: () => Promise<unknown>) => () =>
    asking(async () => {
      await request();
      later(SETTLE_BEFORE_READ_MS, () => void readSnapshot());
      burst();
    });
  return {
    onAccessibility: answeredBySnapshot('request_accessibility'),
    onMicrophone: answeredBySnapshot('request_microphone'),
    onInputMonitoring: answeredLater(requestInputMonitoring),
    onScreenRecording: answeredLater(requestScreenRecording),
    onRefreshPermissions: () => readSnapshot(true),
    dispose: () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    },
  };
}
