import { describe, expect, it } from 'vitest';
import { processingFailureText, summaryFailureText } from '../../../../src/views/meetings/failureText';

const body = '{"error":{"message":"Incorrect API key provided: [redacted]","code":"invalid_api_key"}}';
const refusal = `meeting AI authentication failed (401) for 'deepseek' — the API key is missing, invalid, or expired. ${body}`;
const refusedSentence = 'The summary could not be made: the provider refused the key (401). Check the key in Settings, then try again.';

describe('a summary that could not be made', () => {
  it.each<[string, string, string]>([
    ['a refused key', refusal, refusedSentence],
    ['a forbidden key', refusal.replace('(401)', '(403)'), refusedSentence.replace('(401)', '(403)')],
    ['a busy provider', `meeting AI rate-limited (429) by 'deepseek'. ${body}`, 'The summary could not be made: the provider is busy (429). Try again in a few minutes.'],
    ['another provider status', `meeting AI provider error (500) from 'deepseek': ${body}`, 'The summary could not be made: the provider answered with an error (500). Try again later.'],
    ['an engine line of our own', 'meeting intelligence returned no JSON object', 'The summary could not be made. Try again; if it keeps failing, check the meeting AI settings.'],
    ['a sentence of our own', 'Add a meeting AI key in Settings first.', 'Add a meeting AI key in Settings first.'],
  ])('%s', (_name, error, text) => {
    expect(summaryFailureText(error)).toBe(text);
    expect(summaryFailureText(error)).not.toContain('invalid_api_key');
  });
});

describe('a processing failure shown to the user', () => {
  it.each<[string, string, RegExp]>([
    ['a summary failed at the end, as the Summary tab says it', `summary failed: ${refusal}`, /^The summary could not be made: the provider refused the key \(401\)\. Check the key/],
    ['a full disk', 'failed to write conditioned ASR WAV: No space left on device', /^The disk is full, so processing stopped\. Free some space, then press Retry\.$/],
    ['a crashed tool', 'whisper.cpp crashed (exit code: 1, no output) — likely out of memory or a corrupt model; try a smaller model', /^The speech recognizer stopped unexpectedly/],
    [
      'both tracks without speech',
      'both meeting tracks failed transcription: mic: whisper.cpp returned no confident speech transcript; system: below speech threshold',
      /^No speech could be made out in this meeting's audio\./,
    ],
    ['one track timed out', 'both meeting tracks failed transcription: mic: below speech threshold; system: whisper.cpp timed out after 900s', /^Transcription took too long/],
    ['a model that does not load', "whisper.cpp could not load the model /m/ggml-x.bin (exit code: 3) — the file is damaged", /^The speech model is missing or damaged\./],
    ['no audio to transcribe again', 'no audio found to re-transcribe (expected mic.wav or meeting.merged.wav)', /^This meeting's audio files are missing or cannot be read/],
    ['a state that does not read', 'failed to read meeting state: Is a directory', /^This meeting's processing record could not be read\./],
    ['a sentence the engine wrote for people', 'Silero VAD is required for local meeting transcription but is unavailable. Check your connection, then start the meeting again.', /^Silero VAD is required .* start the meeting again\.$/],
    ['anything else', 'meeting WAV header has 3 channels', /^Processing stopped because of an error\. Press Retry to try again\.$/],
  ])('%s', (_name, error, sentence) => {
    const said = processingFailureText(error);
    expect(said).toMatch(sentence);
    expect(said).not.toContain('invalid_api_key');
    expect(said).not.toContain('whisper.cpp');
  });
});
