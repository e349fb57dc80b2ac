// The live meeting view's pure rules: the engine status as the view holds it, merging transcript
// chunks from events and polls, and the labels, colours and texts derived from the status.
import { formatClock } from '../meetingText';

export interface LiveStatus {
  sessionId: string | null;
  active: boolean;
  muted: boolean;
  captureRunning: boolean;
  micTrackActive: boolean;
  systemTrackActive: boolean;
  localSpeechActive: boolean;
  transcriptionRunning: boolean;
  startedAt: number | null;
  systemCaptureStatus: string;
  systemCaptureError: string | null;
  lastError: string | null;
  liveTranscriptStatus: string;
  liveTranscriptError: string | null;
  transcriptionStatus: string;
  transcriptionError: string | null;
  cleanupStatus: string;
  // The view's own: the program stopped answering its status poll. Every status from the program
  // clears it.
  connectionLost: boolean;
}

export const IDLE_LIVE_STATUS: LiveStatus = {
  sessionId: null,
  active: false,
  muted: false,
  captureRunning: false,
  micTrackActive: false,
  systemTrackActive: false,
  localSpeechActive: false,
  transcriptionRunning: false,
  startedAt: null,
  systemCaptureStatus: 'idle',
  systemCaptureError: null,
  lastError: null,
  liveTranscriptStatus: 'idle',
  liveTranscriptError: null,
  transcriptionStatus: 'idle',
  transcriptionError: null,
  cleanupStatus: 'idle',
  connectionLost: false,
};

type Fields = Record<string, unknown>;
const flag = (v: unknown) => v === true;
const textOr = (v: unknown, fallback: string) => (typeof v === 'string' && v !== '' ? v : fallback);
const optionalText = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);

// A status replaces the previous one whole: a missing field takes its default.
export function readLiveStatus(raw: unknown): LiveStatus {
  const s: Fields = raw !== null && typeof raw === 'object' ? (raw as Fields) : {};
  const started = s.started_at_ms;
  return {
    sessionId: optionalText(s.session_id),
    active: flag(s.active),
    muted: flag(s.muted),
    captureRunning: flag(s.capture_running),
    micTrackActive: flag(s.mic_track_active),
    systemTrackActive: flag(s.system_track_active),
    localSpeechActive: flag(s.local_speech_active),
    transcriptionRunning: flag(s.transcription_running),
    startedAt: typeof started === 'number' && Number.isFinite(started) && started > 0 ? started : null,
    systemCaptureStatus: textOr(s.system_capture_status, 'idle'),
    systemCaptureError: optionalText(s.system_capture_error),
    lastError: optionalText(s.last_error),
    liveTranscriptStatus: textOr(s.live_transcript_status, 'idle'),
    liveTranscriptError: optionalText(s.live_transcript_error),
    transcriptionStatus: textOr(s.transcription_status, 'idle'),
    transcriptionError: optionalText(s.transcription_error),
    cleanupStatus: textOr(s.transcript_cleanup_status, 'idle'),
    connectionLost: false,
  };
}

// --- transcript chunks ---------------------------------------------------------------------------

export interface LiveChunk {
  speaker_id: string;
  speaker_name: string;
  text: string;
  timestamp_ms: number;
  chunk_index: number;
  source: string;
}

const keys = new WeakMap<LiveChunk, string>();

export function liveChunkKey(chunk: LiveChunk): string {
  let key = keys.get(chunk);
  if (key === undefined) {
    key = [chunk.source, chunk.speaker_id, Math.round(chunk.timestamp_ms), chunk.text.trim()].join('|');
    keys.set(chunk, key);
  }
  return key;
}

const collator = new Intl.Collator();

function byTime(a: LiveChunk, b: LiveChunk): number {
  return a.timestamp_ms - b.timestamp_ms || a.chunk_index - b.chunk_index || collator.compare(a.speaker_id, b.speaker_id);
}

