// The processing tracker's pure rules: stage names onto the trail, what the banner says, when a
// poll counts as finished or done, and when polling stops.
import type { MeetingProcessingStatusPayload } from './meetingTypes';

export const PROCESSING_STAGES = [
  { key: 'queued', label: 'Queued' },
  { key: 'transcribing', label: 'Transcribing' },
  { key: 'cleaning', label: 'Cleaning' },
  { key: 'summarizing', label: 'Summarizing' },
  { key: 'summarized', label: 'Done' },
] as const;

export type StageKey = (typeof PROCESSING_STAGES)[number]['key'];

const TRAIL_KEYS = new Set<string>(PROCESSING_STAGES.map((s) => s.key));
const TO_SUMMARIZING = new Set(['diarizing', 'final_diarizing', 'completed', 'transcribed', 'summary_failed']);

export function normalizeStage(name: string | null | undefined): StageKey {
  const n = name ?? '';
  if (TRAIL_KEYS.has(n)) return n as StageKey;
  if (TO_SUMMARIZING.has(n)) return 'summarizing';
  if (n === 'done') return 'summarized';
  return 'transcribing';
}

// While running, "cancelling" may be shown; otherwise one of the trail's keys.
export function displayStage(s: MeetingProcessingStatusPayload): StageKey | 'cancelling' {
  const named = s.stage || s.phase;
  if (s.running) return s.cancelling ? 'cancelling' : normalizeStage(named);
  if (s.phase === 'summarized' || s.has_intelligence) return 'summarized';
  if (s.summary_failed || (s.stage === 'queued' && s.has_transcript)) return 'summarizing';
  return normalizeStage(named);
}

export function trailPosition(s: MeetingProcessingStatusPayload): number {
  const key = normalizeStage(displayStage(s));
  return PROCESSING_STAGES.findIndex((stage) => stage.key === key);
}

export function stageLabel(key: string): string {
  const normal = normalizeStage(key);
  return PROCESSING_STAGES.find((s) => s.key === normal)!.label;
}

// The transcribing step's label: the core's progress during a transcription in several parts.
export function transcribingLabel(s: MeetingProcessingStatusPayload): string {
  const p = s.progress;
  const current = p?.current ?? 0;
  const total = p?.total ?? 0;
  if (normalizeStage(displayStage(s)) !== 'transcribing' || p?.stage !== 'transcribing' || !(total > 1) || !(current >= 1)) {
    return 'Transcribing';
  }
  return p.label || `Transcribing ${current}/${total}`;
}

export function finishedWithProblem(s: MeetingProcessingStatusPayload): boolean {
  return !s.running && (s.phase === 'failed' || s.phase === 'cancelled' || s.summary_failed);
}

export function bannerShown(s: MeetingProcessingStatusPayload | null): boolean {
  return !!s && (s.running || s.can_retry || s.summary_failed || !!s.error);
}

export type BannerTone = 'failed' | 'cancelled' | 'working';

export function bannerTone(s: MeetingProcessingStatusPayload): BannerTone {
  if (!s.running && (s.phase === 'failed' || s.summary_failed)) return 'failed';
  if (!s.running && s.phase === 'cancelled') return 'cancelled';
  return 'working';
}

export function bannerTitle(s: MeetingProcessingStatusPayload): string {
  if (!s.running && s.summary_failed) return 'Summary failed — transcript is saved';
  if (!s.running && s.phase === 'cancelled') return 'Processing cancelled';
  if (!s.running && s.phase === 'failed') return 'Processing failed';
  if (s.running && s.cancelling) return 'Cancelling processing…';
  if (s.queued && displayStage(s) === 'queued') return 'Queued for processing…';
  return 'Processing your meeting…';
}

const BUSY_PHASES = new Set(['recording', 'transcribing', 'cleaning', 'summarizing', 'queued', 'diarizing', 'final_diarizing']);
const FINAL_PHASES = new Set(['summarized', 'failed', 'cancelled']);
export const IDLE_POLLS_KEPT = 10;

// One poll's effect on the idle count and whether another poll follows.
export function nextPoll(status: MeetingProcessingStatusPayload | null, idleCount: number): { idleCount: number; again: boolean } {
  const phase = status?.phase ?? '';
  const active = !!status?.running || BUSY_PHASES.has(phase);
  const final = FINAL_PHASES.has(phase);
  const idle = active ? 0 : final ? idleCount : idleCount + 1;
  return { idleCount: idle, again: active || (!final && idle <= IDLE_POLLS_KEPT) };
}

export function isDone(s: MeetingProcessingStatusPayload | null): boolean {
  return !!s && !s.running && (s.has_intelligence || s.phase === 'summarized');
}

// Statuses the page holds before the core has said anything: the moment a re-transcription is
// asked for, and when it could not be started.
export function optimisticStatus(meetingId: string, hasTranscript: boolean, hasSummary: boolean, now: number): MeetingProcessingStatusPayload {
  return {
    meeting_id: meetingId,
    phase: 'transcribing',
    stage: 'queued',
    running: true,
    queued: true,
    cancelling: false,
    can_cancel: true,
    can_retry: false,
    error: null,
    progress: null,
    has_transcript: hasTranscript,
    has_intelligence: hasSummary,
    summary_failed: false,
    updated_at_ms: now,
  };
}

export function failedStatus(meetingId: string, error: string, hasTranscript: boolean, hasSummary: boolean, now: number): MeetingProcessingStatusPayload {
  return {
    meeting_id: meetingId,
    phase: 'failed',
    stage: 'failed',
    running: false,
    queued: false,
    cancelling: false,
    can_cancel: false,
    can_retry: true,
    error,
    progress: null,
    has_transcript: hasTranscript,
    has_intelligence: hasSummary,
    summary_failed: false,
    updated_at_ms: now,
  };
}

// The core's answer made whole: missing flags read as off, so the rules above never see holes.
export function readStatus(answer: unknown, meetingId: string): MeetingProcessingStatusPayload | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const flag = (v: unknown) => v === true;
  const progress = a.progress && typeof a.progress === 'object' ? (a.progress as MeetingProcessingStatusPayload['progress']) : null;
  return {
    meeting_id: text(a.meeting_id) || meetingId,
    phase: text(a.phase),
    stage: text(a.stage),
    running: flag(a.running),
    queued: flag(a.queued),
    cancelling: flag(a.cancelling),
    can_cancel: flag(a.can_cancel),
    can_retry: flag(a.can_retry),
    error: typeof a.error === 'string' && a.error !== '' ? a.error : null,
    progress,
    has_transcript: flag(a.has_transcript),
    has_intelligence: flag(a.has_intelligence),
    summary_failed: flag(a.summary_failed),
    updated_at_ms: typeof a.updated_at_ms === 'number' ? a.updated_at_ms : 0,
  };
}
