// The stop a closing live view leaves behind. It waits one turn of the event loop, so a view that
// closes and opens again at once (a re-render of its host) keeps the running session.
let pending: ReturnType<typeof setTimeout> | null = null;

export function scheduleSessionStop(stop: () => void): void {
  cancelSessionStop();
  pending = setTimeout(() => {
    pending = null;
    stop();
  }, 0);
}

export function cancelSessionStop(): void {
  if (pending !== null) clearTimeout(pending);
  pending = null;
}
