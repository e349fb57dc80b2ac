// What every call to the shell goes through: one back-off for the whole window, so the pages'
// own pollers stop asking a shell that is gone or that no longer knows this window.
//
// Two refusals count. A window left open across a restart of the program holds a token the new
// shell never issued (each run draws new ones, and a reload of such a page opens it in preview
// mode, without a token): from the first such refusal on, no call leaves the window and every
// call fails with one sentence saying what to do. A shell that does not answer at all (the
// program has stopped) is asked again after a pause that doubles with each failure; calls in
// between fail at once without reaching the network.

export const OLD_WINDOW_TEXT =
  'This window belongs to an earlier run of Tolvane. Open the window of the Tolvane that runs now: ' +
  'reloading this one does not connect it again.';
export const NOT_ANSWERING_TEXT = 'Tolvane is not answering: it may have stopped. This window asks again by itself.';

export const FIRST_PAUSE_MS = 1_000;
export const LONGEST_PAUSE_MS = 60_000;

export type BridgeRefusal = 'old-window' | 'not-answering';

// The shell's refusal of a token it did not issue this run.
const STALE_TOKEN = /bridge request refused: unknown token/;
// A fetch that reached no server: Chromium, Firefox and WebKit word it differently.
const UNREACHABLE = /^(Failed to fetch|NetworkError when attempting to fetch|Load failed)/;

export function refusalOf(text: string): BridgeRefusal | null {
  if (STALE_TOKEN.test(text)) return 'old-window';
  if (UNREACHABLE.test(text)) return 'not-answering';
  return null;
}

// The one error a refused call fails with, so each page shows the sentence, not the raw text.
export class BridgeRefusedError extends Error {
  readonly refusal: BridgeRefusal;
  constructor(refusal: BridgeRefusal) {
    super(refusal === 'old-window' ? OLD_WINDOW_TEXT : NOT_ANSWERING_TEXT);
    this.name = 'BridgeRefusedError';
    this.refusal = refusal;
  }
}

interface BackoffState {
  oldWindow: boolean;
  failures: number; // unanswered calls in a row
  retryAt: number; // no call leaves before this time (ms since the epoch)
  probing: boolean; // a call is out to learn whether the shell answers again
}

const fresh = (): BackoffState => ({ oldWindow: false, failures: 0, retryAt: 0, probing: false });
let state: BackoffState = fresh();
const watchers = new Set<() => void>();

function textOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return '';
}

export function isOldWindow(): boolean {
  return state.oldWindow;
}

// Called when the window turns out to belong to an earlier run; returns the unsubscribe.
export function watchOldWindow(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

// Records what a call's failure says about the shell; the error callers see instead. Calls that
// were out together fail together: one pause is set for them, not one each.
function recordFailure(err: unknown): unknown {
  const refusal = refusalOf(textOf(err));
  if (refusal === 'old-window') {
    if (!state.oldWindow) {
      state = { ...state, oldWindow: true };
      console.warn('[bridge] the shell does not know this window: it belongs to an earlier run of Tolvane');
      for (const watcher of [...watchers]) watcher();
    }
    return new BridgeRefusedError('old-window');
  }
  if (refusal === 'not-answering') {
    const now = Date.now();
    if (now >= state.retryAt) {
      const pause = Math.min(FIRST_PAUSE_MS * 2 ** state.failures, LONGEST_PAUSE_MS);
      state = { ...state, failures: state.failures + 1, retryAt: now + pause };
    }
    return new BridgeRefusedError('not-answering');
  }
  return err;
}

// Runs `call` unless the back-off holds calls back, and keeps the back-off up to date.
export function throughBackoff<T>(call: () => Promise<T>): Promise<T> {
  if (state.oldWindow) return Promise.reject(new BridgeRefusedError('old-window'));
  const backingOff = state.failures > 0;
  if (backingOff && (state.probing || Date.now() < state.retryAt)) {
    return Promise.reject(new BridgeRefusedError('not-answering'));
  }
  if (backingOff) state = { ...state, probing: true };
  const settle = () => {
    if (backingOff) state = { ...state, probing: false };
  };
  let pending: Promise<T>;
  try {
    pending = call();
  } catch (err) {
    pending = Promise.reject(err);
  }
  return pending.then(
    (value) => {
      settle();
      state = { ...state, failures: 0, retryAt: 0 };
      return value;
    },
    (err: unknown) => {
      settle();
      const seen = recordFailure(err);
      // A core error is an answer: the shell is there.
      if (seen === err) state = { ...state, failures: 0, retryAt: 0 };
      throw seen;
    },
  );
}

// For tests: a window that has seen no refusal.
export function resetBridgeBackoff(): void {
  state = fresh();
}
