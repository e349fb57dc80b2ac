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
  type ProjectCandidate,
  type ReviewingState,
  type UpdateReadyState,
} from './pillState';
import { correctionsLabel } from './pillSize';
import type { SoundName } from './sounds';
import {
  applyKeloStatus,
  applyKeloTool,
  newKeloRun,
  pickedTarget,
  readThreads,
  stageTarget,
  targetAfterList,
  type KeloRun,
  type KeloTarget,
  type KeloThread,
} from './keloRun';
import { batchItems, readReviewSession, reviewView, toggleSelected, type ReviewSession } from './review';

export const PILL_DELAYS = {
  frontendReady: 100,
  idleDismiss: 500,
  processingTimeout: 15_000,
  doneHide: 1_500,
  pastedHide: 100,
  otherPasteHide: 5_200,
  polishModeHide: 3_200,
  learnedHide: 3_000,
  emailHide: 3_000,
  queuedHide: 5_000,
  wrongFixedHide: 4_000,
  retrainDoneHide: 10_000,
  questionDismiss: 1_500,
  serverOwnedWait: 1_500,
  reviewCardOpen: 160,
  reviewResizeRepeat: 48,
  startReviewLookup: 500,
  keloErrorHide: 6_000,
  keloPendingHide: 8_000,
} as const;

export type TimerAction =
  | 'processing-timeout'
  | 'done-hide'
  | 'paste-hide'
  | 'polish-hide'
  | 'error-hide'
  | 'idle-dismiss'
  | 'notice-hide'
  | 'retrain-hide'
  | 'question-finish'
  | 'question-dismiss'
  | 'server-owned'
  | 'kelo-error-hide'
  | 'kelo-pending-hide';

// The review card's view values, kept beside the reviewing state. The key names the session
// shown (its recording and candidate count); a new key starts on page 0 with the notice pill.
export interface ReviewUi {
  key: string;
  page: number;
  viewAll: boolean;
  cardOpen: boolean;
}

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
  review: ReviewUi;
  // Set while a server-owned batch waits for the server's own notice, with the count learned.
  serverOwned: boolean;
  serverOwnedCount: number;
  kelo: KeloRun | null;
  staged: string;
  target: KeloTarget;
  threads: KeloThread[];
  answerCopied: boolean;
  // How many dictation events (app-state, voice-done, voice-output, voice-error) the pill has
  // heard. A snapshot asked for before the last of them is older than what they said: its answer
  // may cross them on the way back and would bring back a finished state.
  dictationEvents: number;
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
  review: { key: '', page: 0, viewAll: false, cardOpen: false },
  serverOwned: false,
  serverOwnedCount: 0,
  kelo: null,
  staged: '',
  target: { kind: 'new' },
  threads: [],
  answerCopied: false,
  dictationEvents: 0,
});

export type Effect =
  | { type: 'present'; reason: string }
  | { type: 'hold'; reason: string; interactive?: boolean }
  | { type: 'release'; reason: string; logFailure: boolean }
  // `reason` tells the core's log who asked for the window to go.
  | { type: 'dismiss'; reason: string; logFailure: boolean }
  | { type: 'snapshot'; reason: string; failureLog: string }
  | { type: 'retry'; audioId: string }
  | { type: 'reveal'; audioId: string }
  | { type: 'copy'; text: string; failureLog: string; then?: 'recovered-copied' | 'answer-copied' }
  | { type: 'command'; name: string; args: Record<string, unknown>; failureLog?: string }
  | { type: 'emit'; name: string; payload: Record<string, unknown> }
  | { type: 'load-review'; sound: boolean }
  | { type: 'confirm-batch'; items: ReturnType<typeof batchItems>; recordingId: string | null; reviewSessionId: string }
  | { type: 'skip-review'; sessionId: string }
  | { type: 'open-review-card'; key: string }
  | { type: 'list-threads'; currentThreadId: string }
  | { type: 'choose-project'; projectId: string; name: string }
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
  // `asked`: the model's `dictationEvents` when the snapshot was asked for.
  | { type: 'snapshot'; snapshot: unknown; reason: string; asked?: number }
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
  | { type: 'mouse-up' }
  | { type: 'action'; action: PillAction }
  | { type: 'start-review-lookup' }
  | { type: 'review-loaded'; session: unknown; sound: boolean }
  | { type: 'batch-learned'; learnedCount: unknown; serverOwned: unknown; session: unknown }
  | { type: 'review-skipped'; session: unknown }
  | { type: 'review-open'; key: string }
  | { type: 'threads'; result: unknown; currentThreadId: string }
  | { type: 'project-chosen'; name: string }
  | { type: 'project-failed'; message: string }
  | { type: 'answer-copied' };

