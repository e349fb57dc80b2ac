// A strip along the foot of the main window while the local backend service has not come up:
// without it dictation, history and sign-in cannot work, and it is installed apart from Tolvane.
// The window's views give up the strip's height (--backend-notice-space), so it covers none of
// their controls at any size; over the set-up flow it is a card on the brand panel instead. It
// reads the main window's backend poll and closes by itself once the core says the service runs;
// from then on the health overlay speaks for the service, so it does not come back for a later
// outage.
import { useLayoutEffect, useRef, useState } from 'react';
import type { BackendServiceState } from './backendEndpoint';
import { AlertIcon, CloseIcon } from './icons';

export function BackendServiceNotice({ service }: { service: BackendServiceState }) {
  const [dismissed, setDismissed] = useState(false);
  const [hasRun, setHasRun] = useState(false);
  if (service === 'running' && !hasRun) setHasRun(true);
  const shown = service === 'not-running' && !hasRun && !dismissed;
  const ref = useRef<HTMLDivElement | null>(null);
  useReservedSpace(shown ? ref : null);

  if (!shown) return null;
  return (
    <div
      ref={ref}
      role="status"
      aria-live="polite"
      aria-label="Backend service not running"
      data-testid="backend-service-notice"
      className="backend-notice fixed inset-x-0 bottom-0 z-[900] flex items-start gap-3 border-t border-border bg-surface-3 px-5 py-3 text-foreground"
    >
      <span className="mt-0.5 flex-none text-[hsl(var(--chip-amber-fg))]">
        <AlertIcon size={16} />
      </span>
      <div className="min-w-0 flex-1">
        <p className="text-[13px] font-semibold">Backend service not running</p>
        <p className="mt-1 text-[12.5px] leading-snug text-muted-foreground">
          Dictation, history and sign-in need Tolvane’s local backend service, which is installed separately from Tolvane.
          Install it, then start Tolvane again. This note closes by itself once the service is running.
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

export const NOTICE_SPACE_PROPERTY = '--backend-notice-space';

// Keeps the root's --backend-notice-space at the strip's height while it shows, so the views end
// above it; nothing is reserved once it is gone.
function useReservedSpace(ref: { current: HTMLElement | null } | null) {
  useLayoutEffect(() => {
    const element = ref?.current;
    const root = document.documentElement;
    if (!element) return;
    const reserve = () => root.style.setProperty(NOTICE_SPACE_PROPERTY, `${element.offsetHeight}px`);
    reserve();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(reserve) : null;
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(NOTICE_SPACE_PROPERTY);
    };
  }, [ref]);
}
