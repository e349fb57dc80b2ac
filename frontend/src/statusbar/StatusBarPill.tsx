// The status-bar window's page: one pill whose behaviour lives in the pure step function of
// pillReducer.ts. This component feeds it events, clicks, keys and its one timer, runs the effects
// it returns, and draws the current state.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { bridgeMeta, rejectionText, shellCall } from '../shell/bridge';
import { emitEvent, invoke, keloListThreads, subscribeEvent } from '../shell/commandWrappers';
import { CloseIcon, CopyIcon, FolderIcon, RetryIcon } from '../shell/icons';
import { userAgentIsPc } from '../shell/platform';
import { restorePendingUpdate, sendUpdateApply, snoozeUpdateReminder } from './autoUpdate';
import { notificationEnabled } from './notificationPrefs';
import {
  initialPillModel,
  PILL_DELAYS,
  step,
  type Effect,
  type PillAction,
  type PillInput,
  type PillModel,
} from './pillReducer';
import { cardSizeFor, errorLabelLines, sizeRequest, voicePillSize, windowSize, type Size } from './pillSize';
import { isInteractive, isPolishingPhase, isVoiceKind, phaseLabel, type ErrorState, type PillState } from './pillState';
import { playSound } from './sounds';
import { VoiceVisualizer, type VisualizerProps } from './VoiceVisualizer';
import { ConfirmCard, LearningNotice, NegativeCard, ReviewCard, ReviewPill, type Act } from './LearningCards';
import { KeloAnswer, KeloMin, KeloNotice, KeloReady, KeloRoute, KeloStage, KeloStreaming, ProblemCard } from './KeloCards';
import { newKeloRun } from './keloRun';

// Every event the pill follows; the step function decides what each one does.
export const PILL_EVENTS = [
  'app-state',
  'voice-status',
  'voice-level',
  'voice-done',
  'voice-output',
  'message-polish-mode',
  'voice-error',
  'dictation-recovered',
  'long-dictation-locked',
  'long-dictation-unlocked',
  'status-bar-placement-mode',
  'status-bar-placement-finish',
  'status-bar-resync',
  'auto-update-ready',
  'tolvane://apply-update-failed',
  'vocab-learned',
  'email-learned',
  'vocab-queued',
  'vocab-confirm',
  'vocab-review',
  'vocab-negative',
  'vocab-wrong-fixed',
  'retrain-status',
  'problem-command-context',
  'kelo-stage',
  'kelo-started',
  'kelo-meta',
  'kelo-status',
  'kelo-thinking',
  'kelo-tool',
  'kelo-done',
  'kelo-error',
  'kelo-pending',
] as const;

export const KEEPALIVE_LOCK = 'tolvane-statusbar-keepalive';

const LOG = '[status-bar]';

export function dragHint(userAgent: string): string {
  return userAgentIsPc(userAgent) ? 'Drag to move · Shift+Ctrl+/ to finish' : 'Drag to move · ⇧⌘/ to finish';
}

// What changes the drawing; the voice level alone is read by the visualiser on its own frames.
function drawnChanged(a: PillModel, b: PillModel): boolean {
  return (
    a.state !== b.state ||
    a.transcript !== b.transcript ||
    a.polishMode !== b.polishMode ||
    a.longDictation !== b.longDictation ||
    a.dragUnlocked !== b.dragUnlocked ||
    a.dragging !== b.dragging ||
    a.review !== b.review ||
    a.kelo !== b.kelo ||
    a.staged !== b.staged ||
    a.target !== b.target ||
    a.threads !== b.threads ||
    a.answerCopied !== b.answerCopied
  );
}

function numberPair(value: unknown, a: string, b: string): [number, number] | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  return typeof v[a] === 'number' && typeof v[b] === 'number' ? [v[a] as number, v[b] as number] : null;
}

// The window's own operations: the shell may refuse them for this window, and the core's commands
// do these jobs, so a refusal is only logged.
function windowFallback(operation: string, args: Record<string, unknown>, what: string): void {
  shellCall(operation, args).catch((err) => console.warn(`${LOG} ${what} failed:`, rejectionText(err)));
}

function requestSize(size: Size): void {
  invoke('resize_status_bar', { width: size.width, height: size.height }).catch((err) => {
    console.warn(`${LOG} resize failed`, rejectionText(err));
    windowFallback('window:set_size', { width: size.width, height: size.height, logical: true }, 'window resize');
  });
}

