// A small card in the corner of the main window while the local backend service is not running:
// until the service is healthy the core answers the endpoint request with BACKEND_NOT_STARTED, and
// without the service dictation, history and sign-in cannot work. The card looks again every few
// seconds and closes by itself once the service answers.
import { useEffect, useState } from 'react';
import { rejectionText } from './bridge';
import { invoke } from './commandWrappers';
import { AlertIcon, CloseIcon } from './icons';

export const BACKEND_NOT_STARTED = 'backend not yet started';
export const BACKEND_RECHECK_MS = 5_000;

export type BackendServiceState = 'running' | 'not-running' | 'unknown';

// Only the core's own "not started" answer means the service is down; any other refusal (a
// preview page, a poisoned lock) says nothing about it.
export async function readBackendServiceState(): Promise<BackendServiceState> {
  try {
    await invoke('get_backend_endpoint', {});
    return 'running';
  } catch (err) {
    return rejectionText(err) === BACKEND_NOT_STARTED ? 'not-running' : 'unknown';
  }
}

export function BackendServiceNotice() {
  const [state, setState] = useState<BackendServiceState>('unknown');
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      const next = await readBackendServiceState();
      if (!live) return;
      setState(next);
      // Once the service runs, the health monitor watches it; until then keep looking.
      if (next !== 'running') timer = setTimeout(() => void check(), BACKEND_RECHECK_MS);
    };
    void check();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);

  if (state !== 'not-running' || dismissed) return null;
  return (
    <aside
      role="status"
      aria-live="polite"
      aria-label="Backend service not running"
      data-testid="backend-service-notice"
      className="backend-notice fixed right-5 bottom-5 z-[900] flex w-[340px] items-start gap-3 rounded-lg border border-border bg-surface-3 p-4 text-foreground shadow-[var(--shadow-tile)]"
    >
      <span className="mt-0.5 flex-none text-[hsl(var(--chip-amber-fg))]">
        <AlertIcon size={16} />
      </span>
      <div className="min-w-0 flex-1">
        <p className="text-[13px] font-semibold">Backend service not running</p>
        <p className="mt-1 text-[12.5px] leading-snug text-muted-foreground">
          Dictation, history and sign-in need Tolvane’s local backend service. This note closes by itself once the service
          is running.
        </p>
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => setDismissed(true)}
        className="flex-none rounded-md p-1 text-muted-foreground hover:bg-surface-hover hover:text-foreground"
      >
        <CloseIcon size={12} />
      </button>
    </aside>
  );
}
