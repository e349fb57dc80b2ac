// The assistant's cards in the status-bar pill (staged instruction, edit and route, running,
// minimised, ready, answer, pending and error) and the ambiguous project card of the problem
// mode. Model text goes in as text nodes; the answer through MarkdownView.
import { useEffect, useRef } from 'react';
import { CloseIcon } from '../shell/icons';
import { userAgentIsPc } from '../shell/platform';
import { MarkdownView } from '../views/MarkdownView';
import { formatShortcut } from '../views/recordKeys';
import { drawnProgress, toolLine, type KeloRun, type KeloTarget, type KeloThread } from './keloRun';
import type { Act } from './LearningCards';
import type { Size } from './pillSize';
import type { ProjectCandidate } from './pillState';

const Sparkle = ({ size = 11 }: { size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
    <path d="M12 2.5l2.1 6.2 6.4 2.3-6.4 2.3L12 19.5l-2.1-6.2L3.5 11l6.4-2.3z" />
    <path d="M19 16l.8 2.2 2.2.8-2.2.8L19 22l-.8-2.2-2.2-.8 2.2-.8z" />
  </svg>
);

const Mark = () => (
  <span className="kelo-mark" aria-hidden="true">
    <Sparkle />
  </span>
);

const Plus = () => (
  <svg width="10" height="10" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.6" aria-hidden="true">
    <path d="M12 5v14M5 12h14" strokeLinecap="round" />
  </svg>
);

const Pencil = () => (
  <svg width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
    <path d="M4 20h4L19 9l-4-4L4 16z" strokeLinejoin="round" />
  </svg>
);

const Chevron = ({ dir }: { dir: 'left' | 'right' | 'down' }) => (
  <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2" aria-hidden="true">
    <path
      d={dir === 'left' ? 'M15 5l-7 7 7 7' : dir === 'right' ? 'M9 5l7 7-7 7' : 'M5 9l7 7 7-7'}
      strokeLinecap="round"
      strokeLinejoin="round"
    />
  </svg>
);

// The route panel's hint follows the PC rule: a PC agent reads Ctrl+Enter, anything else ⌘↵.
const sendShortcut = () => formatShortcut('cmd+enter', userAgentIsPc(globalThis.navigator?.userAgent ?? '') ? 'windows' : 'macos');

// Ctrl (or Cmd) with Enter sends from the staged row and the route panel.
export const isSendKey = (e: { key: string; ctrlKey: boolean; metaKey: boolean }) => e.key === 'Enter' && (e.ctrlKey || e.metaKey);

export function ProblemCard({ candidates, box, act }: { candidates: ProjectCandidate[]; box: Size; act: Act }) {
  const first = useRef<HTMLButtonElement | null>(null);
  // The page cannot take the window's focus itself; it puts the focus on its first choice.
  useEffect(() => first.current?.focus(), []);
  return (
    <div className="sb-survey sb-survey--panel" style={box} role="group" aria-label="Ambiguous project match">
      <div className="sb-survey-top">
        <div className="sb-survey-kicker-row">
          <span className="sb-status-dot sb-status-dot--warn" aria-hidden="true" />
          <span className="sb-survey-kicker">Ambiguous Project Match</span>
        </div>
        <button
          type="button"
          className="sb-survey-icon-btn"
          title="Dismiss"
          aria-label="Dismiss"
          onClick={() => act({ name: 'problem-dismiss' })}
        >
          <CloseIcon size={13} />
        </button>
      </div>
      <p className="sb-survey-body">Pick the project context to continue. No answer is generated until you choose.</p>
      <div className="kelo-project-chips">
        {candidates.map((c, i) => (
          <button
            key={c.id}
            ref={i === 0 ? first : undefined}
            type="button"
            className="kelo-chip"
            title={c.matchedAlias ? `Matched "${c.matchedAlias}"` : c.name}
            onClick={() => act({ name: 'problem-choose', id: c.id })}
          >
            {c.name}
          </button>
        ))}
      </div>
      <div className="sb-survey-footer">
        <span className="kelo-project-hint">Context hard stop</span>
        <button type="button" className="sb-survey-edit" onClick={() => act({ name: 'problem-edit-aliases' })}>
          Edit Aliases
        </button>
      </div>
    </div>
  );
}

const targetName = (target: KeloTarget) => (target.kind === 'new' ? 'New chat' : target.title || 'Current chat');

export function KeloStage({ staged, target, box, act }: { staged: string; target: KeloTarget; box: Size; act: Act }) {
  const instruction = useRef<HTMLSpanElement | null>(null);
  const blank = staged.trim() === '';
  useEffect(() => instruction.current?.focus(), []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isSendKey(e)) {
        e.preventDefault();
        act({ name: 'kelo-send' });
      } else if (e.key === 'Escape') {
        e.preventDefault();
        act({ name: 'kelo-stage-cancel' });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [act]);
  return (
    <div
      className="sb-survey sb-survey--pill sb-survey--interactive kelo-review"
      style={box}
      role="group"
      aria-label="Review instruction before sending to Kelo"
    >
      <Mark />
      <span className="kelo-review-text" ref={instruction} tabIndex={0} title={staged}>
        {staged === '' ? '…' : staged}
      </span>
      <button
        type="button"
        className={`kelo-review-target${target.kind === 'new' ? ' is-new' : ''}`}
        title="Choose which chat this goes to"
        onClick={() => act({ name: 'kelo-route', open: true })}
      >
        {target.kind === 'new' && <Plus />}
        <span className="kelo-review-target-nm">{targetName(target)}</span>
      </button>
      <button
        type="button"
        className="kelo-review-edit"
        title="Edit & route"
        aria-label="Edit and route"
        onClick={() => act({ name: 'kelo-route', open: true })}
      >
        <Pencil />
      </button>
      <button type="button" className="kelo-review-send" disabled={blank} onClick={() => act({ name: 'kelo-send' })}>
        Send
      </button>
    </div>
  );
}

export function KeloRoute({
  staged,
  target,
  threads,
  box,
  act,
}: {
  staged: string;
  target: KeloTarget;
  threads: KeloThread[];
  box: Size;
  act: Act;
}) {
  const field = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div className="sb-survey sb-survey--panel kelo-route" style={box} role="group" aria-label="Edit instruction and choose a chat">
      <div className="kelo-head">
        <Mark />
        <span className="kelo-name">Edit &amp; route</span>
        <button
          type="button"
          className="kelo-hide kelo-back"
          title="Back"
          aria-label="Back"
          onClick={() => act({ name: 'kelo-route', open: false })}
        >
          <Chevron dir="left" />
        </button>
      </div>
      <textarea
        ref={field}
        className="kelo-stage-input"
        spellCheck={false}
        aria-label="Instruction"
        value={staged}
        onChange={(e) => act({ name: 'kelo-text', text: e.target.value })}
        onKeyDown={(e) => {
          if (isSendKey(e)) {
            e.preventDefault();
            act({ name: 'kelo-send' });
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            act({ name: 'kelo-route', open: false });
          }
        }}
      />
      <div className="kelo-route-label">Send to</div>
      <div className="kelo-route-chips" role="group" aria-label="Chats">
        {threads.map((t) => {
          const active = target.kind === 'thread' && target.id === t.id;
          return (
            <button
              key={t.id}
              type="button"
              className={`kelo-chip${active ? ' active' : ''}`}
              title={t.title}
              aria-pressed={active}
              onClick={() => act({ name: 'kelo-pick', thread: t })}
            >
              {t.title || 'Untitled chat'}
            </button>
          );
        })}
        <button
          type="button"
          className={`kelo-chip kelo-chip--new${target.kind === 'new' ? ' active' : ''}`}
          aria-pressed={target.kind === 'new'}
          onClick={() => act({ name: 'kelo-pick', thread: null })}
        >
          <Plus /> New chat
        </button>
      </div>
      <div className="kelo-stage-foot">
        <span className="kelo-route-hint">{sendShortcut()} to send</span>
        <button type="button" className="kelo-link" onClick={() => act({ name: 'kelo-route', open: false })}>
          Cancel
        </button>
        <button type="button" className="kelo-stage-send" disabled={staged.trim() === ''} onClick={() => act({ name: 'kelo-send' })}>
          Send
        </button>
      </div>
    </div>
  );
}

