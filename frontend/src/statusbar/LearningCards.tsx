// The learning notices, the two one-click questions and the edit-review card of the status-bar
// pill. They draw the state they are given and report the user's doings; the step function
// decides what follows.
import { useEffect, useRef } from 'react';
import { CheckIcon } from '../shell/icons';
import type { PillAction, ReviewUi } from './pillReducer';
import {
  queuedLabel,
  RETRAINING_LABEL,
  retrainDoneLabel,
  wrongFixedLabel,
  type LearningState,
  type ReviewingState,
} from './pillState';
import { primaryLabel, reviewRows, reviewView, tagDescription } from './review';
import { correctionsLabel, type Size } from './pillSize';

export type Act = (action: PillAction) => void;

type NoticeState = Extract<LearningState, { kind: 'learned' | 'email_saved' | 'queued' | 'wrong_fixed' | 'retraining' | 'retrain_done' }>;

function noticeLook(state: NoticeState): { dot: string; label: string; strong?: string } {
  switch (state.kind) {
    case 'learned':
      return { dot: 'ok', strong: state.term, label: ' learned' };
    case 'email_saved':
      return { dot: 'ok', strong: state.email, label: ' saved' };
    case 'queued':
      return { dot: 'warn', label: queuedLabel(state.term, state.remaining) };
    case 'wrong_fixed':
      return { dot: 'ok', label: wrongFixedLabel(state.term, state.wrongReplacement) };
    case 'retraining':
      return { dot: 'info', label: RETRAINING_LABEL };
    case 'retrain_done':
      return { dot: 'ok', label: retrainDoneLabel(state.durationS) };
  }
}

export function LearningNotice({ state, box, act }: { state: NoticeState; box: Size; act: Act }) {
  const look = noticeLook(state);
  const undo = state.kind === 'learned' && state.undo;
  return (
    <div
      className={`sb-survey sb-survey--compact sb-survey--toast${state.kind === 'learned' ? ' sb-survey--interactive' : ''}`}
      style={box}
      role="status"
      aria-label={`Tolvane ${state.kind}`}
      title={state.kind === 'learned' || state.kind === 'email_saved' ? state.message || undefined : undefined}
    >
      <span className={`sb-status-dot sb-status-dot--${look.dot}`} aria-hidden="true" />
      {look.strong !== undefined ? (
        // A long term gives way to an ellipsis; the word after it stays.
        <span className="sb-survey-label sb-survey-label--term">
          <strong>{look.strong}</strong>
          <span>{look.label}</span>
        </span>
      ) : (
        <span className="sb-survey-label">{look.label}</span>
      )}
      {undo && (
        <button
          type="button"
          className="sb-survey-undo"
          title="Undo — remove this term"
          aria-label="Undo"
          onClick={() => act({ name: 'learned-undo' })}
        >
          Undo
        </button>
      )}
    </div>
  );
}

type ConfirmState = Extract<LearningState, { kind: 'confirming' }>;
type NegativeState = Extract<LearningState, { kind: 'negative_confirm' }>;

export function ConfirmCard({ state, box, act }: { state: ConfirmState; box: Size; act: Act }) {
  return (
    <div className="sb-survey sb-survey--panel sb-question" style={box} role="group" aria-label="Tolvane confirming">
      <div className="sb-survey-top">
        <div className="sb-survey-kicker-row">
          <span className="sb-status-dot sb-status-dot--warn" aria-hidden="true" />
          <span className="sb-survey-kicker">Quick question</span>
        </div>
      </div>
      {/* Long words are cut with an ellipsis (whole in the tooltip), so the text keeps its four
          lines above the answers in the card's fixed size. */}
      <p className="sb-survey-body">
        You changed{' '}
        <span className="sb-survey-strike sb-question-clip" title={state.original}>
          {state.original}
        </span>{' '}
        →{' '}
        <span className="sb-survey-chip sb-question-clip" title={state.term}>
          {state.term}
        </span>
        <br />
        Is{' '}
        <strong className="sb-question-term" title={state.term}>
          “<span className="sb-question-clip">{state.term}</span>”
        </strong>{' '}
        a product, brand, or name?
      </p>
      <div className="sb-survey-footer">
        <button type="button" className="sb-survey-skip" onClick={() => act({ name: 'confirm-answer', learn: false })}>
          No, just rephrasing
        </button>
        <button type="button" className="sb-survey-next" onClick={() => act({ name: 'confirm-answer', learn: true })}>
          Yes, learn it
        </button>
      </div>
    </div>
  );
}

export function NegativeCard({ state, box, act }: { state: NegativeState; box: Size; act: Act }) {
  return (
    <div className="sb-survey sb-survey--panel sb-question" style={box} role="group" aria-label="Tolvane wrong correction">
      <div className="sb-survey-top">
        <div className="sb-survey-kicker-row">
          <span className="sb-status-dot sb-status-dot--err" aria-hidden="true" />
          <span className="sb-survey-kicker">Wrong correction detected</span>
        </div>
      </div>
      <p className="sb-survey-body">
        Tolvane keeps changing <span className="sb-survey-chip">{state.term}</span> to <strong>“{state.wrongReplacement}”</strong> but
        you changed it back.
        <br />
        Should I stop this correction?
      </p>
      <div className="sb-survey-footer">
        <button type="button" className="sb-survey-skip" onClick={() => act({ name: 'negative-right' })}>
          It was right this time
        </button>
        <button type="button" className="sb-survey-next" onClick={() => act({ name: 'negative-stop' })}>
          Yes, stop it
        </button>
      </div>
    </div>
  );
}