// The user's doings on the learning, review, assistant and problem cards.
export type PillAction =
  | { name: 'learned-undo' }
  | { name: 'confirm-answer'; learn: boolean }
  | { name: 'negative-right' }
  | { name: 'negative-stop' }
  | { name: 'review-toggle'; index: number }
  | { name: 'review-view-all'; on: boolean }
  | { name: 'review-page'; delta: 1 | -1 }
  | { name: 'review-primary' }
  | { name: 'review-skip' }
  | { name: 'problem-choose'; id: string }
  | { name: 'problem-dismiss' }
  | { name: 'problem-edit-aliases' }
  | { name: 'kelo-route'; open: boolean }
  | { name: 'kelo-pick'; thread: KeloThread | null }
  | { name: 'kelo-text'; text: string }
  | { name: 'kelo-send' }
  | { name: 'kelo-stage-cancel' }
  | { name: 'kelo-hide' }
  | { name: 'kelo-reexpand' }
  | { name: 'kelo-open-answer' }
  | { name: 'kelo-close' }
  | { name: 'kelo-followup'; begin: boolean }
  | { name: 'kelo-copy' };

// The events that say where a dictation is, newer than any snapshot asked for before them.
const DICTATION_EVENTS = new Set(['app-state', 'voice-done', 'voice-output', 'voice-error']);

// A review is not opened over a dictation or the assistant's instruction, route, run or answer.
const REVIEW_BLOCKERS = new Set(['recording', 'processing', 'kelo_stage', 'kelo_route', 'kelo_streaming', 'kelo_answer']);

