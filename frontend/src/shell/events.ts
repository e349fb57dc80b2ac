// Subscribing to the core's events and emitting the front end's own.
import type { Unlisten } from '../../contract/bridge';
import { shellBridge } from './bridge';
import { BridgeRefusedError, throughBackoff } from './bridgeBackoff';
import type { AppSnapshot } from './types';

type Payload = Record<string, unknown>;

function fields(payload: unknown): Payload {
  return payload !== null && typeof payload === 'object' ? (payload as Payload) : {};
}

interface Subscription {
  unsubscribe: Unlisten;
  // Settles once the shell holds the listener (or has refused it).
  registered: Promise<void>;
}

function subscribe(name: string, handler: (payload: unknown) => void): Subscription {
  const bridge = shellBridge();
  if (!bridge) return { unsubscribe: () => {}, registered: Promise.resolve() };
  let cancelled = false;
  let remove: Unlisten | null = null;
  const deliver = (payload: unknown) => {
    if (!cancelled) handler(payload);
  };
  // Held back with the calls: a shell that does not know this window refuses its listeners too.
  const registration = throughBackoff(() => bridge.listen(name, deliver));
  const registered = registration.then(
    (unlisten) => {
      if (cancelled) unlisten();
      else remove = unlisten;
    },
    (err) => {
      // A refusal of the whole window is said once, by the back-off.
      if (!(err instanceof BridgeRefusedError)) console.warn(`[events] listening to ${name} failed`, err);
    },
  );
  const unsubscribe = () => {
    if (cancelled) return;
    cancelled = true;
    if (remove) {
      const unlisten = remove;
      remove = null;
      unlisten();
    }
  };
  return { unsubscribe, registered };
}

// Returns at once; the registration completes later. An unsubscribe that comes first marks the
// subscription cancelled and the listener is removed as soon as it exists, so no handler runs
// after the call.
export function subscribeEvent(name: string, handler: (payload: unknown) => void): Unlisten {
  return subscribe(name, handler).unsubscribe;
}

// For an event that the caller's next request makes the shell send at once: answers only when
// the listener is in place, so nothing sent in between is missed. A refused registration is
// logged and answers all the same.
export async function subscribeEventReady(name: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const { unsubscribe, registered } = subscribe(name, handler);
  await registered;
  return unsubscribe;
}

// Sends to every window and the core; callers never care whether it arrived.
export function emitEvent(name: string, payload?: unknown): void {
  const bridge = shellBridge();
  if (!bridge) return;
  try {
    throughBackoff(() => bridge.emit(name, payload)).catch(() => {});
  } catch {
    // ignored, as every caller does
  }
}

export interface VoiceStatus {
  phase: unknown;
  transcript: unknown;
  runId: string | null;
}

export interface VoiceError {
  message: unknown;
  audioId: unknown;
  errorCode: unknown;
  payload: Payload;
}

function firstId(...ids: unknown[]): string | null {
  for (const id of ids) {
    if (typeof id === 'string') return id;
  }
  return null;
}

export const onAppState = (handler: (snapshot: AppSnapshot) => void) =>
  subscribeEvent('app-state', (p) => handler(p as AppSnapshot));

export const onVoiceStatus = (handler: (status: VoiceStatus) => void) =>
  subscribeEvent('voice-status', (p) => {
    const f = fields(p);
    handler({ phase: f.phase, transcript: f.transcript, runId: firstId(f.run_id, f.recording_id) });
  });

export const onVoiceToken = (handler: (token: unknown) => void) =>
  subscribeEvent('voice-token', (p) => handler(fields(p).token));

export const onVoiceDone = (handler: (summary: unknown) => void) => subscribeEvent('voice-done', handler);

export const onVoiceError = (handler: (error: VoiceError) => void) =>
  subscribeEvent('voice-error', (p) => {
    const f = fields(p);
    handler({ message: f.message, audioId: f.audio_id, errorCode: f.error_code, payload: f });
  });

export const onNavSettings = (handler: (section?: string) => void) =>
  subscribeEvent('nav-settings', (p) => {
    const section = fields(p).section;
    handler(typeof section === 'string' ? section : undefined);
  });

export const onPendingEditsChanged = (handler: () => void) => subscribeEvent('pending-edits-changed', () => handler());
export const onVocabularyChanged = (handler: () => void) => subscribeEvent('vocabulary-changed', () => handler());
export const onVocabToast = (handler: (toast: unknown) => void) => subscribeEvent('vocab-toast', handler);
export const onDeveloperContext = (handler: (context: unknown) => void) =>
  subscribeEvent('problem-command-context', handler);
