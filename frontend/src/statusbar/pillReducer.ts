// The status-bar pill's behaviour as one pure step: (model, input, time) -> model and effects.
// Inputs are the core's events, snapshots, the user's clicks and keys, the answers of commands
// that the pill waits for, and the firing of its one timer. Effects are what the component runs:
// commands, sounds, clipboard writes, window moves. Nothing here touches the page or the shell.
import type { NotificationKind } from './notificationPrefs';
import {
  errorDetails,
  isQuestion,
  isSticky,
  isVoiceKind,
  RECOVERY_PREVIEW_TEXT,
  updateMessages,
  type ErrorState,
  type PillState,
  type UpdateReadyState,
} from './pillState';
import type { SoundName } from './sounds';

export const PILL_DELAYS = {
  frontendReady: 100,
  idleDismiss: 500,
  processingTimeout: 15_000,
  doneHide: 1_500,
  pastedHide: 100,
  otherPasteHide: 5_200,
  polishModeHide: 3_200,
} as const;

export type TimerAction = 'processing-timeout' | 'done-hide' | 'paste-hide' | 'polish-hide' | 'error-hide' | 'idle-dismiss';

// The pill's single pending delay; a newer one replaces it, so an older notice never hides a newer.
export interface PendingTimer {
  seq: number;
  at: number;
  action: TimerAction;
}

export interface PillModel {
  state: PillState;
  trackedRun: string | null;
  transcript: string;
  level: number;
  polishMode: boolean;
  longDictation: boolean;
  held: UpdateReadyState | null;
  timer: PendingTimer | null;
  timerSeq: number;
  dragUnlocked: boolean;
  dragging: boolean;
}

export const initialPillModel = (): PillModel => ({
  state: { kind: 'idle' },
  trackedRun: null,
  transcript: '',
  level: 0,
  polishMode: false,
  longDictation: false,
  held: null,
  timer: null,
  timerSeq: 0,
  dragUnlocked: false,
  dragging: false,
});

export type Effect =
  | { type: 'present'; reason: string }
  | { type: 'hold'; reason: string }
  | { type: 'release'; reason: string; logFailure: boolean }
  | { type: 'dismiss'; logFailure: boolean }
  | { type: 'snapshot'; reason: string; failureLog: string }
  | { type: 'retry'; audioId: string }
  | { type: 'reveal'; audioId: string }
  | { type: 'copy'; text: string; failureLog: string; then?: 'recovered-copied' }
  | { type: 'sound'; name: SoundName }
  | { type: 'apply-update' }
  | { type: 'snooze-update' }
  | { type: 'log'; message: string; detail?: Record<string, unknown> }
  | { type: 'start-dragging' }
  | { type: 'store-position' };

export type ClickTarget =
  | 'error-retry'
  | 'error-copy'
  | 'error-reveal'
  | 'error-dismiss'
  | 'update-later'
  | 'update-restart'
  | 'recovered-dismiss'
  | 'recovered-copy';

export type PillInput =
  | { type: 'event'; name: string; payload?: unknown }
  | { type: 'snapshot'; snapshot: unknown; reason: string }
  | { type: 'timer'; seq: number }
  | { type: 'click'; target: ClickTarget }
  | { type: 'retry-started' }
  | { type: 'retry-failed'; message: string }
  | { type: 'apply-send-failed'; message: string }
  | { type: 'recovered-copied' }
  | { type: 'restore-update'; version: string }
  | { type: 'recovery-preview' }
  | { type: 'alt-down' }
  | { type: 'alt-up' }
  | { type: 'blur' }
  | { type: 'escape' }
  | { type: 'mouse-down'; altHeld: boolean }
  | { type: 'mouse-up' };

export interface StepContext {
  now: number;
  // The notification category switches, read afresh for every input.
  enabled: (category: NotificationKind) => boolean;
}

export interface StepResult {
  model: PillModel;
  effects: Effect[];
}

type Payload = Record<string, unknown>;

function fields(payload: unknown): Payload {
  return payload !== null && typeof payload === 'object' ? (payload as Payload) : {};
}

const text = (p: Payload, key: string): string => (typeof p[key] === 'string' ? (p[key] as string) : '');