export const reviewKey = (state: ReviewingState): string => `${state.recordingId ?? ''}#${state.candidates.length}`;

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
    if (dismiss) effects.push({ type: 'dismiss', reason, logFailure: false });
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
  const command = (name: string, args: Record<string, unknown> = {}, failureLog?: string) =>
    effects.push({ type: 'command', name, args, ...(failureLog ? { failureLog } : {}) });
  const releaseQuietly = (reason: string) => effects.push({ type: 'release', reason, logFailure: false });
  const releaseHoldAndEnd = (reason: string) => {
    releaseQuietly(reason);
    endOrRestore(reason);
  };
  // Idle now; the window goes 1,500 ms later, in place of the usual idle dismissal.
  const finishQuestion = () => {
    cancel();
    m.state = { kind: 'idle' };
    startTimer(PILL_DELAYS.questionDismiss, 'question-dismiss');
  };
  const notice = (state: PillState, delay: number, action: TimerAction = 'notice-hide') => {
    cancel();
    show(state);
    startTimer(delay, action);
  };
  const showReview = (session: ReviewSession | null, withSound: boolean): boolean => {
    if (!session || REVIEW_BLOCKERS.has(kind())) return false;
    const state: ReviewingState = {
      kind: 'reviewing',
      candidates: session.candidates,
      detectedChanges: session.changes,
      selected: session.candidates.flatMap((c, i) => (c.learnable ? [i] : [])),
      recordingId: session.recordingId,
      reviewSessionId: session.id,
    };
    const key = reviewKey(state);
    if (kind() !== 'reviewing' || key !== m.review.key) {
      m.review = { key, page: 0, viewAll: false, cardOpen: false };
      effects.push({ type: 'open-review-card', key });
    }
    cancel();
    present('vocab-review-queue');
    if (withSound) sound('knock');
    m.state = state;
    return true;
  };
  const batchNotice = (n: number, verb: string) => {
    sound('levelUp');
    notice({ kind: 'learned', term: correctionsLabel(n), message: `${verb} ${correctionsLabel(n)}`, undo: false }, PILL_DELAYS.learnedHide);
  };

  switch (input.type) {
    case 'event':
      onEvent(input.name, fields(input.payload));
      return done();
    case 'snapshot':
      if (input.asked !== undefined && input.asked !== m.dictationEvents) {
        effects.push({ type: 'log', message: '[status-bar] snapshot older than the events heard since it was asked for — ignored', detail: { reason: input.reason } });
        return done();
      }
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
      effects.push({ type: 'dismiss', reason: 'escape', logFailure: false });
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
    case 'action':
      onAction(input.action);
      return done();
    case 'start-review-lookup':
      if (kind() === 'idle') effects.push({ type: 'load-review', sound: false });
      return done();
    case 'review-loaded':
      showReview(readReviewSession(input.session), input.sound);
      return done();
    case 'batch-learned': {
      if (showReview(readReviewSession(input.session), false)) return done();
      const n = typeof input.learnedCount === 'number' && Number.isFinite(input.learnedCount) ? input.learnedCount : 0;
      if (input.serverOwned === true) {
        m.serverOwned = true;
        m.serverOwnedCount = n;
        cancel();
        startTimer(PILL_DELAYS.serverOwnedWait, 'server-owned');
        return done();
      }
      batchNotice(n, 'Learned');
      return done();
    }
    case 'review-skipped':
      m.review = { ...m.review, page: 0 };
      if (!showReview(readReviewSession(input.session), false)) {
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', reason: 'review-skipped', logFailure: false });
      }
      return done();
    case 'review-open':
      if (m.state.kind === 'reviewing' && m.review.key === input.key) m.review = { ...m.review, cardOpen: true };
      return done();
    case 'threads':
      m.threads = readThreads(input.result);
      m.target = targetAfterList(m.target, input.currentThreadId, m.threads);
      return done();
    case 'project-chosen':
      releaseQuietly('problem-choice');
      show({ kind: 'processing', phase: `Using Context: ${input.name}` });
      return done();
    case 'project-failed':
      releaseQuietly('problem-choice-error');
      cancel();
      show({ kind: 'error', message: input.message });
      return done();
    case 'answer-copied':
      m.answerCopied = true;
      return done();
  }

  function onEvent(name: string, p: Payload) {
    if (DICTATION_EVENTS.has(name)) m.dictationEvents += 1;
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
      case 'vocab-learned':
        m.serverOwned = false;
        if (!ctx.enabled('learned')) return;
        present('vocab-learned');
        sound('levelUp');
        notice({ kind: 'learned', term: text(p, 'term'), message: text(p, 'message'), undo: true }, PILL_DELAYS.learnedHide);
        return;
      case 'email-learned':
        if (!ctx.enabled('learned')) return;
        present('email-learned');
        sound('levelUp');
        notice({ kind: 'email_saved', email: text(p, 'email'), message: text(p, 'message') }, PILL_DELAYS.emailHide);
        return;
      case 'vocab-queued': {
        if (!ctx.enabled('queued')) return;
        present('vocab-queued');
        sound('tick');
        const remaining = typeof p.remaining === 'number' && Number.isFinite(p.remaining) ? p.remaining : 0;
        notice({ kind: 'queued', term: text(p, 'term'), remaining }, PILL_DELAYS.queuedHide);
        return;
      }
      case 'vocab-confirm':
        if (!ctx.enabled('confirm')) return;
        cancel();
        present('vocab-confirm');
        sound('knock');
        show({
          kind: 'confirming',
          term: text(p, 'term'),
          original: text(p, 'original'),
          context: typeof p.context === 'string' ? p.context : null,
          recordingId: runId(p.recording_id),
        });
        return;
      case 'vocab-review':
        if (kind() !== 'reviewing') effects.push({ type: 'load-review', sound: true });
        return;
      case 'vocab-negative':
        if (!ctx.enabled('negative')) return;
        cancel();
        present('vocab-negative');
        sound('alert');
        show({ kind: 'negative_confirm', term: text(p, 'term'), wrongReplacement: text(p, 'wrong_replacement') });
        return;
      case 'vocab-wrong-fixed':
        if (!ctx.enabled('negative')) return;
        present('vocab-wrong-fixed');
        sound('chimeDown');
        notice(
          { kind: 'wrong_fixed', term: text(p, 'term'), wrongReplacement: text(p, 'wrong_replacement') },
          PILL_DELAYS.wrongFixedHide,
        );
        return;
      case 'retrain-status': {
        if (!ctx.enabled('retrain')) return;
        const phase = text(p, 'phase');
        if (phase === 'started') {
          cancel();
          present('retrain-started');
          show({ kind: 'retraining' });
        } else if (phase === 'done') {
          sound('shimmer');
          const d = p.duration_s;
          notice(
            { kind: 'retrain_done', durationS: typeof d === 'number' && Number.isFinite(d) ? d : 0 },
            PILL_DELAYS.retrainDoneHide,
            'retrain-hide',
          );
        } else if (phase === 'unavailable') {
          effects.push({ type: 'log', message: '[status-bar] retrain not available on this machine' });
        }
        return;
      }
      case 'problem-command-context': {
        cancel();
        const outcome = text(p, 'outcome');
        if (outcome === 'ambiguous') {
          present('problem-ambiguous');
          sound('alert');
          effects.push({ type: 'hold', reason: 'problem-ambiguous', interactive: true });
          show({ kind: 'problem_ambiguous', candidates: readCandidates(p.candidates) });
        } else {
          sound(outcome === 'project' ? 'tick' : 'chimeDown');
          show({ kind: 'processing', phase: text(p, 'label') });
        }
        return;
      }
      case 'kelo-stage': {
        cancel();
        m.answerCopied = false;
        m.staged = text(p, 'text');
        m.target = stageTarget(p);
        m.threads = [];
        // A page cannot take the window's keyboard focus; the staged row focuses its own text, and
        // the shell is to give the window the focus when it holds it for this reason.
        effects.push({ type: 'hold', reason: 'kelo-stage', interactive: true });
        show({ kind: 'kelo_stage' });
        effects.push({ type: 'list-threads', currentThreadId: m.target.kind === 'thread' ? m.target.id : '' });
        return;
      }
      case 'kelo-started':
        cancel();
        m.answerCopied = false;
        m.kelo = newKeloRun(p.followup === true);
        // The running card takes the mouse, so its Hide button and the minimised toast work.
        effects.push({ type: 'hold', reason: 'kelo-started', interactive: true });
        show({ kind: 'kelo_streaming' });
        return;
      case 'kelo-meta': {
        const id = text(p, 'threadId');
        if (id !== '') m.kelo = { ...(m.kelo ?? newKeloRun(false)), threadId: id };
        return;
      }
      case 'kelo-status':
        m.kelo = applyKeloStatus(m.kelo ?? newKeloRun(false), p);
        return;
      case 'kelo-thinking': {
        const thinking = text(p, 'text');
        if (thinking !== '') m.kelo = { ...(m.kelo ?? newKeloRun(false)), thinking };
        return;
      }
      case 'kelo-tool':
        m.kelo = applyKeloTool(m.kelo ?? newKeloRun(false), p);
        return;
      case 'kelo-done': {
        cancel();
        const run = m.kelo ?? newKeloRun(false);
        const id = text(p, 'threadId');
        m.kelo = { ...run, answer: text(p, 'content'), threadId: id !== '' ? id : run.threadId, progressPct: 100 };
        sound('ding');
        effects.push({ type: 'hold', reason: 'kelo-done', interactive: true });
        show({ kind: 'kelo_ready' });
        return;
      }
      case 'kelo-error':
        cancel();
        sound('lowThud');
        present('kelo-error');
        show({ kind: 'kelo_error', message: text(p, 'message') || 'Kelo failed' });
        startTimer(PILL_DELAYS.keloErrorHide, 'kelo-error-hide');
        return;
      case 'kelo-pending':
        cancel();
        present('kelo-pending');
        show({ kind: 'kelo_pending', message: text(p, 'message') || 'Pending approval in Lark' });
        startTimer(PILL_DELAYS.keloPendingHide, 'kelo-pending-hide');
        return;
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
      case 'question-dismiss':
        if (kind() === 'idle') effects.push({ type: 'dismiss', reason: action, logFailure: false });
        return;
      case 'notice-hide':
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', reason: 'notice-hide', logFailure: false });
        return;
      case 'retrain-hide':
        if (kind() === 'retrain_done') show({ kind: 'idle' });
        return;
      case 'question-finish':
        finishQuestion();
        return;
      case 'server-owned': {
        if (!m.serverOwned) return;
        m.serverOwned = false;
        const n = m.serverOwnedCount;
        if (n > 0) {
          batchNotice(n, 'Saved');
        } else {
          show({ kind: 'idle' });
          effects.push({ type: 'dismiss', reason: 'server-owned', logFailure: false });
        }
        return;
      }
      case 'kelo-error-hide':
        releaseHoldAndEnd('kelo-error-hide');
        return;
      case 'kelo-pending-hide':
        releaseHoldAndEnd('kelo-pending-hide');
        return;
    }
  }

  function onAction(action: PillAction) {
    const state = m.state;
    switch (action.name) {
      case 'learned-undo':
        if (state.kind !== 'learned' || !state.undo) return;
        command('delete_vocabulary_term', { term: state.term }, '[status-bar] delete_vocab_term failed');
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', reason: 'learned-undo', logFailure: false });
        return;
      case 'confirm-answer': {
        if (state.kind !== 'confirming') return;
        command(
          'confirm_term',
          {
            term: state.term,
            original: state.original,
            action: action.learn ? 'learn' : 'skip',
            recordingId: state.recordingId,
            context: state.context,
          },
          '[status-bar] confirm_term failed:',
        );
        if (!action.learn) {
          finishQuestion();
          return;
        }
        cancel();
        m.state = { kind: 'learned', term: state.term, message: `Will recognise "${state.term}" next time`, undo: true };
        startTimer(PILL_DELAYS.learnedHide, 'question-finish');
        return;
      }
      case 'negative-right':
        if (state.kind !== 'negative_confirm') return;
        cancel();
        show({ kind: 'idle' });
        return;
      case 'negative-stop':
        if (state.kind !== 'negative_confirm') return;
        command(
          'block_correction',
          { variant: state.term, wrongReplacement: state.wrongReplacement },
          '[status-bar] block_correction failed:',
        );
        finishQuestion();
        return;
      case 'review-toggle':
        if (state.kind !== 'reviewing' || !state.candidates[action.index]?.learnable) return;
        m.state = { ...state, selected: toggleSelected(state.selected, action.index) };
        return;
      case 'review-view-all':
        if (state.kind !== 'reviewing') return;
        m.review = { ...m.review, viewAll: action.on, page: 0 };
        return;
      case 'review-page': {
        if (state.kind !== 'reviewing') return;
        const view = reviewView(state.candidates, state.detectedChanges, state.selected, m.review.viewAll, m.review.page);
        m.review = { ...m.review, page: Math.min(view.pageCount - 1, Math.max(0, view.page + action.delta)) };
        return;
      }
      case 'review-primary': {
        if (state.kind !== 'reviewing') return;
        const view = reviewView(state.candidates, state.detectedChanges, state.selected, m.review.viewAll, m.review.page);
        if (view.page < view.pageCount - 1) {
          m.review = { ...m.review, page: view.page + 1 };
          return;
        }
        const items = batchItems(state.candidates, state.selected);
        if (items.length === 0) return;
        effects.push({ type: 'confirm-batch', items, recordingId: state.recordingId, reviewSessionId: state.reviewSessionId });
        return;
      }
      case 'review-skip':
        if (state.kind === 'reviewing') effects.push({ type: 'skip-review', sessionId: state.reviewSessionId });
        return;
      case 'problem-choose': {
        if (state.kind !== 'problem_ambiguous') return;
        const chosen = state.candidates.find((c) => c.id === action.id);
        if (chosen) effects.push({ type: 'choose-project', projectId: chosen.id, name: chosen.name });
        return;
      }
      case 'problem-dismiss':
      case 'problem-edit-aliases': {
        if (state.kind !== 'problem_ambiguous') return;
        const aliases = action.name === 'problem-edit-aliases';
        command('developer_problem_dismiss');
        releaseQuietly(aliases ? 'problem-edit-aliases' : 'problem-dismiss');
        cancel();
        show({ kind: 'idle' });
        if (aliases) {
          command('focus_main_from_pill');
          effects.push({ type: 'emit', name: 'nav-settings', payload: { section: 'developer' } });
        } else {
          effects.push({ type: 'dismiss', reason: 'problem-dismiss', logFailure: false });
        }
        return;
      }
      case 'kelo-route':
        if (state.kind === 'kelo_stage' || state.kind === 'kelo_route') {
          m.state = { kind: action.open ? 'kelo_route' : 'kelo_stage' };
        }
        return;
      case 'kelo-pick':
        m.target = action.thread ? pickedTarget(action.thread) : { kind: 'new' };
        return;
      case 'kelo-text':
        m.staged = action.text;
        return;
      case 'kelo-send': {
        if (state.kind !== 'kelo_stage' && state.kind !== 'kelo_route') return;
        const message = m.staged.trim();
        if (message === '') return;
        command('kelo_send', { message, threadId: m.target.kind === 'thread' ? m.target.id : null });
        return;
      }
      case 'kelo-stage-cancel':
        if (state.kind === 'kelo_stage') releaseHoldAndEnd('kelo-stage-cancel');
        return;
      case 'kelo-hide':
        if (state.kind === 'kelo_streaming') m.state = { kind: 'kelo_min' };
        return;
      case 'kelo-reexpand':
        if (state.kind !== 'kelo_min') return;
        present('kelo-reexpand');
        m.state = { kind: 'kelo_streaming' };
        return;
      case 'kelo-open-answer':
        if (state.kind !== 'kelo_ready') return;
        present('kelo-open-answer');
        m.state = { kind: 'kelo_answer' };
        return;
      case 'kelo-close':
        if (state.kind === 'kelo_answer') releaseHoldAndEnd('kelo-close');
        return;
      case 'kelo-followup':
        command(action.begin ? 'kelo_followup_begin' : 'kelo_followup_end');
        return;
      case 'kelo-copy':
        if (state.kind === 'kelo_answer') {
          effects.push({
            type: 'copy',
            text: m.kelo?.answer ?? '',
            failureLog: '[status-bar] copy answer failed',
            then: 'answer-copied',
          });
        }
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
        effects.push({ type: 'dismiss', reason: 'error-dismiss', logFailure: true });
        return;
      case 'update-later':
        effects.push({ type: 'snooze-update' });
        releaseHold('auto-update-later');
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', reason: 'update-later', logFailure: false });
        return;
      case 'update-restart':
        if (state.kind !== 'update_ready') return;
        holdPill({ ...state, message: updateMessages.applying(state.version) }, 'auto-update-restart-requested');
        effects.push({ type: 'apply-update' });
        return;
      case 'recovered-dismiss':
        cancel();
        show({ kind: 'idle' });
        effects.push({ type: 'dismiss', reason: 'recovered-dismiss', logFailure: false });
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

function readCandidates(value: unknown): ProjectCandidate[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((c): c is Payload => c !== null && typeof c === 'object')
    .map((c) => ({
      id: typeof c.id === 'number' ? String(c.id) : text(c, 'id'),
      name: text(c, 'name'),
      matchedAlias: text(c, 'matched_alias'),
    }))
    .filter((c) => c.id !== '');
}
