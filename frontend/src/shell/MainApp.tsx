import { useEffect, useState } from 'react';
import { rejectionText } from './bridge';
import { invoke, onAppState } from './commandWrappers';
import type { AppSnapshot } from './types';

// The main window's start: its first snapshot from `bootstrap`, then every `app-state`.
export function MainApp() {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);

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

  return (
    <main
      data-window="main"
      data-state={snapshot?.state ?? 'loading'}
      className="min-h-screen bg-neutral-950 p-6 text-neutral-100"
    >
      <h1 className="text-xl font-semibold">Tolvane</h1>
      {snapshot && (
        <dl className="mt-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
          <dt className="text-neutral-400">state</dt>
          <dd data-testid="dictation-state">{snapshot.state}</dd>
          <dt className="text-neutral-400">platform</dt>
          <dd data-testid="platform">{snapshot.platform}</dd>
        </dl>
      )}
      {error && (
        <p role="alert" data-testid="start-error" className="mt-4 text-sm text-red-400">
          {error}
        </p>
      )}
    </main>
  );
}
