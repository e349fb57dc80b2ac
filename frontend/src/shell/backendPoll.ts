// The main window's one look at the local backend service. Once at start and then every 4 s it
// asks the core for the service's address while it holds none, and pings the service once it
// does. The health overlay and the backend notice both read this one poll, so a window without a
// backend asks the core once per tick, not once per reader.
import { useEffect, useState } from 'react';
import { readBackendEndpoint, type BackendServiceState } from './backendEndpoint';
import {
  afterPing,
  HEALTH_PING_INTERVAL_MS,
  initialHealth,
  pingOnce,
  RECONNECTED_SHOWN_MS,
  type HealthView,
} from './healthMonitor';

export interface BackendPollView {
  health: HealthView;
  // What the core said at the last address request; while an address is held, that it runs.
  service: BackendServiceState;
}

const initialView: BackendPollView = {
  health: { level: 'green', showOverlay: false, justRecovered: false, pings: 0 },
  service: 'unknown',
};

// Runs for as long as the component that holds it stays mounted.
export function useBackendPoll(): BackendPollView {
  const [view, setView] = useState<BackendPollView>(initialView);

  useEffect(() => {
    let stopped = false;
    let state = initialHealth;
    let service: BackendServiceState = 'unknown';
    let baseUrl: string | null = null;
    let pings = 0;
    let recoveredTimer: ReturnType<typeof setTimeout> | undefined;
    const publish = () =>
      setView({
        health: { level: state.level, showOverlay: state.showOverlay, justRecovered: state.justRecovered, pings },
        service,
      });

    const tick = async () => {
      if (stopped) return;
      if (!baseUrl) {
        const reading = await readBackendEndpoint();
        if (stopped) return;
        if (reading.state !== service) {
          service = reading.state;
          publish();
        }
        // Without an address there is nothing to ping, and nothing is counted.
        if (!reading.endpoint?.url) return;
        baseUrl = reading.endpoint.url;
      }
      const outcome = await pingOnce(baseUrl);
      if (stopped) return;
      // A failed ping forgets the address: the core may have restarted the service elsewhere.
      if (outcome.kind === 'failed') baseUrl = null;
      const { state: next, recovered } = afterPing(state, outcome);
      state = next;
      pings += 1;
      publish();
      if (recovered) {
        clearTimeout(recoveredTimer);
        recoveredTimer = setTimeout(() => {
          if (stopped) return;
          state = { ...state, justRecovered: false };
          publish();
        }, RECONNECTED_SHOWN_MS);
      }
    };

    void tick();
    const interval = setInterval(() => void tick(), HEALTH_PING_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(interval);
      clearTimeout(recoveredTimer);
    };
  }, []);

  return view;
}