function presentPill(reason: string): void {
  invoke('present_status_bar', { reason }).catch((err) => {
    console.warn(`${LOG} native present failed`, rejectionText(err));
    windowFallback('window:show', {}, 'window show');
  });
}

async function storePosition(): Promise<void> {
  try {
    const [position, scale] = await Promise.all([shellCall('window:outer_position'), shellCall('window:scale_factor')]);
    const xy = numberPair(position, 'x', 'y');
    if (!xy || typeof scale !== 'number' || !(scale > 0)) return;
    await invoke('set_status_bar_position', { x: xy[0] / scale, y: xy[1] / scale });
  } catch {
    // the next placement stores it again
  }
}

// The next edit review, or null when there is none or the look-up failed (the failure is logged).
function nextReview(): Promise<unknown> {
  return invoke('get_next_edit_review_session', {}).catch((err) => {
    console.warn('[status-bar] failed to load edit review queue', rejectionText(err));
    return null;
  });
}

function field(value: unknown, key: string): unknown {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
}

function copyText(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard;
  if (!clipboard) return Promise.reject(new Error('no clipboard in this window'));
  return clipboard.writeText(text);
}

export function StatusBarPill() {
  const model = useRef<PillModel>(initialPillModel());
  const [, redraw] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const lastSize = useRef<Size | null>(null);
  const lastInteractive = useRef(false);
  const mounted = useRef(true);
  const dispatchRef = useRef<(input: PillInput) => void>(() => {});
  const reviewOpenTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const runEffect = useCallback((effect: Effect) => {
    const dispatch = (input: PillInput) => dispatchRef.current(input);
    switch (effect.type) {
      case 'present':
        presentPill(effect.reason);
        return;
      case 'hold': {
        const args: Record<string, unknown> = { persistent: true, reason: effect.reason };
        if (effect.interactive !== undefined) args.interactive = effect.interactive;
        invoke('set_status_bar_persistent', args).catch((err) => {
          console.warn(`${LOG} persistent hold failed`, rejectionText(err));
          presentPill(effect.reason);
        });
        return;
      }
      case 'release':
        invoke('set_status_bar_persistent', { persistent: false, reason: effect.reason }).catch((err) => {
          if (effect.logFailure) console.warn(`${LOG} clear persistent hold failed`, rejectionText(err));
        });
        return;
      case 'dismiss':
        invoke('dismiss_status_bar', { reason: effect.reason }).catch((err) => {
          if (effect.logFailure) console.warn(`${LOG} dismiss failed`, rejectionText(err));
        });
        return;
      case 'snapshot': {
        const asked = model.current.dictationEvents;
        invoke('get_snapshot', {}).then(
          (snapshot) => dispatch({ type: 'snapshot', snapshot, reason: effect.reason, asked }),
          (err) => console.warn(effect.failureLog, rejectionText(err)),
        );
        return;
      }
      case 'retry':
        invoke('retry_recording', { audioId: effect.audioId }).then(
          () => dispatch({ type: 'retry-started' }),
          (err) => dispatch({ type: 'retry-failed', message: rejectionText(err) }),
        );
        return;
      case 'reveal':
        invoke('reveal_saved_audio', { audioId: effect.audioId }).catch((err) =>
          console.warn(`${LOG} reveal saved audio failed`, rejectionText(err)),
        );
        return;
      case 'copy':
        copyText(effect.text).then(
          () => {
            if (effect.then) dispatch({ type: effect.then });
          },
          (err) => console.warn(effect.failureLog, rejectionText(err)),
        );
        return;
      case 'sound':
        playSound(effect.name);
        return;
      case 'apply-update':
        sendUpdateApply().catch((err) => dispatch({ type: 'apply-send-failed', message: rejectionText(err) }));
        return;
      case 'snooze-update':
        snoozeUpdateReminder();
        return;
      case 'log':
        console.info(effect.message, effect.detail ?? {});
        return;
      case 'start-dragging':
        shellCall('window:start_dragging').catch((err) => console.warn(`${LOG} start dragging failed`, rejectionText(err)));
        return;
      case 'store-position':
        void storePosition();
        return;
      case 'command':
        invoke(effect.name, effect.args).catch((err) => {
          if (effect.failureLog) console.warn(effect.failureLog, rejectionText(err));
        });
        return;
      case 'emit':
        emitEvent(effect.name, effect.payload);
        return;
      case 'load-review':
        void nextReview().then((session) => dispatch({ type: 'review-loaded', session, sound: effect.sound }));
        return;
      case 'confirm-batch':
        invoke('confirm_batch', { items: effect.items, recordingId: effect.recordingId, reviewSessionId: effect.reviewSessionId }).then(
          async (result) => {
            const session = await nextReview();
            dispatch({
              type: 'batch-learned',
              learnedCount: field(result, 'learned_count'),
              serverOwned: field(result, 'server_owned'),
              session,
            });
          },
          (err) => console.warn('[review] confirm_batch failed', rejectionText(err)),
        );
        return;
      case 'skip-review':
        invoke('skip_edit_review_session', { sessionId: effect.sessionId }).then(
          async () => dispatch({ type: 'review-skipped', session: await nextReview() }),
          (err) => console.warn('[review] skip failed', rejectionText(err)),
        );
        return;
      case 'open-review-card':
        if (reviewOpenTimer.current) clearTimeout(reviewOpenTimer.current);
        reviewOpenTimer.current = setTimeout(() => {
          reviewOpenTimer.current = null;
          dispatch({ type: 'review-open', key: effect.key });
        }, PILL_DELAYS.reviewCardOpen);
        return;
      case 'list-threads':
        void keloListThreads().then((threads) =>
          dispatch({ type: 'threads', result: { threads }, currentThreadId: effect.currentThreadId }),
        );
        return;
      case 'choose-project':
        invoke('developer_problem_choose_project', { projectId: effect.projectId }).then(
          () => dispatch({ type: 'project-chosen', name: effect.name }),
          (err) => dispatch({ type: 'project-failed', message: rejectionText(err) }),
        );
        return;
    }
  }, []);

  const dispatch = useCallback(
    (input: PillInput) => {
      if (!mounted.current) return;
      const before = model.current;
      const { model: after, effects } = step(before, input, { now: Date.now(), enabled: notificationEnabled });
      model.current = after;
      if (after.timer !== before.timer) {
        if (timer.current) clearTimeout(timer.current);
        timer.current = null;
        const pending = after.timer;
        if (pending) {
          timer.current = setTimeout(
            () => dispatchRef.current({ type: 'timer', seq: pending.seq }),
            Math.max(0, pending.at - Date.now()),
          );
        }
      }
      for (const effect of effects) runEffect(effect);
      if (drawnChanged(before, after)) redraw((n) => (n + 1) % 1_000_000);
    },
    [runEffect],
  );
  dispatchRef.current = dispatch;

  // Start-up: snapshot, pending update, preview card, subscriptions, the ready announcement.
  useEffect(() => {
    mounted.current = true;
    console.log(`${LOG} mounted`, bridgeMeta()?.label ?? 'status-bar', window.location.href);
    let keepAlive = false;
    const onVisible = () => {
      if (document.visibilityState === 'visible') {
        runEffect({ type: 'snapshot', reason: 'visibility-restored', failureLog: `${LOG} visibility snapshot failed` });
      }
    };
    const locks = (globalThis.navigator as Navigator | undefined)?.locks;
    if (locks && typeof locks.request === 'function') {
      // Held for the page's life: the webview keeps a page that holds a lock awake while hidden.
      locks
        .request(KEEPALIVE_LOCK, () => {
          if (mounted.current && !keepAlive) {
            keepAlive = true;
            document.addEventListener('visibilitychange', onVisible);
          }
          return new Promise<never>(() => {});
        })
        .catch(() => {});
    }
    runEffect({ type: 'snapshot', reason: 'mount', failureLog: `${LOG} initial snapshot failed` });
    restorePendingUpdate().then(
      (version) => {
        if (version !== '') dispatch({ type: 'restore-update', version });
      },
      (err) => console.warn(`${LOG} failed to restore pending update`, rejectionText(err)),
    );
    if (new URLSearchParams(window.location.search).get('recoveryPreview') === '1') dispatch({ type: 'recovery-preview' });

    const unsubscribers: (() => void)[] = [];
    for (const name of PILL_EVENTS) {
      try {
        unsubscribers.push(subscribeEvent(name, (payload) => dispatch({ type: 'event', name, payload })));
      } catch (err) {
        console.warn(`${LOG} ${name} subscribe failed`, rejectionText(err));
      }
    }

    // The core places the window; moving it here is only a best effort the shell may refuse.
    invoke('get_status_bar_position', {}).then(
      (position) => {
        const xy = numberPair(position, 'x', 'y');
        if (xy) windowFallback('window:set_position', { x: xy[0], y: xy[1], logical: true }, 'window move');
      },
      () => {},
    );
    invoke('set_status_bar_interactive', { interactive: false }).catch(() => {});
    const ready = setTimeout(() => emitEvent('frontend-ready'), PILL_DELAYS.frontendReady);
    const reviewLookup = setTimeout(() => dispatch({ type: 'start-review-lookup' }), PILL_DELAYS.startReviewLookup);

    return () => {
      mounted.current = false;
      clearTimeout(ready);
      clearTimeout(reviewLookup);
      if (reviewOpenTimer.current) clearTimeout(reviewOpenTimer.current);
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      for (const off of unsubscribers) off();
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [dispatch, runEffect]);

  // Left Alt unlocks moving; releasing it, losing focus or Escape locks again.
  useEffect(() => {
    const app = rootRef.current?.parentElement ?? null;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.code === 'AltLeft' && !e.repeat) dispatch({ type: 'alt-down' });
      else if (e.key === 'Escape' && model.current.dragUnlocked) {
        e.preventDefault();
        dispatch({ type: 'escape' });
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.code === 'AltLeft' || e.key === 'Alt') dispatch({ type: 'alt-up' });
    };
    const onBlur = () => dispatch({ type: 'blur' });
    const onMouseUp = () => {
      if (model.current.dragging) dispatch({ type: 'mouse-up' });
    };
    const onMouseDown = (e: MouseEvent) => {
      if (e.button !== 0 || !(e.altKey || model.current.dragUnlocked)) return;
      e.preventDefault();
      dispatch({ type: 'mouse-down', altHeld: e.altKey });
    };
    window.addEventListener('keydown', onKeyDown);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('blur', onBlur);
    window.addEventListener('mouseup', onMouseUp);
    app?.addEventListener('mousedown', onMouseDown, true);
    return () => {
      window.removeEventListener('keydown', onKeyDown);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('mouseup', onMouseUp);
      app?.removeEventListener('mousedown', onMouseDown, true);
      // Leaving mid-move still keeps where the window was put.
      if (model.current.dragging) void storePosition();
    };
  }, [dispatch]);

  const m = model.current;
  const state = m.state;
  const voice = isVoiceKind(state.kind);
  const tall = voice && m.transcript !== '';
  const reviewCardOpen = state.kind === 'reviewing' && m.review.cardOpen;
  const card = cardSizeFor(state, tall, reviewCardOpen);
  const drawn = voice ? voicePillSize(tall, state.kind === 'recording' && m.polishMode) : card;

  // The window size is decided before the frame is drawn, and sent only when it changed.
  useLayoutEffect(() => {
    // Idle draws nothing and the core hides the window; the next kind sizes it.
    if (state.kind === 'idle') return;
    const next = sizeRequest(lastSize.current, windowSize(state.kind, card));
    if (!next) return;
    lastSize.current = next;
    requestSize(next);
  });

  // The window may still be settling when the review card opens; the same size is asked again.
  useEffect(() => {
    if (!reviewCardOpen) return;
    const repeat = setTimeout(() => {
      if (lastSize.current) requestSize(lastSize.current);
    }, PILL_DELAYS.reviewResizeRepeat);
    return () => clearTimeout(repeat);
  }, [reviewCardOpen]);

  // Mouse handling follows the kind, or stays on while the window may be moved.
  useEffect(() => {
    const interactive = isInteractive(state.kind) || m.dragUnlocked;
    if (interactive === lastInteractive.current) return;
    lastInteractive.current = interactive;
    invoke('set_status_bar_interactive', { interactive }).catch(() => {});
  });

  // Document classes of card and move modes.
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('sb-card-mode', state.kind !== 'idle');
    rootRef.current?.parentElement?.classList.toggle('sb-app--card', state.kind !== 'idle');
    root.classList.toggle('sb-drag-unlocked', m.dragUnlocked);
    root.classList.toggle('sb-dragging', m.dragging);
  });
  useEffect(
    () => () => {
      document.documentElement.classList.remove('sb-card-mode', 'sb-drag-unlocked', 'sb-dragging');
      rootRef.current?.parentElement?.classList.remove('sb-app--card');
    },
    [],
  );

  const click: ClickHandler = (target) => dispatch({ type: 'click', target });
  const act = useCallback<Act>((action: PillAction) => dispatch({ type: 'action', action }), [dispatch]);

  return (
    <div
      ref={rootRef}
      className="sb-root"
      data-window="status-bar"
      data-state={state.kind}
      style={{ display: 'contents' }}
    >
      {m.dragUnlocked && (
        <div className="sb-drag-overlay" aria-hidden="true">
          <span className="sb-drag-hint">{dragHint(globalThis.navigator?.userAgent ?? '')}</span>
        </div>
      )}
      {state.kind !== 'idle' && (
        <div className="sb-expand-host sb-expand-host--anchored">
          <PillView
            state={state}
            size={drawn}
            transcript={m.transcript}
            tall={tall}
            polishBadge={state.kind === 'recording' && m.polishMode}
            longDictation={m.longDictation}
            level={() => model.current.level}
            onClick={click}
            model={m}
            act={act}
            reviewCardOpen={reviewCardOpen}
          />
        </div>
      )}
    </div>
  );
}

