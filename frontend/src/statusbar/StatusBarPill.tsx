import { useEffect, useState } from 'react';
import { emitEvent, invoke, onAppState } from '../shell/commandWrappers';
import type { AppSnapshot, DictationState } from '../shell/types';

// The shell resynchronises the status bar when the pill announces itself; the delay lets the
// pill's own subscriptions register first.
const FRONTEND_READY_DELAY_MS = 100;

export function StatusBarPill() {
  const [state, setState] = useState<DictationState | null>(null);

  useEffect(() => {
    let live = true;
    let superseded = false;
    const off = onAppState((next) => {
      superseded = true;
      setState(next.state);
    });
    invoke<AppSnapshot>('get_snapshot', {}).then(
      (snapshot) => {
        if (live && !superseded) setState(snapshot.state);
      },
      (err) => console.warn('[status-bar] get_snapshot failed', err),
    );
    const ready = setTimeout(() => emitEvent('frontend-ready'), FRONTEND_READY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(ready);
      off();
    };
  }, []);

  return (
    <div data-window="status-bar" data-state={state ?? 'loading'} className="flex justify-center p-2">
      <div className="rounded-full bg-neutral-900/90 px-4 py-1 text-xs text-neutral-100">
        <span data-testid="dictation-state">{state ?? ''}</span>
      </div>
    </div>
  );
}
