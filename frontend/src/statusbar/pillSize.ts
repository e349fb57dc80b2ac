// Sizes of the pill and its cards, and the window size the pill asks the core for. All sizes are
// logical pixels; text widths are estimated, since the window must be sized before it is drawn.
import { reviewRows } from './review';
import {
  emailSavedLabel,
  learnedLabel,
  queuedLabel,
  RETRAINING_LABEL,
  retrainDoneLabel,
  wrongFixedLabel,
  type PillState,
} from './pillState';

export interface Size {
  width: number;
  height: number;
}

const CHAR_WIDTH = 6.8;
export const WINDOW_MARGIN = 40;
export const MIN_WINDOW: Size = { width: 300, height: 56 };
export const VOICE_PILL: Size = { width: 108, height: 34 };
export const VOICE_PILL_BADGE: Size = { width: 150, height: 34 };
export const VOICE_PILL_TALL: Size = { width: 280, height: 98 };
export const VOICE_WINDOW: Size = { width: 320, height: 138 };
export const REVIEW_CARD: Size = { width: 352, height: 264 };

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// UTF-16 code units, as the page measures a text's length.
export const estimateTextWidth = (text: string): number => Math.ceil(text.length * CHAR_WIDTH);

// An error too long for one line wraps rather than being cut: the card grows a line at a time. The
// lines are counted a little narrower than the label really is, since the estimate is only one.
const ERROR_LABEL_WIDTH = 300;
const ERROR_WRAP_WIDTH = 270;
const ERROR_HEIGHT = 40;
const ERROR_LINE_HEIGHT = 16;

export function errorLabelLines(label: string): number {
  if (estimateTextWidth(label) <= ERROR_LABEL_WIDTH) return 1;
  let lines = 1;
  let used = 0;
  for (const word of label.split(/\s+/).filter(Boolean)) {
    const width = estimateTextWidth(word);
    const next = used === 0 ? width : used + CHAR_WIDTH + width;
    if (used > 0 && next > ERROR_WRAP_WIDTH) {
      lines += 1;
      used = width;
    } else {
      used = next;
    }
    // A word wider than a line is broken inside it.
    if (used > ERROR_WRAP_WIDTH) {
      lines += Math.ceil(used / ERROR_WRAP_WIDTH) - 1;
      used %= ERROR_WRAP_WIDTH;
    }
  }
  return lines;
}

export const correctionsLabel = (n: number): string => `${n} correction${n === 1 ? '' : 's'}`;

// The text a compact notice is measured from.
export function kindLabel(state: PillState): string {
  switch (state.kind) {
    case 'idle':
      return 'Tolvane';
    case 'recording':
      return 'Recording';
    case 'processing':
      return state.phase;
    case 'done':
      return 'Done';
    case 'pasted':
      return 'Pasted';
    case 'manual_paste':
      return state.message || 'Paste latest';
    case 'error':
    case 'placement':
    case 'polish_mode':
      return state.message;
    case 'recovered':
      return 'Recovered dictation';
    case 'update_ready':
      return `Update ${state.version} ready`;
    case 'learned':
      // The Undo button sits beside the label and needs its room too.
      return state.undo ? `${learnedLabel(state.term)} · Undo` : learnedLabel(state.term);
    case 'email_saved':
      return emailSavedLabel(state.email);
    case 'queued':
      return queuedLabel(state.term, state.remaining);
    case 'wrong_fixed':
      return wrongFixedLabel(state.term, state.wrongReplacement);
    case 'retraining':
      return RETRAINING_LABEL;
    case 'retrain_done':
      return retrainDoneLabel(state.durationS);
    case 'reviewing':
      return correctionsLabel(reviewRows(state.candidates, state.detectedChanges).length);
    case 'confirming':
    case 'negative_confirm':
    case 'problem_ambiguous':
    case 'kelo_stage':
    case 'kelo_route':
    case 'kelo_streaming':
    case 'kelo_min':
    case 'kelo_ready':
    case 'kelo_answer':
      return '';
    case 'kelo_pending':
    case 'kelo_error':
      return state.message;
  }
}