type ClickHandler = (target: Extract<PillInput, { type: 'click' }>['target']) => void;

interface PillViewProps {
  state: Exclude<PillState, { kind: 'idle' }>;
  size: Size;
  transcript: string;
  tall: boolean;
  polishBadge: boolean;
  longDictation: boolean;
  level: VisualizerProps['level'];
  onClick: ClickHandler;
  model: PillModel;
  act: Act;
  reviewCardOpen: boolean;
}

function PillView(props: PillViewProps) {
  const { state, size, transcript, tall, polishBadge, longDictation, level, onClick, model, act } = props;
  const box = { width: size.width, height: size.height };
  switch (state.kind) {
    case 'recording':
    case 'processing': {
      const label = state.kind === 'processing' ? phaseLabel(state.phase) : longDictation ? 'Long dictation' : 'Listening';
      const wave =
        state.kind === 'recording'
          ? 'sb-wave--listening'
          : isPolishingPhase(phaseLabel(state.phase))
            ? 'sb-wave--polishing'
            : 'sb-wave--transcribing';
      return (
        <div
          className={`sb-survey sb-survey--compact sb-survey--voice${tall ? ' sb-survey--tall' : ''}`}
          style={box}
          role="status"
          aria-label={`Tolvane ${state.kind}`}
        >
          <div className={`sb-survey-transcript${tall ? ' sb-survey-transcript--open' : ''}`} aria-hidden={!tall}>
            <span>{transcript}</span>
          </div>
          <div className="sb-survey-controlbar">
            {polishBadge && <span className="sb-mode-badge">Polish</span>}
            <VoiceVisualizer
              mode={state.kind === 'recording' ? { kind: 'recording' } : { kind: 'processing', phase: state.phase }}
              level={level}
              label={label}
              className={wave}
            />
          </div>
        </div>
      );
    }
    case 'done':
    case 'pasted':
      return (
        <div className="sb-survey sb-survey--compact sb-survey--pill" style={box} role="status" aria-label={`Tolvane ${state.kind}`}>
          <span className="sb-survey-success" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
        </div>
      );
    case 'manual_paste':
      return (
        <div
          className="sb-survey sb-survey--compact sb-survey--pill"
          style={box}
          role="status"
          aria-label="Tolvane manual_paste"
          title={state.message || undefined}
        >
          <span className="sb-manual" aria-hidden="true">
            <i />
          </span>
          {state.message && <span className="sb-sr-only">{state.message}</span>}
        </div>
      );
    case 'error':
      return <ErrorPill state={state} box={box} onClick={onClick} />;
    case 'placement':
    case 'polish_mode': {
      const dot = state.kind === 'polish_mode' && state.enabled ? 'sb-status-dot--ok' : 'sb-status-dot--info';
      const interactive = state.kind === 'placement' ? ' sb-survey--interactive' : '';
      return (
        <div
          className={`sb-survey sb-survey--compact sb-survey--toast${interactive}`}
          style={box}
          role="status"
          aria-label={`Tolvane ${state.kind}`}
        >
          <span className={`sb-status-dot ${dot}`} aria-hidden="true" />
          <span className="sb-survey-label">{state.message}</span>
        </div>
      );
    }
    case 'update_ready':
      return (
        <div className="sb-survey sb-survey--panel" style={box} role="group" aria-label="Tolvane update ready">
          <div className="sb-survey-top">
            <div className="sb-survey-kicker-row">
              <span className="sb-status-dot sb-status-dot--ok" aria-hidden="true" />
              <span className="sb-survey-kicker">Update downloaded</span>
            </div>
          </div>
          <p className="sb-survey-body">{state.message}</p>
          <div className="sb-survey-footer">
            <button type="button" className="sb-survey-skip" onClick={() => onClick('update-later')}>
              Later
            </button>
            <button type="button" className="sb-survey-next" onClick={() => onClick('update-restart')}>
              Restart
            </button>
          </div>
        </div>
      );
    case 'recovered':
      return (
        <div className="sb-survey sb-survey--panel" style={box} role="group" aria-label="Tolvane recovered dictation">
          <div className="sb-survey-top">
            <div className="sb-survey-kicker-row">
              <span className="sb-status-dot sb-status-dot--info" aria-hidden="true" />
              <span className="sb-survey-kicker">Recovered your last dictation</span>
            </div>
          </div>
          <p className="sb-recovered-body">Tolvane recovered audio from the previous run.</p>
          <div className="sb-recovered-text" tabIndex={0} aria-label="Recovered text">
            {state.text}
          </div>
          <div className="sb-survey-footer">
            <button type="button" className="sb-survey-skip" onClick={() => onClick('recovered-dismiss')}>
              Dismiss
            </button>
            <button type="button" className="sb-survey-next" onClick={() => onClick('recovered-copy')}>
              {state.copied ? 'Copied' : 'Copy'}
            </button>
          </div>
        </div>
      );
    case 'learned':
    case 'email_saved':
    case 'queued':
    case 'wrong_fixed':
    case 'retraining':
    case 'retrain_done':
      return <LearningNotice state={state} box={box} act={act} />;
    case 'confirming':
      return <ConfirmCard state={state} box={box} act={act} />;
    case 'negative_confirm':
      return <NegativeCard state={state} box={box} act={act} />;
    case 'reviewing':
      return props.reviewCardOpen ? <ReviewCard state={state} ui={model.review} act={act} /> : <ReviewPill state={state} box={box} />;
    case 'problem_ambiguous':
      return <ProblemCard candidates={state.candidates} box={box} act={act} />;
    case 'kelo_stage':
      return <KeloStage staged={model.staged} target={model.target} box={box} act={act} />;
    case 'kelo_route':
      return <KeloRoute staged={model.staged} target={model.target} threads={model.threads} box={box} act={act} />;
    case 'kelo_streaming':
      return <KeloStreaming run={model.kelo ?? newKeloRun(false)} box={box} act={act} />;
    case 'kelo_min':
      return <KeloMin box={box} act={act} />;
    case 'kelo_ready':
      return <KeloReady box={box} act={act} />;
    case 'kelo_answer':
      return <KeloAnswer run={model.kelo ?? newKeloRun(false)} copied={model.answerCopied} box={box} act={act} />;
    case 'kelo_pending':
    case 'kelo_error':
      return <KeloNotice kind={state.kind} message={state.message} box={box} />;
  }
}

