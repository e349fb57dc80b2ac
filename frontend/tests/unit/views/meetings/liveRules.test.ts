import { describe, expect, it } from 'vitest';
import {
  IDLE_LIVE_STATUS,
  captureChipLabel,
  startRefusal,
  captureChipTone,
  captureChipTooltip,
  durationText,
  firstLinesText,
  capturing,
  liveTranscriptText,
  mergeLiveChunks,
  payloadChunks,
  readLiveStatus,
  sessionButtonLabel,
  sessionButtonTone,
  waitingText,
  type LiveChunk,
  type LiveStatus,
} from '../../../../src/views/meetings/liveRules';

const chunk = (index: number, seconds: number, text: string, speaker = 'mic', source = 'mic'): LiveChunk => ({
  speaker_id: speaker,
  speaker_name: speaker === 'mic' ? 'You' : 'Priya',
  text,
  timestamp_ms: seconds * 1000,
  chunk_index: index,
  source,
});

const status = (fields: Partial<LiveStatus> = {}): LiveStatus => ({ ...IDLE_LIVE_STATUS, ...fields });
const recording = (fields: Partial<LiveStatus> = {}) =>
  status({ active: true, captureRunning: true, micTrackActive: true, systemTrackActive: true, ...fields });

describe('mergeLiveChunks', () => {
  const a = chunk(0, 1, 'Hello there');
  const b = chunk(1, 5, 'Second line');

  it('leaves the list itself when a batch brings nothing new', () => {
    const list = [a, b];
    expect(mergeLiveChunks(list, [])).toBe(list);
    // The same chunk from the event and from the poll: new objects, same key.
    expect(mergeLiveChunks(list, [{ ...a }, { ...b, text: '  Second line ' }])).toBe(list);
  });

  it.each<[string, LiveChunk[], LiveChunk[], string[]]>([
    ['appends new chunks in time order', [b], [a], ['Hello there', 'Second line']],
    ['keeps one of two equal chunks in one batch', [], [a, { ...a }], ['Hello there']],
    ['adds a re-sent chunk with a changed text by its time', [a, b], [chunk(0, 1, 'Hello there, all')], ['Hello there', 'Hello there, all', 'Second line']],
    ['rounds the time into the key', [a], [{ ...a, timestamp_ms: 1000.4 }], ['Hello there']],
    ['tells sources apart', [a], [{ ...a, source: 'system' }], ['Hello there', 'Hello there']],
    ['orders equal times by chunk index', [chunk(3, 9, 'later index')], [chunk(2, 9, 'earlier index')], ['earlier index', 'later index']],
    ['orders equal time and index by speaker', [chunk(4, 9, 'from priya', 'sys')], [chunk(4, 9, 'from me', 'mic')], ['from me', 'from priya']],
  ])('%s', (_name, list, batch, texts) => {
    expect(mergeLiveChunks(list, batch).map((c) => c.text)).toEqual(texts);
  });
});

// The view knows the meeting it opened: only that meeting's words are its own, so an earlier
// meeting's (still held by the engine, or named by none) never show or go to the chat.
describe('the session filter', () => {
  const payload = (session: unknown, chunks: unknown = [chunk(0, 1, 'hi')]) => ({ session_id: session, chunks });
  it.each<[string, unknown, boolean]>([
    ['the view’s meeting', payload('local-1'), true],
    ['the meeting before, still stopping', payload('local-0'), false],
    ['no session in the payload', payload(null), false],
    ['no session field at all', { chunks: [chunk(0, 1, 'hi')] }, false],
    ['an empty session in the payload', payload(''), false],
    ['a session id that only looks alike', payload(' local-1'), false],
    ['no chunks', payload('local-1', []), false],
    ['chunks that are not a list', payload('local-1', 'nope'), false],
    ['no payload', null, false],
  ])('%s', (_name, p, accepted) => {
    expect(payloadChunks(p, 'local-1') !== null).toBe(accepted);
  });

  it('reads missing chunk fields as empty', () => {
    expect(payloadChunks({ session_id: 'local-1', chunks: [{ text: 'x' }] }, 'local-1')).toEqual([
      { speaker_id: '', speaker_name: '', text: 'x', timestamp_ms: 0, chunk_index: 0, source: '' },
    ]);
  });
});

describe('reading a status', () => {
  it('takes defaults for missing and empty fields', () => {
    expect(readLiveStatus({ active: true, session_id: '', system_capture_status: '', last_error: '  ' })).toEqual({ ...IDLE_LIVE_STATUS, active: true });
    expect(readLiveStatus('not a status')).toEqual(IDLE_LIVE_STATUS);
  });
  it('keeps the fields the view reads', () => {
    const s = readLiveStatus({ session_id: 'local-1', started_at_ms: 1_700_000_000_000, muted: true, transcript_cleanup_status: 'running', transcription_error: 'boom' });
    expect(s).toMatchObject({ sessionId: 'local-1', startedAt: 1_700_000_000_000, muted: true, cleanupStatus: 'running', transcriptionError: 'boom' });
  });
});