export function KeloStreaming({ run, box, act }: { run: KeloRun; box: Size; act: Act }) {
  const plan = run.plan.slice(0, 4);
  return (
    <div className="sb-survey sb-survey--panel" style={box} role="group" aria-label="Kelo working">
      <div className="kelo-head">
        <Mark />
        <span className="kelo-name">Kelo</span>
        <span className="kelo-live">{run.liveLabel}</span>
        <button type="button" className="kelo-hide" title="Hide — Kelo keeps working" aria-label="Hide" onClick={() => act({ name: 'kelo-hide' })}>
          <Chevron dir="down" />
        </button>
      </div>
      <div
        className="kelo-progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(drawnProgress(run.progressPct))}
      >
        <i style={{ width: `${drawnProgress(run.progressPct)}%` }} />
      </div>
      {plan.length > 0 ? (
        <div className="kelo-plan">
          {plan.map((step, i) => (
            <div key={i} className={`kelo-plan-row ${step.status}`}>
              <span className="kelo-plan-ic" aria-hidden="true">
                {step.status === 'done' ? '✓' : ''}
              </span>
              <span className="kelo-plan-title">{step.title}</span>
            </div>
          ))}
        </div>
      ) : (
        run.tools.length > 0 && (
          <div className="kelo-plan">
            {run.tools.map((tool, i) => (
              <div key={i} className={`kelo-plan-row ${tool.done ? 'done' : 'running'}`}>
                <span className="kelo-plan-ic" aria-hidden="true">
                  {tool.done ? '✓' : ''}
                </span>
                <span className="kelo-plan-title">{toolLine(tool)}</span>
              </div>
            ))}
          </div>
        )
      )}
      {run.thinking !== '' && <div className="kelo-think">{run.thinking}</div>}
    </div>
  );
}

