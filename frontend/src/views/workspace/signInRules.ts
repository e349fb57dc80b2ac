// The browser sign-in of the workspace form as plain data: its states and the moves between them,
// the address the browser opens, and the texts. The form component only wires these to the core.
import { credentialsAllowed, stripTrailingSlashes } from '../../shell/workspace/address';
import { INSECURE_SERVER_TEXT } from '../../shell/workspace/fetchWithTimeout';

export const SIGN_IN_TIMEOUT_MS = 300_000;

export const TEXTS = {
  unreachableDefault: 'Couldn’t reach Tolvane — check your connection and retry.',
  badHealth: 'Server did not respond with a valid health check.',
  unreachable: 'Could not reach the server.',
  browserFailed: 'Couldn’t open your browser. Try again or paste the token manually.',
  openByHand: 'Or open this address in a browser yourself and sign in there: Tolvane connects when the page sends you back, or paste the token the page shows into the field above.',
  timedOut: 'Sign-in timed out after 5 minutes. Try again.',
  emptyToken: 'Paste the token from the browser or click Open Tolvane.',
  invalidToken: 'Invalid token',
} as const;

export function normaliseAddress(address: string): string {
  return stripTrailingSlashes(address.trim());
}

// The core's loopback listener: its port, and the state its callback must bring back (null from
// a core that answers the bare port).
export interface CallbackListener {
  port: number;
  state: string | null;
}

function validPort(value: unknown): number | null {
  const port = typeof value === 'string' ? Number(value) : value;
  return typeof port === 'number' && Number.isInteger(port) && port > 0 ? port : null;
}

// The answer to starting the listener: {port, state}, or the bare port of older cores.
export function listenerOf(answer: unknown): CallbackListener | null {
  if (typeof answer !== 'object' || answer === null) {
    const port = validPort(answer);
    return port === null ? null : { port, state: null };
  }
  const { port, state } = answer as { port?: unknown; state?: unknown };
  const valid = validPort(port);
  if (valid === null) return null;
  return { port: valid, state: typeof state === 'string' && state !== '' ? state : null };
}

// The page the browser opens; the callback port is left out when the core has no listener. The
// page hands the state back to the listener, which takes no callback without it.
export function signInAddress(server: string, listener: CallbackListener | null): string {
  const base = `${normaliseAddress(server)}/auth/lark`;
  if (listener === null) return base;
  const query = new URLSearchParams({ callback_port: String(listener.port) });
  if (listener.state !== null) query.set('state', listener.state);
  return `${base}?${query}`;
}

// A plain-http address of another machine: the client would refuse to send the token there, so
// the form says so before any check instead of letting it fail later as "unreachable".
export function insecureServerText(address: string): string | null {
  const url = normaliseAddress(address);
  if (!/^http:\/\//i.test(url)) return null;
  return credentialsAllowed(url) ? null : INSECURE_SERVER_TEXT;
}

export type SignInPhase = 'idle' | 'waiting' | 'submitting' | 'error';

export interface SignIn {
  phase: SignInPhase;
  // The browser address last opened, for "Reopen".
  address: string;
  token: string;
  message: string;
  tokenShown: boolean;
  // No browser could be opened for the sign-in address: the user opens it by hand, and its
  // callback still counts.
  unopened: boolean;
}

export const IDLE: SignIn = { phase: 'idle', address: '', token: '', message: '', tokenShown: false, unopened: false };

export type SignInMove =
  | { kind: 'reset' }
  | { kind: 'starting' }
  | { kind: 'opened'; address: string }
  | { kind: 'browser-failed'; address: string }
  | { kind: 'timed-out' }
  | { kind: 'show-token' }
  | { kind: 'edit-token'; token: string }
  | { kind: 'empty-token' }
  | { kind: 'submitting'; token: string }
  | { kind: 'failed'; message: string };

export function signInStep(state: SignIn, move: SignInMove): SignIn {
  switch (move.kind) {
    case 'reset':
      return IDLE;
    case 'starting':
      return { ...state, message: '', tokenShown: false, unopened: false };
    case 'opened':
      return { ...state, phase: 'waiting', address: move.address };
    case 'browser-failed':
      return { ...state, phase: 'error', address: move.address, message: TEXTS.browserFailed, tokenShown: true, unopened: true };
    case 'timed-out':
      return state.phase === 'waiting' ? { ...state, phase: 'error', message: TEXTS.timedOut } : state;
    case 'show-token':
      return { ...state, tokenShown: true };
    case 'edit-token':
      return { ...state, token: move.token, message: '' };
    case 'empty-token':
      return { ...state, message: TEXTS.emptyToken };
    case 'submitting':
      return { ...state, phase: 'submitting', token: move.token, message: '', unopened: false };
    case 'failed':
      return { ...state, phase: 'error', message: move.message.trim() || TEXTS.invalidToken };
  }
}

export const isBusy = (state: SignIn) => state.phase === 'waiting' || state.phase === 'submitting';

// The core emits the token event for any request to the loopback callback and for any sign-in
// link a web page opens, so a token is taken only while this form waits for the browser sign-in
// it started itself (in a browser it opened, or at the address the user opens by hand); otherwise
// another page could sign the user into an account of its choosing.
export const acceptsTokenEvent = (state: SignIn) => state.phase === 'waiting' || (state.phase === 'error' && state.unopened);

export function tokenOfEvent(payload: unknown): string | null {
  if (!payload || typeof payload !== 'object') return null;
  const token = (payload as { token?: unknown }).token;
  return typeof token === 'string' && token.trim() !== '' ? token.trim() : null;
}
