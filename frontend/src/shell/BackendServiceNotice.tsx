// A small card in the corner of the main window while the local backend service has not come up:
// without it dictation, history and sign-in cannot work. It reads the main window's backend poll
// and closes by itself once the core says the service runs; from then on the health overlay
// speaks for the service, so the card does not come back for a later outage.
import { useState } from 'react';
import type { BackendServiceState } from './backendEndpoint';
import { AlertIcon, CloseIcon } from './icons';

export function BackendServiceNotice({ service }: { service: BackendServiceState }) {
  const [dismissed, setDismissed] = useState(false);
  const [hasRun, setHasRun] = useState(false);
  if (service === 'running' && !hasRun) setHasRun(true);

  if (service !== 'not-running' || hasRun || dismissed) return null;
  return (
    <div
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
    </div>
  );
}
