import { useEffect, useState } from 'react';
import { invoke, subscribeEvent } from '../shell/commandWrappers';
import type { MeetingEngineStatus } from '../shell/types';

// The meeting pill's start: the capture status by command, then every `meeting-engine-state`.
export function MeetingPill() {
  const [status, setStatus] = useState<MeetingEngineStatus | null>(null);

  useEffect(() => {
    let live = true;
    let superseded = false;
    const off = subscribeEvent('meeting-engine-state', (next) => {
      superseded = true;
      setStatus(next as MeetingEngineStatus);
    });
    invoke<MeetingEngineStatus>('meeting_engine_get_status', {}).then(
      (first) => {
        if (live && !superseded) setStatus(first);
      },
      (err) => console.warn('[meeting] meeting_engine_get_status failed', err),
    );
    return () => {
      live = false;
      off();
    };
  }, []);

  const capture = status === null ? 'loading' : status.active ? 'active' : 'inactive';
  return (
    <div data-window="meeting-pill" data-capture={capture} className="flex justify-center p-2">
      <div className="rounded-full bg-neutral-900/90 px-4 py-1 text-xs text-neutral-100">
        <span data-testid="capture-state">{status === null ? '' : capture}</span>
        {status?.muted && <span data-testid="muted"> · muted</span>}
      </div>
    </div>
  );
}
