// The status-bar pill's state record and the kind sets its rules read. The learning, question and
// assistant kinds are named in the sets already, so every rule that tests a set stays right when
// their cards arrive.

import type { DetectedChange, ReviewCandidate } from './review';

export type PillState =
  | { kind: 'idle' }
  | { kind: 'recording' }
  | { kind: 'processing'; phase: string }
  | { kind: 'done' }
  | { kind: 'pasted' }
  | { kind: 'manual_paste'; message: string }
  | ErrorState
  | { kind: 'polish_mode'; enabled: boolean; message: string }
  | { kind: 'recovered'; text: string; copied: boolean }
  | { kind: 'placement'; message: string }
  | UpdateReadyState
  | LearningState
  | ReviewingState
  | AssistantState;

// Learning notices and questions. A learned notice after a review names a count, not a term,
// so it offers no Undo: there is nothing of that spelling to delete.
export type LearningState =
  | { kind: 'learned'; term: string; message: string; undo: boolean }
  | { kind: 'email_saved'; email: string; message: string }
  | { kind: 'queued'; term: string; remaining: number }
  | { kind: 'wrong_fixed'; term: string; wrongReplacement: string }
  | { kind: 'retraining' }
  | { kind: 'retrain_done'; durationS: number }
  | { kind: 'confirming'; term: string; original: string; context: string | null; recordingId: string | null }
  | { kind: 'negative_confirm'; term: string; wrongReplacement: string };

export interface ReviewingState {
  kind: 'reviewing';
  candidates: ReviewCandidate[];
  detectedChanges: DetectedChange[];
  selected: number[];
  recordingId: string | null;
  reviewSessionId: string;
}

export interface ProjectCandidate {
  id: string;
  name: string;
  matchedAlias: string;
}

export type AssistantState =
  | { kind: 'problem_ambiguous'; candidates: ProjectCandidate[] }
  | { kind: 'kelo_stage' }
  | { kind: 'kelo_route' }
  | { kind: 'kelo_streaming' }
  | { kind: 'kelo_min' }
  | { kind: 'kelo_ready' }
  | { kind: 'kelo_answer' }
  | { kind: 'kelo_pending'; message: string }
  | { kind: 'kelo_error'; message: string };

export interface ErrorState {
  kind: 'error';
  message: string;
  runId?: string;
  audioId?: string;
  rawError?: string;
  errorCode?: string;
  diagnostic?: string;
}

export interface UpdateReadyState {
  kind: 'update_ready';
  version: string;
  message: string;
}

export type PillKind = PillState['kind'];

// Kinds that an idle app state leaves on screen.
const STICKY = new Set([
  'error',
  'confirming',
  'negative_confirm',
  'reviewing',
  'done',
  'pasted',
  'manual_paste',
  'polish_mode',
  'problem_ambiguous',
  'update_ready',
  'recovered',
]);

// Kinds that the end of a paste notice leaves on screen.
const QUESTION = new Set(['confirming', 'negative_confirm', 'reviewing']);

// Kinds whose window takes the mouse; every other kind lets clicks through to what lies below.
// The running assistant card and its minimised toast take it too, or their Hide button and
// re-expand click could never be used.
const INTERACTIVE = new Set([
  'confirming',
  'negative_confirm',
  'reviewing',
  'error',
  'learned',
  'update_ready',
  'recovered',
  'placement',
  'problem_ambiguous',
  'kelo_stage',
  'kelo_route',
  'kelo_streaming',
  'kelo_min',
  'kelo_ready',
  'kelo_answer',
]);

export const isSticky = (kind: string): boolean => STICKY.has(kind) || kind.startsWith('kelo');
export const isQuestion = (kind: string): boolean => QUESTION.has(kind);
export const isInteractive = (kind: string): boolean => INTERACTIVE.has(kind);
export const isVoiceKind = (kind: string): boolean => kind === 'recording' || kind === 'processing';

// The processing phase as the visualiser's tooltip and accessible name; first matching rule wins.
export function phaseLabel(phase: string): string {
  const p = phase.toLowerCase();
  const has = (...parts: string[]) => parts.some((part) => p.includes(part));
  if (p.startsWith('using context:')) return phase;
  if (p === 'no project context') return 'No Project Context';
  if (has('problem_transcribing')) return 'Transcribing problem';
  if (has('problem_solving')) return 'Solving problem';
  if (has('server_audio_fallback')) return 'Using local runtime';
  if (has('server_transcrib', 'server-audio')) return 'Server transcribing';
  if (has('server_polish', 'server-polish', 'server_polishing')) return 'Server polish';
  if (has('message_polish', 'message-polish')) return 'Polishing message';
  if (has('polish', 'llm', 'enhanc')) return 'Enhancing';
  if (has('paste')) return 'Pasting';
  return 'Transcribing';
}

// Polishing steps draw a brighter, faster visualiser than transcription.
export const isPolishingPhase = (text: string): boolean => /polish|llm|enhanc/.test(text.toLowerCase());

// What "Copy error details" puts on the clipboard: the known lines, empty ones left out.
export function errorDetails(error: ErrorState): string {
  const lines = [
    error.message,
    error.errorCode ? `code=${error.errorCode}` : '',
    error.runId ? `run_id=${error.runId}` : '',
    error.audioId ? `audio_id=${error.audioId}` : '',
    error.diagnostic || error.rawError || '',
  ];
  return lines.filter((line) => line !== '').join('\n');
}

export const RECOVERY_PREVIEW_TEXT =
  'This is a recovered dictation preview from Tolvane.\n\nThe card should stay in the status bar, follow light and dark theme colors, and keep the main app clean.';

export const updateMessages = {
  restored: (version: string) => `Update ${version} is ready. Restart Tolvane to use it.`,
  downloaded: (version: string) => `Update ${version} downloaded. Restart Tolvane to use it.`,
  applying: (version: string) => `Applying update ${version}…`,
  sendFailed: (failure: string) => `Restart failed. Try again, or open Settings > About. ${failure}`.trimEnd(),
  applyFailed: (failure: string) => `Restart failed. Try again from Settings. ${failure}`.trimEnd(),
};

// Labels of the learning notices.
export const learnedLabel = (term: string) => `${term} learned`;
export const emailSavedLabel = (email: string) => `${email} saved`;
export const queuedLabel = (term: string, remaining: number) =>
  `"${term}" — ${remaining === 1 ? '1 more edit to learn' : `${remaining} more edits to learn`}`;
export const wrongFixedLabel = (term: string, wrongReplacement: string) =>
  `Got it — won’t type "${wrongReplacement}" for "${term}"`;
export const RETRAINING_LABEL = 'Improving model...';
export const retrainDoneLabel = (durationS: number) =>
  durationS > 0 ? `Model updated (${durationS.toFixed(1)}s)` : 'Model updated';
