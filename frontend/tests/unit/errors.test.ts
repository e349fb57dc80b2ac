import { afterEach, describe, expect, it, vi } from 'vitest';
import { describeError, errorText, noticeContent, showsAction } from '../../src/shell/errors';

afterEach(() => vi.unstubAllGlobals());

const MIC = 'Tolvane can’t hear your microphone — grant Microphone access to record.';
const AX = 'Tolvane can’t type into apps yet — grant Accessibility access.';
const IM = 'Tolvane can’t see the hotkey — grant Input Monitoring access.';
const RATE = 'DeepInfra rate limit hit — wait a moment and try again.';
const SLOW = 'That took too long — check your connection and try again.';
const NET = 'Couldn’t reach the server — check your internet and try again.';
const CORRUPT = 'The download was corrupted — re-download to fix it.';
const NO_SOUND_SERVER = 'Tolvane can’t reach a sound server — start PulseAudio or PipeWire, then try again.';
const NO_MIC = 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.';
const NO_AX = 'The accessibility bus doesn’t answer — Tolvane types without reading the field first.';
const NO_KEY = 'Tolvane can’t watch the record key — it needs an X display where no other program holds that key.';

describe('describeError', () => {
  it.each([
    { name: 'microphone denied', error: 'Microphone permission denied', message: MIC, action: ['Open Microphone settings', 'mic'] },
    { name: 'no input device', error: new Error('No input device found'), message: MIC, action: ['Open Microphone settings', 'mic'] },
    { name: 'audio permission', error: 'need audio capture permission', message: MIC, action: ['Open Microphone settings', 'mic'] },
    { name: 'not trusted', error: 'process is not trusted', message: AX, action: ['Open Accessibility settings', 'accessibility'] },
    { name: 'paste permission', error: 'paste requires permission', message: AX, action: ['Open Accessibility settings', 'accessibility'] },
    { name: 'event tap', error: 'could not create event tap', message: IM, action: ['Open Input Monitoring settings', 'input-monitoring'] },
    { name: 'hotkey permission', error: 'HOTKEY needs PERMISSION', message: IM, action: ['Open Input Monitoring settings', 'input-monitoring'] },
    { name: 'deepinfra 429', error: 'DeepInfra answered 429', message: RATE, action: ['Try again', 'retry'] },
    { name: 'x-ratelimit header', error: 'x-ratelimit-remaining: 0', message: RATE, action: ['Try again', 'retry'] },
    { name: 'timed out before network', error: 'Connection timed out', message: SLOW, action: ['Try again', 'retry'] },
    { name: 'deadline', error: 'deadline exceeded', message: SLOW, action: ['Try again', 'retry'] },
    { name: 'disconnected', error: 'peer disconnected', message: NET, action: ['Try again', 'retry'] },
    { name: 'preset contains reset', error: 'unknown preset', message: NET, action: ['Try again', 'retry'] },
    { name: 'http 5xx', error: 'backend said HTTP 500', message: NET, action: ['Try again', 'retry'] },
    { name: 'failed to fetch', error: new TypeError('Failed to fetch'), message: NET, action: ['Try again', 'retry'] },
    { name: 'checksum', error: 'SHA256 hash mismatch', message: CORRUPT, action: ['Re-download', 'retry'] },
    { name: 'unknown text is kept trimmed', error: '  model is busy  ', message: 'model is busy', action: null },
    { name: 'empty text gives the fallback', error: '', message: 'Something went wrong. Please try again.', action: null },
    { name: 'non-error value gives the fallback', error: 42, message: 'Something went wrong. Please try again.', action: null },
    { name: 'error without message', error: new Error(''), message: 'Something went wrong. Please try again.', action: null },
  ])('$name', ({ error, message, action }) => {
    const described = describeError(error, undefined, 'windows');
    expect(described.message).toBe(message);
    expect(described.action ? [described.action.label, described.action.kind] : null).toEqual(action);
  });

  // Linux has no permission prompts and no settings page that grants one: the rules say what is
  // missing on the desktop, offer no button that would do nothing, and a sound server that refuses
  // the connection is not the network. A page without a snapshot is on this build's platform.
  it.each([
    { name: 'sound server refused', error: 'could not connect to the default PulseAudio server: Connection refused', message: NO_SOUND_SERVER },
    { name: 'sound server silent', error: 'the PulseAudio server at unix:/run/user/1000/pulse/native did not answer within 2000 ms', message: NO_SOUND_SERVER },
    { name: 'PipeWire server', error: 'PipeWire server gone', message: NO_SOUND_SERVER },
    { name: 'no input device', error: new Error('no input device found'), message: NO_MIC },
    { name: 'microphone permission', error: 'Microphone permission denied', message: NO_MIC },
    { name: 'accessibility bus', error: 'the accessibility bus (AT-SPI) did not answer', message: NO_AX },
    { name: 'record key', error: 'hotkey permission missing', message: NO_KEY },
    { name: 'plain network still the network', error: 'connection refused', message: NET },
  ])('on Linux: $name', ({ error, message }) => {
    for (const platform of ['linux', undefined, null]) {
      const described = describeError(error, undefined, platform);
      expect(described, String(platform)).toEqual(message === NET ? { message, action: { label: 'Try again', kind: 'retry' } } : { message });
    }
  });

  // The desktop's sound settings help where the sound is missing, and only there; a page that found
  // none offers nothing.
  it.each([
    { name: 'no sound server', error: 'could not connect to the default PulseAudio server: Connection refused', message: NO_SOUND_SERVER, offered: true },
    { name: 'no input device', error: 'no input device found', message: NO_MIC, offered: true },
    { name: 'accessibility bus', error: 'the accessibility bus (AT-SPI) did not answer', message: NO_AX, offered: false },
    { name: 'record key', error: 'hotkey permission missing', message: NO_KEY, offered: false },
  ])('on Linux with sound settings: $name', ({ error, message, offered }) => {
    const sound = { label: 'Open Sound settings', kind: 'mic' };
    for (const [settings, shown] of [['gnome-control-center', offered], [null, false], ['', false], [undefined, false]] as const) {
      expect(describeError(error, undefined, 'linux', settings), String(settings)).toEqual(shown ? { message, action: sound } : { message });
    }
  });

  it('keeps the grant wording where the system grants access, sound settings or not', () => {
    expect(describeError('no input device', undefined, 'windows', 'pavucontrol')).toEqual({
      message: MIC,
      action: { label: 'Open Microphone settings', kind: 'mic' },
    });
  });

  it('describes its own Linux sentences the same way again', () => {
    for (const message of [NO_SOUND_SERVER, NO_MIC, NO_AX, NO_KEY]) expect(describeError(message, undefined, 'linux')).toEqual({ message });
  });

  it('uses the caller’s fallback for an empty text', () => {
    expect(errorText('', 'Model download failed.')).toBe('Model download failed.');
    expect(errorText('   ', 'Model download failed.')).toBe('Model download failed.');
  });

  it('gives the offline message for every error while the browser is offline', () => {
    vi.stubGlobal('navigator', { onLine: false });
    for (const error of ['Microphone permission denied', 'anything', '', null]) {
      expect(describeError(error)).toEqual({
        message: 'You’re offline — connect to the internet and try again.',
        action: { label: 'Try again', kind: 'retry' },
      });
    }
  });

  it('hands out copies, so a caller cannot change the rules', () => {
    const first = describeError('socket closed');
    first.action!.label = 'changed';
    expect(describeError('socket closed').action!.label).toBe('Try again');
  });
});

describe('error notice content', () => {
  it.each([
    { name: 'absent', error: null, shown: null },
    { name: 'empty text', error: '', shown: null },
    { name: 'described record kept', error: { message: 'Ready-made' }, shown: { message: 'Ready-made' } },
    { name: 'error object described', error: new Error('socket hang up'), shown: describeError('socket hang up') },
  ])('$name', ({ error, shown }) => {
    expect(noticeContent(error)).toEqual(shown);
  });

  it('passes the sound settings on to the description', () => {
    expect(noticeContent('no input device', 'linux', 'pavucontrol')?.action).toEqual({ label: 'Open Sound settings', kind: 'mic' });
    expect(noticeContent('no input device', 'linux')?.action).toBeUndefined();
  });

  it.each([
    { name: 'retry without handler', kind: 'retry' as const, canRetry: false, shown: false },
    { name: 'retry with handler', kind: 'retry' as const, canRetry: true, shown: true },
    { name: 'permission without handler', kind: 'mic' as const, canRetry: false, shown: true },
  ])('action button: $name', ({ kind, canRetry, shown }) => {
    expect(showsAction({ message: 'm', action: { label: 'l', kind } }, canRetry)).toBe(shown);
  });
});