export interface SizeQuery {
  kind: string;
  tall?: boolean;
  label?: string;
  reviewCount?: number;
  reviewCardOpen?: boolean;
  errorButtons?: number;
}

const FIXED: Record<string, Size> = {
  kelo_stage: { width: 520, height: 58 },
  kelo_route: { width: 460, height: 338 },
  kelo_streaming: { width: 340, height: 236 },
  kelo_answer: { width: 440, height: 468 },
  kelo_min: { width: 188, height: 38 },
  kelo_ready: { width: 168, height: 46 },
  kelo_pending: { width: 300, height: 104 },
  kelo_error: { width: 300, height: 96 },
  problem_ambiguous: { width: 360, height: 176 },
  recovered: { width: 380, height: 196 },
  confirming: { width: 280, height: 142 },
  negative_confirm: { width: 280, height: 142 },
};

// The size of the pill or card for a kind; the first matching case wins.
export function pillSize(q: SizeQuery): Size {
  const label = q.label ?? '';
  if (q.tall) return VOICE_PILL_TALL;
  const fixed = FIXED[q.kind];
  if (fixed) return fixed;
  if (q.kind === 'error') {
    const n = q.errorButtons ?? 2;
    const buttons = n * 22 + (n - 1) * 6 + 8;
    const width = Math.ceil(Math.min(estimateTextWidth(label), ERROR_LABEL_WIDTH) + buttons + 42);
    return { width: clamp(width, 240, 460), height: ERROR_HEIGHT + (errorLabelLines(label) - 1) * ERROR_LINE_HEIGHT };
  }
  if (q.kind === 'update_ready') {
    const width = Math.ceil(Math.min(estimateTextWidth(label), 190) + 148);
    return { width: clamp(width, 320, 390), height: 136 };
  }
  if (q.kind === 'reviewing') {
    if (q.reviewCardOpen) return REVIEW_CARD;
    const width = Math.ceil((estimateTextWidth(correctionsLabel(q.reviewCount ?? 0)) + 8 + 14 + 18) * 1.12);
    return { width: clamp(width, 168, 300), height: 36 };
  }
  if (label !== '') {
    const width = Math.ceil((estimateTextWidth(label) + 8 + 18 + 18) * 1.2);
    return { width: clamp(width, 120, 340), height: 36 };
  }
  return { width: 140, height: 36 };
}

// The window around a card: the review card and the voice pill have fixed windows, every other
// card gets a margin and a floor.
export function windowSize(kind: string, card: Size): Size {
  if (kind === 'reviewing') return REVIEW_CARD;
  if (kind === 'recording' || kind === 'processing') return VOICE_WINDOW;
  return {
    width: Math.max(card.width + WINDOW_MARGIN, MIN_WINDOW.width),
    height: Math.max(card.height + WINDOW_MARGIN, MIN_WINDOW.height),
  };
}

// A size request is sent only when it differs from the last one sent (or when forced).
export function sizeRequest(last: Size | null, next: Size, force = false): Size | null {
  if (!force && last && last.width === next.width && last.height === next.height) return null;
  return next;
}

export const errorButtonCount = (state: PillState): number => (state.kind === 'error' && state.audioId ? 4 : 2);

// The card size the pill draws for a state of this window.
export function cardSizeFor(state: PillState, tall: boolean, reviewCardOpen = false): Size {
  // The review pill is sized for the larger of the two lists the session carries.
  const reviewCount = state.kind === 'reviewing' ? Math.max(state.candidates.length, state.detectedChanges.length) : undefined;
  return pillSize({
    kind: state.kind,
    tall,
    label: kindLabel(state),
    errorButtons: errorButtonCount(state),
    reviewCount,
    reviewCardOpen,
  });
}

// The voice pill's own drawn size (its window stays fixed while it grows).
export function voicePillSize(tall: boolean, badge: boolean): Size {
  if (tall) return VOICE_PILL_TALL;
  return badge ? VOICE_PILL_BADGE : VOICE_PILL;
}