export function KeloMin({ box, act }: { box: Size; act: Act }) {
  return (
    <button
      type="button"
      className="sb-survey sb-survey--compact sb-survey--toast sb-survey--interactive kelo-min"
      style={{ ...box, border: 0, font: 'inherit' }}
      aria-label="Kelo is working"
      onClick={() => act({ name: 'kelo-reexpand' })}
    >
      <span className="kelo-min-spin" aria-hidden="true" />
      <span className="kelo-min-txt">Kelo is working…</span>
    </button>
  );
}

export function KeloReady({ box, act }: { box: Size; act: Act }) {
  return (
    <button
      type="button"
      className="sb-survey sb-survey--compact sb-survey--toast sb-survey--interactive kelo-badge"
      style={{ ...box, border: 0, font: 'inherit' }}
      aria-label="Kelo answer ready"
      onClick={() => act({ name: 'kelo-open-answer' })}
    >
      <Mark />
      <span className="kelo-badge-txt">Kelo</span>
      <span className="kelo-badge-count">1</span>
      <span className="kelo-badge-chev">
        <Chevron dir="right" />
      </span>
    </button>
  );
}

export function KeloAnswer({ run, copied, box, act }: { run: KeloRun; copied: boolean; box: Size; act: Act }) {
  // Leaving the button ends a follow-up only while it is held down.
  const held = useRef(false);
  const end = () => {
    if (!held.current) return;
    held.current = false;
    act({ name: 'kelo-followup', begin: false });
  };
  return (
    <div className="sb-survey sb-survey--panel kelo-answer" style={box} role="group" aria-label="Kelo answer">
      <div className="kelo-panel-head">
        <Mark />
        <div className="kelo-panel-titles">
          <span className="kelo-panel-title">Kelo</span>
          {run.threadId && <span className="kelo-panel-thread">thread {run.threadId.slice(0, 8)}</span>}
        </div>
        <button type="button" className="kelo-x" title="Close" aria-label="Close" onClick={() => act({ name: 'kelo-close' })}>
          <CloseIcon size={13} />
        </button>
      </div>
      <div className="kelo-panel-body">
        <MarkdownView text={run.answer} />
      </div>
      <div className="kelo-panel-foot">
        <button
          type="button"
          className="kelo-followup"
          title="Hold to speak a follow-up"
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            held.current = true;
            act({ name: 'kelo-followup', begin: true });
          }}
          onMouseUp={end}
          onMouseLeave={end}
        >
          Hold to follow up
        </button>
        <button type="button" className="kelo-copy" title="Copy answer" onClick={() => act({ name: 'kelo-copy' })}>
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
    </div>
  );
}

export function KeloNotice({ kind, message, box }: { kind: 'kelo_pending' | 'kelo_error'; message: string; box: Size }) {
  const pending = kind === 'kelo_pending';
  return (
    <div
      className="sb-survey sb-survey--panel"
      style={box}
      role={pending ? 'status' : 'alert'}
      aria-label={pending ? 'Kelo pending approval' : 'Kelo error'}
    >
      <div className="sb-survey-top">
        <div className="sb-survey-kicker-row">
          <span className={`sb-status-dot ${pending ? 'sb-status-dot--warn' : 'sb-status-dot--err'}`} aria-hidden="true" />
          <span className="sb-survey-kicker">{pending ? 'Pending approval' : 'Kelo'}</span>
        </div>
      </div>
      <p className="sb-survey-body">{message}</p>
    </div>
  );
}