const ReviewIcon = () => (
  <svg className="sb-review-icon" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
    <path d="M3 6l2 2 3-3M3 13l2 2 3-3M12 7h9M12 14h9M4 20h17" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

const Chevron = ({ back = false }: { back?: boolean }) => (
  <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2" aria-hidden="true">
    <path d={back ? 'M15 5l-7 7 7 7' : 'M9 5l7 7-7 7'} strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

export function ReviewPill({ state, box }: { state: ReviewingState; box: Size }) {
  const rows = reviewRows(state.candidates, state.detectedChanges).length;
  return (
    <div className="sb-survey sb-survey--compact sb-survey--toast" style={box} role="status" aria-label="Tolvane review">
      <ReviewIcon />
      <span className="sb-survey-label">{correctionsLabel(rows)}</span>
    </div>
  );
}

export function ReviewCard({ state, ui, act }: { state: ReviewingState; ui: ReviewUi; act: Act }) {
  const view = reviewView(state.candidates, state.detectedChanges, state.selected, ui.viewAll, ui.page);
  const primary = primaryLabel(view);
  const list = useRef<HTMLDivElement | null>(null);
  const chosen = new Set(state.selected);

  useEffect(() => {
    const el = list.current;
    if (el && typeof el.scrollTo === 'function') el.scrollTo({ top: 0, behavior: 'smooth' });
  }, [view.page]);

  return (
    <div className="sb-survey sb-survey--panel sb-survey--expanded" role="group" aria-label="Tolvane review">
      <div className="sb-survey-top">
        <div className="sb-survey-kicker-row">
          <span className="sb-survey-kicker">
            {view.rows.length} detected · {view.selectedCount} learnable
          </span>
          {!ui.viewAll && view.unselected > 0 && (
            <button type="button" className="sb-survey-edit" onClick={() => act({ name: 'review-view-all', on: true })}>
              View all
            </button>
          )}
          {ui.viewAll && view.rows.length > view.selectedCount && (
            <button type="button" className="sb-survey-edit" onClick={() => act({ name: 'review-view-all', on: false })}>
              Show learnable
            </button>
          )}
        </div>
        {view.pageCount > 1 && (
          <div className="sb-survey-pager">
            <button
              type="button"
              className="sb-survey-pager-btn"
              aria-label="Previous page"
              disabled={view.page === 0}
              onClick={() => act({ name: 'review-page', delta: -1 })}
            >
              <Chevron back />
            </button>
            <span className="sb-survey-pager-label">
              {view.page + 1} of {view.pageCount}
            </span>
            <button
              type="button"
              className="sb-survey-pager-btn"
              aria-label="Next page"
              disabled={view.page >= view.pageCount - 1}
              onClick={() => act({ name: 'review-page', delta: 1 })}
            >
              <Chevron />
            </button>
          </div>
        )}
      </div>
      <p className="sb-survey-question">
        {ui.viewAll ? 'All detected changes; dimmed items will not be learned' : 'Safe learning suggestions'}
      </p>
      <div className="sb-survey-list" ref={list}>
        {view.pageRows.length === 0 ? (
          <div className="sb-survey-empty">
            <span>Nothing selected</span>
            {view.unselected > 0 && (
              <button type="button" className="sb-survey-edit" onClick={() => act({ name: 'review-view-all', on: true })}>
                Pick corrections
              </button>
            )}
          </div>
        ) : (
          view.pageRows.map((row, i) => {
            const letter = String.fromCharCode(65 + i);
            const learnable = row.index !== null && row.candidate.learnable;
            const selected = row.index !== null && chosen.has(row.index);
            const desc = `— was “${row.candidate.original || '—'}” · ${tagDescription(row.candidate.tag)}${learnable ? '' : ' · not learnable'}`;
            const body = (
              <>
                <span className="sb-survey-letter" aria-hidden="true">
                  {letter}
                </span>
                <span className="sb-survey-copy">
                  <span className="sb-survey-primary">{row.candidate.corrected}</span> <span className="sb-survey-desc">{desc}</span>
                </span>
              </>
            );
            if (!learnable) {
              return (
                <div key={`u${i}`} className="sb-survey-row disabled" aria-disabled="true">
                  {body}
                </div>
              );
            }
            return (
              <button
                key={`c${row.index}`}
                type="button"
                className={`sb-survey-row${selected ? ' selected' : ''}`}
                aria-pressed={selected}
                onClick={() => act({ name: 'review-toggle', index: row.index as number })}
              >
                {body}
              </button>
            );
          })
        )}
      </div>
      <div className="sb-survey-footer">
        <button type="button" className="sb-survey-skip" onClick={() => act({ name: 'review-skip' })}>
          Skip
        </button>
        <button type="button" className="sb-survey-next" disabled={primary.disabled} onClick={() => act({ name: 'review-primary' })}>
          {primary.label}
          {primary.action === 'learn' && !primary.disabled && <CheckIcon size={12} />}
        </button>
      </div>
    </div>
  );
}
