// Pings the local backend service and decides when the "recovering" overlay shows: after two bad
// pings in a row, until the first healthy one, which is followed by a short "Reconnected". The
// schedule that drives it is the main window's backend poll.

export const HEALTH_PING_INTERVAL_MS = 4_000;
export const HEALTH_PING_ABORT_MS = 3_000;
export const RECONNECTED_SHOWN_MS = 3_000;
const BAD_PINGS_FOR_OVERLAY = 2;

export type HealthLevel = string; // "green", "orange", "red", any other server level, or "unreachable"

export interface HealthState {
  level: HealthLevel;
  showOverlay: boolean;
  justRecovered: boolean;
  badCount: number;
  down: boolean;
}

export const initialHealth: HealthState = {
  level: 'green',
  showOverlay: false,
  justRecovered: false,
  badCount: 0,
  down: false,
};

export type PingOutcome = { kind: 'answered'; level: HealthLevel } | { kind: 'failed' };

export function isUnhealthy(level: HealthLevel): boolean {
  return level === 'orange' || level === 'red';
}

// One ping's effect on the monitor. `recovered` tells the caller to start the "Reconnected" timer.
export function afterPing(state: HealthState, outcome: PingOutcome): { state: HealthState; recovered: boolean } {
  if (outcome.kind === 'failed') {
    const badCount = state.badCount + 1;
    if (badCount < BAD_PINGS_FOR_OVERLAY) return { state: { ...state, badCount }, recovered: false };
    return { state: { ...state, badCount, level: 'unreachable', showOverlay: true, down: true }, recovered: false };
  }
  const level = outcome.level;
  if (isUnhealthy(level)) {
    const badCount = state.badCount + 1;
    const next = { ...state, level, badCount };
    if (badCount >= BAD_PINGS_FOR_OVERLAY) {
      next.showOverlay = true;
      next.down = true;
    }
    return { state: next, recovered: false };
  }
  if (state.down) {
    return { state: { ...state, level, badCount: 0, down: false, showOverlay: false, justRecovered: true }, recovered: true };
  }
  return { state: { ...state, level, badCount: 0 }, recovered: false };
}

// The level in a ping answer; a body without one is healthy.
export function levelOf(body: unknown): HealthLevel {
  const level = body !== null && typeof body === 'object' ? (body as { level?: unknown }).level : undefined;
  return typeof level === 'string' ? level : 'green';
}

export async function pingOnce(baseUrl: string): Promise<PingOutcome> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), HEALTH_PING_ABORT_MS);
  try {
    const response = await fetch(`${baseUrl}/v1/health/ping`, { signal: abort.signal });
    if (!response.ok) return { kind: 'failed' };
    return { kind: 'answered', level: levelOf(await response.json()) };
  } catch {
    return { kind: 'failed' };
  } finally {
    clearTimeout(timer);
  }
}

export interface HealthView {
  level: HealthLevel;
  showOverlay: boolean;
  justRecovered: boolean;
  // Pings whose outcome has been taken in; the page shows it so tests can step the clock.
  pings: number;
}