function IconButton({ name, onClick, children }: { name: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="sb-survey-icon-btn" title={name} aria-label={name} onClick={onClick}>
      {children}
    </button>
  );
}

function ErrorPill({ state, box, onClick }: { state: ErrorState; box: Size; onClick: ClickHandler }) {
  const audio = Boolean(state.audioId);
  const wrapped = errorLabelLines(state.message) > 1;
  return (
    <div
      className={`sb-survey sb-survey--compact sb-survey--pill sb-survey--interactive${wrapped ? ' sb-survey--wrapped' : ''}`}
      style={{ ...box, padding: 0 }}
      role="alert"
      aria-label="Tolvane error"
    >
      <div className="sb-survey-controlbar sb-survey-controlbar--actions">
        <span className="sb-status-dot sb-status-dot--err" aria-hidden="true" />
        <span className="sb-survey-label" title={state.message}>
          <span>{state.message}</span>
        </span>
        {audio && (
          <IconButton name="Retry" onClick={() => onClick('error-retry')}>
            <RetryIcon size={13} />
          </IconButton>
        )}
        <IconButton name="Copy error details" onClick={() => onClick('error-copy')}>
          <CopyIcon size={13} />
        </IconButton>
        {audio && (
          <IconButton name="Show saved audio" onClick={() => onClick('error-reveal')}>
            <FolderIcon size={13} />
          </IconButton>
        )}
        <IconButton name="Dismiss" onClick={() => onClick('error-dismiss')}>
          <CloseIcon size={13} />
        </IconButton>
      </div>
    </div>
  );
}