describe('the session button label', () => {
  it.each<[string, LiveStatus, string, string]>([
    ['an error wins while active', recording({ lastError: 'mic gone', muted: true }), 'Error', 'red'],
    ['muted', recording({ muted: true }), 'Muted', 'red'],
    ['recording', recording(), 'Recording', 'green'],
    ['active, nothing captured', status({ active: true }), 'Ready', 'blue'],
    ['stopped and transcribing', status({ transcriptionRunning: true }), 'Transcribing', 'blue'],
    ['stopped', status(), 'Stopped', 'blue'],
  ])('%s', (_name, s, label, tone) => {
    expect(sessionButtonLabel(s)).toBe(label);
    expect(sessionButtonTone(s)).toBe(tone);
  });
});

describe('the capture chip', () => {
  it.each<[string, LiveStatus, string, string]>([
    ['an error with no track', status({ active: true, lastError: 'no mic' }), 'No microphone', 'red'],
    ['an error while only the system track runs', recording({ micTrackActive: false, lastError: 'no mic' }), 'System audio', 'amber'],
    ['an error while the mic runs', recording({ lastError: 'odd' }), 'Mic + system', 'green'],
    ['transcribing after the end', status({ transcriptionRunning: true }), 'Transcribing', 'green'],
    ['muted', recording({ muted: true }), 'Engine muted', 'red'],
    ['both tracks', recording(), 'Mic + system', 'green'],
    ['mic, system unavailable', recording({ systemTrackActive: false, systemCaptureStatus: 'unavailable' }), 'Mic only', 'green'],
    ['mic, system failed', recording({ systemTrackActive: false, systemCaptureError: 'denied' }), 'Mic only', 'green'],
    ['mic alone', recording({ systemTrackActive: false }), 'Mic recording', 'green'],
    ['local speech', recording({ micTrackActive: false, systemTrackActive: false, localSpeechActive: true }), 'Local speech', 'green'],
    ['capture without tracks', recording({ micTrackActive: false, systemTrackActive: false }), 'Audio capture', 'green'],
    ['active, system unavailable', status({ active: true, systemCaptureStatus: 'unavailable' }), 'System unavailable', 'green'],
    ['active and ready', status({ active: true }), 'Engine ready', 'green'],
    ['stopped', status(), 'Engine stopped', 'red'],
  ])('%s', (_name, s, label, tone) => {
    expect(captureChipLabel(s)).toBe(label);
    expect(captureChipTone(s)).toBe(tone);
  });

  it.each<[string, LiveStatus, string]>([
    ['only the transcription status', status(), 'idle'],
    ['every part', status({ lastError: 'no mic', systemCaptureError: 'denied', transcriptionError: 'whisper died' }), 'Mic: no mic · System: denied · whisper died'],
    ['the status when there is no transcription error', status({ lastError: 'no mic', transcriptionStatus: 'running' }), 'Mic: no mic · running'],
  ])('tooltip: %s', (_name, s, text) => {
    expect(captureChipTooltip(s)).toBe(text);
  });
});

describe('the waiting text', () => {
  it.each<[Partial<LiveStatus>, string]>([
    [{ liveTranscriptError: 'crashed', liveTranscriptStatus: 'running' }, 'Live transcript unavailable: crashed'],
    [{ liveTranscriptStatus: 'disabled' }, 'Live transcript is disabled.'],
    [{ liveTranscriptStatus: 'skipped_no_model' }, 'Live transcript could not start. Check whisper.cpp settings.'],
    [{ liveTranscriptStatus: 'running' }, 'Listening; waiting for the first transcript chunk.'],
    [{ liveTranscriptStatus: 'running_with_errors' }, 'Listening; waiting for the first transcript chunk.'],
    [{ liveTranscriptStatus: 'idle' }, 'Live chat starts after transcript chunks arrive.'],
  ])('%j', (fields, text) => {
    expect(waitingText(status(fields))).toBe(text);
  });
});