// Answers the same list when nothing is new, so the view does not draw again.
export function mergeLiveChunks(list: LiveChunk[], batch: LiveChunk[]): LiveChunk[] {
  if (batch.length === 0) return list;
  const seen = new Set<string>();
  for (const chunk of list) seen.add(liveChunkKey(chunk));
  const added: LiveChunk[] = [];
  for (const chunk of batch) {
    const key = liveChunkKey(chunk);
    if (seen.has(key)) continue;
    seen.add(key);
    added.push(chunk);
  }
  if (added.length === 0) return list;
  return [...list, ...added].sort(byTime);
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function toLiveChunk(raw: unknown): LiveChunk | null {
  if (raw === null || typeof raw !== 'object') return null;
  const c = raw as Fields;
  return {
    speaker_id: str(c.speaker_id),
    speaker_name: str(c.speaker_name),
    text: str(c.text),
    timestamp_ms: num(c.timestamp_ms),
    chunk_index: num(c.chunk_index),
    source: str(c.source),
  };
}

// The chunks of a live transcript payload, or null when the view must ignore it: no chunks, or
// words that are not of the view's own meeting. The view knows the meeting it opened, so a payload
// that names no session (an ended one) or another session is never its own.
export function payloadChunks(payload: unknown, meetingId: string): LiveChunk[] | null {
  if (payload === null || typeof payload !== 'object') return null;
  const p = payload as Fields;
  if (!Array.isArray(p.chunks) || p.chunks.length === 0) return null;
  if (typeof p.session_id !== 'string' || p.session_id === '' || p.session_id !== meetingId) return null;
  const chunks: LiveChunk[] = [];
  for (const raw of p.chunks) {
    const chunk = toLiveChunk(raw);
    if (chunk) chunks.push(chunk);
  }
  return chunks.length > 0 ? chunks : null;
}

// The transcript as the chat sends it: one "[m:ss Speaker] text" line per chunk.
export function liveTranscriptText(chunks: LiveChunk[]): string {
  return chunks.map((c) => `[${formatClock(c.timestamp_ms)} ${c.speaker_name}] ${c.text}`).join('\n');
}

// --- polling -------------------------------------------------------------------------------------

// While the view is open its status is asked this often: the events carry every change, the poll
// tells the view whether the program still answers at all.
export const STATUS_POLL_MS = 3_000;
// A poll still unanswered this many rounds after it was sent counts as lost (a program that
// hangs); the next round asks again.
export const UNANSWERED_POLLS_LOST = 2;

export const CONNECTION_LOST_TITLE = 'Lost the connection to Tolvane';
export const CONNECTION_LOST_TEXT =
  'Tolvane stopped answering, so this view cannot say whether the meeting still records. It shows the meeting again as soon as Tolvane answers.';

// Capture as the view may show it: never while the program does not answer.
export const capturing = (s: LiveStatus) => s.captureRunning && !s.connectionLost;

// --- labels --------------------------------------------------------------------------------------

export function sessionButtonLabel(s: LiveStatus): string {
  if (s.connectionLost) return 'Not connected';
  if (s.active) {
    if (s.lastError) return 'Error';
    if (s.muted) return 'Muted';
    return s.captureRunning ? 'Recording' : 'Ready';
  }
  return s.transcriptionRunning ? 'Transcribing' : 'Stopped';
}

export type SessionTone = 'green' | 'red' | 'blue';

// A muted capture may still report capture running; muted wins so the button says what matters.
export function sessionButtonTone(s: LiveStatus): SessionTone {
  if (s.connectionLost) return 'blue';
  if (s.muted) return 'red';
  return s.captureRunning ? 'green' : 'blue';
}

export function sessionButtonTooltip(s: LiveStatus): string {
  return s.muted ? 'Resume meeting session' : 'Mute meeting session';
}

const systemUnavailable = (s: LiveStatus) => s.systemCaptureStatus === 'unavailable' || s.systemCaptureError !== null;

// A start the engine refused: an error while no track records. Its cause, read from the reason,
// labels the view's status line and the chip, so the reason is read rather than hidden in a tooltip.
export interface StartRefusal {
  cause: string;
  reason: string;
}

const REFUSAL_CAUSES: readonly [RegExp, string][] = [
  [/whisper|binary not found/i, 'Transcription tool missing'],
  [/not installed|model/i, 'Speech model missing'],
  [/previous meeting|already (?:running|active|recording)/i, 'Another meeting is running'],
  [/pulseaudio|pipewire|sound server|connection refused|could not connect|lost the connection/i, 'Sound server unreachable'],
  // Before the microphone: a write error names its track ("failed to write mic sample: …").
  [/no space|disk (?:is )?full|quota exceeded/i, 'Disk is full'],
  [/director|permission denied|disk|read-only/i, 'Cannot save the recording'],
  [/microphone|input device|audio device|\bmic\b/i, 'No microphone'],
];

export function startRefusal(s: LiveStatus): StartRefusal | null {
  if (!s.lastError || s.micTrackActive || s.systemTrackActive) return null;
  const cause = REFUSAL_CAUSES.find(([pattern]) => pattern.test(s.lastError!))?.[1] ?? 'Meeting could not start';
  return { cause, reason: s.lastError };
}

export function captureChipLabel(s: LiveStatus): string {
  if (s.connectionLost) return 'Connection lost';
  const refusal = startRefusal(s);
  if (refusal) return refusal.cause;
  if (s.transcriptionRunning) return 'Transcribing';
  if (s.muted) return 'Engine muted';
  if (s.captureRunning) {
    if (s.micTrackActive && s.systemTrackActive) return 'Mic + system';
    if (s.micTrackActive && systemUnavailable(s)) return 'Mic only';
    if (s.micTrackActive) return 'Mic recording';
    if (s.systemTrackActive) return 'System audio';
    if (s.localSpeechActive) return 'Local speech';
    return 'Audio capture';
  }
  if (s.active) return systemUnavailable(s) ? 'System unavailable' : 'Engine ready';
  return 'Engine stopped';
}

export type ChipTone = 'amber' | 'green' | 'red';

export function captureChipTone(s: LiveStatus): ChipTone {
  if (s.connectionLost) return 'red';
  if (s.lastError && s.systemTrackActive && !s.micTrackActive) return 'amber';
  const trackOrClean = s.micTrackActive || s.systemTrackActive || !s.lastError;
  if ((s.active && !s.muted && trackOrClean) || s.transcriptionRunning) return 'green';
  return 'red';
}

export function captureChipTooltip(s: LiveStatus): string {
  const parts: string[] = [];
  if (s.lastError) parts.push(`Mic: ${s.lastError}`);
  if (s.systemCaptureError) parts.push(`System: ${s.systemCaptureError}`);
  const transcription = s.transcriptionError ?? s.transcriptionStatus;
  if (transcription) parts.push(transcription);
  return parts.join(' · ');
}

export function waitingText(s: LiveStatus): string {
  if (s.connectionLost) return 'No transcript can come while Tolvane does not answer.';
  if (startRefusal(s)) return 'Nothing is being recorded, so no transcript will come.';
  if (s.liveTranscriptError) return `Live transcript unavailable: ${s.liveTranscriptError}`;
  const status = s.liveTranscriptStatus;
  if (status === 'disabled') return 'Live transcript is disabled.';
  if (status.startsWith('skipped')) return 'Live transcript could not start. Check whisper.cpp settings.';
  if (status === 'running' || status === 'running_with_errors') return 'Listening; waiting for the first transcript chunk.';
  return 'Live chat starts after transcript chunks arrive.';
}

// The live transcript comes in windows of this much audio (the engine's default), each shown a few
// seconds after it closes; so the first lines come about this long after the recording starts.
export const LIVE_WINDOW_SECS = 30;
export const FIRST_LINES_MS = 35_000;

// Under the waiting text while the live transcript listens: when the first lines will come, counted
// down from the recording's start. None when no live transcript is on its way.
export function firstLinesText(s: LiveStatus, now: number): string | null {
  if (s.connectionLost || startRefusal(s) || s.liveTranscriptError) return null;
  if (s.liveTranscriptStatus !== 'running' && s.liveTranscriptStatus !== 'running_with_errors') return null;
  const every = `the transcript arrives ${LIVE_WINDOW_SECS} seconds at a time.`;
  if (s.startedAt === null) return `The first lines come about ${FIRST_LINES_MS / 1000} seconds after the recording starts: ${every}`;
  const left = Math.ceil((s.startedAt + FIRST_LINES_MS - now) / 1000);
  if (left > 1) return `The first lines come in about ${left} seconds: ${every}`;
  if (left === 1) return `The first lines come in about a second: ${every}`;
  return `The first lines come once something has been said: ${every}`;
}

export function durationText(startedAt: number | null, now: number): string {
  return startedAt === null ? '00:00' : formatClock(now - startedAt);
}

export const LIVE_CHAT_HINT = `Ask anything from this meeting — ${['What are the decisions?', 'What did I say?', 'What should I do next?']
  .map((q) => `"${q}"`)
  .join(', ')}`;