// Run ids are trimmed; a blank one is no id at all.
export function runId(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

// Whether a done, output or error event belongs to a run other than the one the pill follows.
export function isStaleRun(id: string | null, trackedRun: string | null, kind: string): boolean {
  if (id !== null) return trackedRun !== null ? trackedRun !== id : kind === 'idle';
  return trackedRun !== null;
}

export function clampLevel(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

const optional = (value: string): string | undefined => (value === '' ? undefined : value);

export function step(current: PillModel, input: PillInput, ctx: StepContext): StepResult {
  const m: PillModel = { ...current };
  const effects: Effect[] = [];
  const kind = () => m.state.kind;

  const cancel = () => {
    m.timer = null;
  };
  const startTimer = (delay: number, action: TimerAction) => {
    m.timerSeq += 1;
    m.timer = { seq: m.timerSeq, at: ctx.now + delay, action };
  };
  // Entering idle draws nothing and, unless something else shows up first, hides the window a
  // moment later. A resync only mirrors the core, which hides the window itself.
  const show = (state: PillState, { resync = false } = {}) => {
    const wasIdle = m.state.kind === 'idle';
    m.state = state;
    if (state.kind === 'idle' && !wasIdle && !resync) startTimer(PILL_DELAYS.idleDismiss, 'idle-dismiss');
  };
  const present = (reason: string) => effects.push({ type: 'present', reason });
  const restoreHeld = (reason: string): boolean => {
    if (!m.held) return false;
    cancel();
    present(reason);
    m.state = m.held;
    return true;
  };
  const endOrRestore = (reason: string, dismiss = true) => {
    if (restoreHeld(reason)) return;
    show({ kind: 'idle' });
    if (dismiss) effects.push({ type: 'dismiss', logFailure: false });
  };
  const holdPill = (record: UpdateReadyState, reason: string) => {
    m.held = record;
    cancel();
    effects.push({ type: 'hold', reason });
    m.state = record;
  };
  const releaseHold = (reason: string) => {
    m.held = null;
    effects.push({ type: 'release', reason, logFailure: true });
  };
  const trackRun = (id: string | null) => {
    if (id === m.trackedRun) return;
    m.trackedRun = id;
    m.transcript = '';
  };
  const clearRun = () => {
    m.trackedRun = null;
    m.transcript = '';
  };
  const sound = (name: SoundName) => effects.push({ type: 'sound', name });
  const lockDrag = () => {
    if (m.dragging) effects.push({ type: 'store-position' });
    m.dragging = false;
    m.dragUnlocked = false;
  };
  const done = (): StepResult => ({ model: m, effects });

  switch (input.type) {
    case 'event':
      onEvent(input.name, fields(input.payload));
      return done();
    case 'snapshot':
      resync(fields(input.snapshot), input.reason);
      return done();
    case 'timer':
      if (!m.timer || m.timer.seq !== input.seq) return done();
      fire(m.timer.action);
      return done();
    case 'click':
      onClick(input.target);
      return done();
    case 'retry-started':
      cancel();
      show({ kind: 'processing', phase: 'stt' });
      return done();
    case 'retry-failed':
      cancel();
      show({ kind: 'error', message: input.message });
      return done();
    case 'apply-send-failed': {
      const version = m.held?.version ?? (m.state.kind === 'update_ready' ? m.state.version : 'the update');
      holdPill({ kind: 'update_ready', version, message: updateMessages.sendFailed(input.message) }, 'auto-update-restart-failed');
      return done();
    }
    case 'recovered-copied':
      if (m.state.kind === 'recovered') m.state = { ...m.state, copied: true };
      return done();
    case 'restore-update':
      holdPill(
        { kind: 'update_ready', version: input.version, message: updateMessages.restored(input.version) },
        'auto-update-ready-restored',
      );
      return done();
    case 'recovery-preview':
      present('dictation-recovered-preview');
      show({ kind: 'recovered', text: RECOVERY_PREVIEW_TEXT, copied: false });
      return done();
    case 'alt-down':
      m.dragUnlocked = true;
      return done();
    case 'alt-up':
    case 'blur':
      lockDrag();
      return done();
    case 'escape':
      if (!m.dragUnlocked) return done();
      lockDrag();
      cancel();
      show({ kind: 'idle' });
      effects.push({ type: 'dismiss', logFailure: false });
      return done();
    case 'mouse-down':
      if (!input.altHeld && !m.dragUnlocked) return done();
      m.dragUnlocked = true;
      m.dragging = true;
      effects.push({ type: 'start-dragging' });
      return done();
    case 'mouse-up':
      if (!m.dragging) return done();
      m.dragging = false;
      effects.push({ type: 'store-position' });
      return done();
  }

  function onEvent(name: string, p: Payload) {
    switch (name) {
      case 'app-state': {
        m.polishMode = p.message_polish_mode === true;
        const id = runId(p.recording_id);
        const state = text(p, 'state');
        if (state === 'recording') {
          trackRun(id);
          if (kind() !== 'recording') {
            cancel();
            m.level = 0;
            sound('chimeUp');
            show({ kind: 'recording' });
          }
        } else if (state === 'processing') {
          m.longDictation = false;
          if (id !== null) trackRun(id);
          if (kind() !== 'processing') show({ kind: 'processing', phase: 'stt' });
          cancel();
          startTimer(PILL_DELAYS.processingTimeout, 'processing-timeout');
        } else if (state === 'idle') {
          m.longDictation = false;
          clearRun();
          if (restoreHeld('auto-update-ready-idle')) return;
          if (!isSticky(kind())) show({ kind: 'idle' });
        }
        return;
      }
      case 'voice-status': {
        const id = runId(p.run_id) ?? runId(p.recording_id);
        if (id !== null) {
          if (m.trackedRun !== null && m.trackedRun !== id) return;
          if (m.trackedRun === null) {
            if (!isVoiceKind(kind())) return;
            m.trackedRun = id;
          }
        } else if (m.trackedRun !== null || kind() === 'idle') {
          return;
        }
        const transcript = text(p, 'transcript').trim();
        if (transcript !== '') m.transcript = transcript;
        const phase = text(p, 'phase');
        if (m.state.kind === 'processing' && phase !== '' && phase !== m.state.phase) {
          m.state = { kind: 'processing', phase };
        }
        return;
      }
      case 'voice-level':
        m.level = clampLevel(p.level);
        return;
      case 'voice-done':
        if (isStaleRun(runId(p.run_id), m.trackedRun, kind())) return;
        clearRun();
        if (restoreHeld('auto-update-ready-after-done')) return;
        cancel();
        show({ kind: 'done' });
        startTimer(PILL_DELAYS.doneHide, 'done-hide');
        return;
      case 'voice-output': {
        if (isStaleRun(runId(p.run_id), m.trackedRun, kind())) return;
        clearRun();
        if (restoreHeld('auto-update-ready-after-output')) return;
        cancel();
        sound('whoosh');
        const status = text(p, 'status');
        show(status === 'manual_paste' ? { kind: 'manual_paste', message: text(p, 'message') } : { kind: 'pasted' });
        startTimer(status === 'pasted' ? PILL_DELAYS.pastedHide : PILL_DELAYS.otherPasteHide, 'paste-hide');
        return;
      }
      case 'message-polish-mode': {
        if (restoreHeld('auto-update-ready-after-polish-mode')) return;
        cancel();
        present('message-polish-mode');
        const enabled = p.enabled === true;
        sound(enabled ? 'levelUp' : 'tick');
        m.polishMode = enabled;
        const message = text(p, 'message') || (enabled ? 'Polish mode on' : 'Polish mode off');
        show({ kind: 'polish_mode', enabled, message });
        startTimer(PILL_DELAYS.polishModeHide, 'polish-hide');
        return;
      }
      case 'voice-error': {
        const id = runId(p.run_id);
        if (id !== null && isStaleRun(id, m.trackedRun, kind())) return;
        const error: ErrorState = {
          kind: 'error',
          message: text(p, 'message'),
          runId: optional(id ?? ''),
          audioId: optional(runId(p.audio_id) ?? ''),
          rawError: optional(text(p, 'raw_error')),
          errorCode: optional(text(p, 'error_code')),
          diagnostic: optional(text(p, 'diagnostic')),
        };
        effects.push({
          type: 'log',
          message: '[status-bar] voice-error event',
          detail: {
            message: error.message,
            raw_error: error.rawError ?? null,
            error_code: error.errorCode ?? null,
            diagnostic: error.diagnostic ?? null,
            has_audio_id: error.audioId !== undefined,
          },
        });
        clearRun();
        cancel();
        if (!ctx.enabled('error')) return;
        present('voice-error');
        sound('lowThud');
        show(stripUndefined(error));
        const autoHide = p.auto_hide_ms;
        if (typeof autoHide === 'number' && Number.isFinite(autoHide) && autoHide > 0) startTimer(autoHide, 'error-hide');
        return;
      }
      case 'dictation-recovered': {
        const recovered = text(p, 'text');
        if (recovered.trim() === '') return;
        cancel();
        present('dictation-recovered');
        sound('ding');
        show({ kind: 'recovered', text: recovered, copied: false });
        return;
      }
      case 'long-dictation-locked':
        m.longDictation = true;
        if (kind() === 'recording') present('long-dictation-locked');
        return;
      case 'long-dictation-unlocked':
        m.longDictation = false;
        return;
      case 'status-bar-placement-mode':
        cancel();
        show({ kind: 'placement', message: text(p, 'message') || 'Drag Tolvane' });
        m.dragUnlocked = true;
        return;
      case 'status-bar-placement-finish':
        m.dragging = false;
        m.dragUnlocked = false;
        effects.push({ type: 'store-position' });
        if (restoreHeld('auto-update-ready-after-placement')) return;
        show({ kind: 'idle' });
        return;
      case 'status-bar-resync':
        effects.push({
          type: 'snapshot',
          reason: text(p, 'reason') || 'event',
          failureLog: '[status-bar] resync snapshot failed',
        });
        return;
      case 'auto-update-ready': {
        if (!ctx.enabled('updates')) return;
        const version = text(p, 'version');
        sound('shimmer');
        holdPill(
          { kind: 'update_ready', version, message: text(p, 'message') || updateMessages.downloaded(version) },
          'auto-update-ready',
        );
        return;
      }
      case 'tolvane://apply-update-failed':
        if (!ctx.enabled('updates')) return;
        holdPill(
          {
            kind: 'update_ready',
            version: m.held?.version ?? 'the update',
            message: updateMessages.applyFailed(text(p, 'message')),
          },
          'auto-update-restart-failed',
        );
        return;
    }
  }

  function resync(snapshot: Payload, reason: string) {
    m.polishMode = snapshot.message_polish_mode === true;
    const id = runId(snapshot.recording_id);
    const state = text(snapshot, 'state');
    if (state === 'recording') {
      trackRun(id);
      if (kind() !== 'recording') {
        cancel();
        show({ kind: 'recording' }, { resync: true });
      }
    } else if (state === 'processing') {
      m.longDictation = false;
      if (id !== null) trackRun(id);
      if (kind() !== 'processing') {
        cancel();
        show({ kind: 'processing', phase: 'stt' }, { resync: true });
      }
    } else if (state === 'idle') {
      m.longDictation = false;
      clearRun();
      if (restoreHeld(`auto-update-ready-${reason}-idle`)) return;
      if (!isSticky(kind()) && kind() !== 'idle') {
        cancel();
        show({ kind: 'idle' }, { resync: true });
      }
    }
  }

  function fire(action: TimerAction) {
    m.timer = null;
    switch (action) {
      case 'processing-timeout':
        if (restoreHeld('auto-update-ready-after-processing-timeout')) return;
        clearRun();
        if (kind() === 'processing') show({ kind: 'idle' });
        return;
      case 'done-hide':
        if (kind() === 'done') show({ kind: 'idle' });
        return;
      case 'paste-hide':
        if (!isQuestion(kind())) show({ kind: 'idle' });
        return;
      case 'polish-hide':
        endOrRestore('message-polish-mode-hide');
        return;
      case 'error-hide':
        endOrRestore('auto-update-ready-after-error', false);
        return;
      case 'idle-dismiss':
        if (kind() === 'idle') effects.push({ type: 'dismiss', logFailure: false });
        return;
    }
  }

  function onClick(target: ClickTarget) {
    const state = m.state;
    switch (target) {
      case 'error-retry':
        if (state.kind === 'error' && state.audioId) effects.push({ type: 'retry', audioId: state.audioId });
        return;
      case 'error-copy':
        if (state.kind === 'error') {
          effects.push({ type: 'copy', text: errorDetails(state), failureLog: '[status-bar] copy error details failed' });
        }
        return;
      case 'error-reveal':
        if (state.kind === 'error' && state.audioId) effects.push({ type: 'reveal', audioId: state.audioId });
        return;
      case 'error-dismiss':
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', logFailure: true });
        return;
      case 'update-later':
        effects.push({ type: 'snooze-update' });
        releaseHold('auto-update-later');
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', logFailure: false });
        return;
      case 'update-restart':
        if (state.kind !== 'update_ready') return;
        holdPill({ ...state, message: updateMessages.applying(state.version) }, 'auto-update-restart-requested');
        effects.push({ type: 'apply-update' });
        return;
      case 'recovered-dismiss':
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', logFailure: false });
        return;
      case 'recovered-copy':
        if (state.kind === 'recovered') {
          effects.push({
            type: 'copy',
            text: state.text,
            failureLog: '[status-bar] copy recovered dictation failed',
            then: 'recovered-copied',
          });
        }
        return;
    }
  }
}

// Optional fields are left out rather than set to undefined, so states compare by their content.
function stripUndefined(error: ErrorState): ErrorState {
  return Object.fromEntries(Object.entries(error).filter(([, v]) => v !== undefined)) as unknown as ErrorState;
}