describe('when the first lines come', () => {
  const start = 1_700_000_000_000;
  const every = 'the transcript arrives 30 seconds at a time.';
  it.each<[string, Partial<LiveStatus>, number, string | null]>([
    ['at the start', { liveTranscriptStatus: 'running', startedAt: start }, start, `The first lines come in about 35 seconds: ${every}`],
    ['twenty seconds in', { liveTranscriptStatus: 'running', startedAt: start }, start + 20_000, `The first lines come in about 15 seconds: ${every}`],
    ['part of a second left', { liveTranscriptStatus: 'running_with_errors', startedAt: start }, start + 34_400, `The first lines come in about a second: ${every}`],
    ['past the first part', { liveTranscriptStatus: 'running', startedAt: start }, start + 65_000, `The first lines come once something has been said: ${every}`],
    ['no start time yet', { liveTranscriptStatus: 'running' }, start, `The first lines come about 35 seconds after the recording starts: ${every}`],
    ['no live transcript', { liveTranscriptStatus: 'disabled', startedAt: start }, start, null],
    ['a failed live transcript', { liveTranscriptStatus: 'running', liveTranscriptError: 'crashed', startedAt: start }, start, null],
    ['a refused start', { active: true, liveTranscriptStatus: 'running', lastError: 'no input device found', startedAt: start }, start, null],
  ])('%s', (_name, fields, now, text) => {
    expect(firstLinesText(status(fields), now)).toBe(text);
  });
});

describe('the chat transcript text', () => {
  it('writes one stamped line per chunk', () => {
    expect(liveTranscriptText([chunk(0, 4, 'Hi'), chunk(1, 3_725, 'Late', 'sys')])).toBe('[0:04 You] Hi\n[1:02:05 Priya] Late');
    expect(liveTranscriptText([])).toBe('');
  });
});

// The program stopped answering: whatever the last status said, nothing claims it records.
describe('a lost connection', () => {
  it.each<[string, LiveStatus]>([
    ['while recording', recording({ connectionLost: true })],
    ['while muted', recording({ muted: true, connectionLost: true })],
    ['after a refused start', status({ active: true, lastError: 'no microphone', connectionLost: true })],
  ])('%s', (_name, s) => {
    expect(sessionButtonLabel(s)).toBe('Not connected');
    expect(sessionButtonTone(s)).toBe('blue');
    expect(captureChipLabel(s)).toBe('Connection lost');
    expect(captureChipTone(s)).toBe('red');
    expect(capturing(s)).toBe(false);
    expect(waitingText(s)).toBe('No transcript can come while Tolvane does not answer.');
    expect(firstLinesText(s, 0)).toBeNull();
  });

  it('is never read from the program: a status it sends clears it', () => {
    expect(readLiveStatus({ active: true, connection_lost: true, connectionLost: true }).connectionLost).toBe(false);
    expect(capturing(recording())).toBe(true);
  });
});

describe('the duration chip', () => {
  it.each<[number | null, number, string]>([
    [null, 5_000, '00:00'],
    [1_000, 66_000, '1:05'],
    [10_000, 5_000, '0:00'],
  ])('started %s, now %s', (startedAt, now, text) => {
    expect(durationText(startedAt, now)).toBe(text);
  });
});

describe('a refused start', () => {
  it.each<[string, string, string]>([
    ['the model', 'The local transcription model is not installed.', 'Speech model missing'],
    ['a model the build cannot fetch', 'http client: this build has no model download address', 'Speech model missing'],
    ['the transcription tool', 'whisper.cpp binary not found; set TOLVANE_WHISPER_CPP_BIN or WHISPER_CPP_BIN', 'Transcription tool missing'],
    ['no sound server', 'no microphone is available: could not connect to PulseAudio: Connection refused', 'Sound server unreachable'],
    ['no microphone', 'no input device found', 'No microphone'],
    ['another meeting', 'stop the previous meeting first', 'Another meeting is running'],
    ['the folder', 'failed to create meeting artifact directory: Permission denied', 'Cannot save the recording'],
    ['a full disk under a track', 'failed to write mic sample: No space left on device', 'Disk is full'],
    ['a full disk at the start', 'microphone: failed to initialize mic WAV writer: No space left on device', 'Disk is full'],
    ['a read-only disk under a track', 'microphone: failed to create mic WAV: Read-only file system', 'Cannot save the recording'],
    ['anything else', 'failed to spawn capture thread: boom', 'Meeting could not start'],
  ])('%s: the cause labels the reason', (_name, reason, cause) => {
    const s = status({ active: true, lastError: reason });
    expect(startRefusal(s)).toEqual({ cause, reason });
    expect(captureChipLabel(s)).toBe(cause);
    expect(waitingText(s)).toBe('Nothing is being recorded, so no transcript will come.');
  });

  it('is no refusal while a track records', () => {
    expect(startRefusal(recording({ lastError: 'odd' }))).toBeNull();
    expect(startRefusal(recording({ micTrackActive: false, lastError: 'no mic' }))).toBeNull();
    expect(startRefusal(status({ active: true }))).toBeNull();
  });
});
