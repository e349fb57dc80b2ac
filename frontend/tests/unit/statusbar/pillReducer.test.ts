import { describe, expect, it } from 'vitest';
import type { NotificationKind } from '../../../src/statusbar/notificationPrefs';
import { initialPillModel, isStaleRun, step, type PillModel } from '../../../src/statusbar/pillReducer';
import { errorDetails, phaseLabel, type PillState } from '../../../src/statusbar/pillState';
import { appState, ev, play, type Timed } from './pillHarness';

const update = ev('auto-update-ready', { version: '2.4.5', message: '' });
const updateCard: PillState = {
  kind: 'update_ready',
  version: '2.4.5',
  message: 'Update 2.4.5 downloaded. Restart Tolvane to use it.',
};

interface Row {
  name: string;
  steps: Timed[];
  until?: number;
  off?: NotificationKind[];
  state: PillState;
  effects?: string[];
}

const rows: Row[] = [
  {
    name: 'two recording events at once chime once',
    steps: [
      [0, appState('recording', 'rec-1')],
      [0, appState('recording', 'rec-1')],
    ],
    state: { kind: 'recording' },
    effects: ['0 sound chimeUp'],
  },
  {
    name: 'a dictation runs to pasted, idle after 100 ms and the window is dismissed 500 ms later',
    steps: [
      [0, appState('recording', 'rec-1')],
      [900, appState('processing', 'rec-1')],
      [1000, ev('voice-status', { phase: 'polishing', transcript: ' hello ', run_id: 'rec-1' })],
      [2000, ev('voice-output', { run_id: 'rec-1', status: 'pasted', message: '' })],
    ],
    until: 10_000,
    state: { kind: 'idle' },
    effects: ['0 sound chimeUp', '2000 sound whoosh', '2600 dismiss'],
  },
  {
    name: 'a manual paste notice stays 5,200 ms',
    steps: [
      [0, appState('processing', 'rec-1')],
      [100, ev('voice-output', { run_id: 'rec-1', status: 'manual_paste', message: 'Press Ctrl+V to paste' })],
    ],
    until: 5_300,
    state: { kind: 'idle' },
    effects: ['100 sound whoosh'],
  },
  {
    name: 'a manual paste notice is still shown just before 5,200 ms',
    steps: [
      [0, appState('processing', 'rec-1')],
      [100, ev('voice-output', { run_id: 'rec-1', status: 'manual_paste', message: 'Press Ctrl+V' })],
    ],
    until: 5_299,
    state: { kind: 'manual_paste', message: 'Press Ctrl+V' },
  },
  {
    name: 'any other output status shows pasted for 5,200 ms',
    steps: [
      [0, appState('processing', 'rec-1')],
      [0, ev('voice-output', { run_id: 'rec-1', status: 'typed' })],
    ],
    until: 5_199,
    state: { kind: 'pasted' },
  },
  {
    name: 'done turns idle after 1,500 ms',
    steps: [
      [0, appState('processing', 'rec-1')],
      [10, ev('voice-done', { run_id: 'rec-1' })],
    ],
    until: 2_010,
    state: { kind: 'idle' },
    effects: ['2010 dismiss'],
  },
  {
    name: 'voice-done of another run is ignored',
    steps: [
      [0, appState('processing', 'rec-A')],
      [10, ev('voice-done', { run_id: 'rec-B' })],
    ],
    state: { kind: 'processing', phase: 'stt' },
  },
  {
    name: 'voice-done without a run id is ignored while a run is tracked',
    steps: [
      [0, appState('processing', 'rec-A')],
      [10, ev('voice-done', {})],
    ],
    state: { kind: 'processing', phase: 'stt' },
  },
  {
    name: 'voice-done without a run id is taken when no run is tracked',
    steps: [
      [0, appState('processing')],
      [10, ev('voice-done', { run_id: '  ' })],
    ],
    state: { kind: 'done' },
  },
  {
    name: 'voice-done with an id is taken when no run is tracked and the pill is not idle',
    steps: [
      [0, appState('processing')],
      [10, ev('voice-done', { run_id: 'rec-9' })],
    ],
    state: { kind: 'done' },
  },
  {
    name: 'voice-done with an id is ignored when idle and nothing is tracked',
    steps: [[0, ev('voice-done', { run_id: 'rec-9' })]],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'a voice-error without a run id is shown while another run is tracked',
    steps: [
      [0, appState('processing', 'rec-A')],
      [5, ev('voice-error', { message: 'Microphone unavailable', error_code: 'mic' })],
    ],
    state: { kind: 'error', message: 'Microphone unavailable', errorCode: 'mic' },
    effects: ['5 present voice-error', '5 sound lowThud'],
  },
  {
    name: 'a voice-error of another run is ignored',
    steps: [
      [0, appState('processing', 'rec-A')],
      [5, ev('voice-error', { message: 'late', run_id: 'rec-B' })],
    ],
    state: { kind: 'processing', phase: 'stt' },
    effects: [],
  },
  ...[0, -5, undefined, '800', Number.NaN].map(
    (autoHide): Row => ({
      name: `an error with auto_hide_ms ${String(autoHide)} stays until dismissed`,
      steps: [[0, ev('voice-error', { message: 'Backend offline', auto_hide_ms: autoHide, audio_id: ' a-1 ' })]],
      until: 600_000,
      state: { kind: 'error', message: 'Backend offline', audioId: 'a-1' },
    }),
  ),
  {
    name: 'an error with auto_hide_ms 800 ends without a dismiss, which the idle rule sends 500 ms later',
    steps: [[0, ev('voice-error', { message: 'Slow down', auto_hide_ms: 800 })]],
    until: 1_300,
    state: { kind: 'idle' },
    effects: ['0 present voice-error', '0 sound lowThud', '1300 dismiss'],
  },
  {
    name: 'with the error category off an error changes nothing visible and the next idle ends processing',
    steps: [
      [0, appState('processing', 'rec-A')],
      [10, ev('voice-error', { message: 'hidden', run_id: 'rec-A' })],
      [20, appState('idle')],
    ],
    off: ['error'],
    until: 520,
    state: { kind: 'idle' },
    effects: ['520 dismiss'],
  },
  {
    name: 'processing with no further event ends after 15,000 ms',
    steps: [[0, appState('processing', 'rec-1')]],
    until: 15_000,
    state: { kind: 'idle' },
  },
  {
    name: 'a second processing event restarts the 15,000 ms',
    steps: [
      [0, appState('processing', 'rec-1')],
      [10_000, appState('processing', 'rec-1')],
    ],
    until: 24_999,
    state: { kind: 'processing', phase: 'stt' },
  },
  {
    name: 'the restarted processing timer fires 15,000 ms after the last event',
    steps: [
      [0, appState('processing', 'rec-1')],
      [10_000, appState('processing', 'rec-1')],
    ],
    until: 25_000,
    state: { kind: 'idle' },
  },
  {
    name: 'the held update returns after done instead of the done notice',
    steps: [
      [0, update],
      [10, appState('recording', 'rec-1')],
      [20, appState('processing', 'rec-1')],
      [30, ev('voice-done', { run_id: 'rec-1' })],
    ],
    until: 60_000,
    state: updateCard,
    effects: ['0 sound shimmer', '0 hold auto-update-ready', '10 sound chimeUp', '30 present auto-update-ready-after-done'],
  },
  {
    name: 'the held update returns after the output',
    steps: [
      [0, update],
      [20, appState('processing', 'rec-1')],
      [30, ev('voice-output', { run_id: 'rec-1', status: 'pasted' })],
    ],
    state: updateCard,
    effects: ['0 sound shimmer', '0 hold auto-update-ready', '30 present auto-update-ready-after-output'],
  },
  {
    name: 'the held update returns when processing times out',
    steps: [
      [0, update],
      [20, appState('processing', 'rec-1')],
    ],
    until: 15_020,
    state: updateCard,
  },
  {
    name: 'an idle app state leaves an error card',
    steps: [
      [0, ev('voice-error', { message: 'Failed' })],
      [5, appState('idle')],
    ],
    state: { kind: 'error', message: 'Failed' },
  },
  {
    name: 'an idle app state leaves a recovered card',
    steps: [
      [0, ev('dictation-recovered', { text: 'hello\nworld' })],
      [5, appState('idle')],
    ],
    state: { kind: 'recovered', text: 'hello\nworld', copied: false },
    effects: ['0 present dictation-recovered', '0 sound ding'],
  },
  {
    name: 'an idle app state ends a recording',
    steps: [
      [0, appState('recording', 'r')],
      [5, appState('idle')],
    ],
    until: 505,
    state: { kind: 'idle' },
    effects: ['0 sound chimeUp', '505 dismiss'],
  },
  {
    name: 'a blank recovered text is ignored',
    steps: [[0, ev('dictation-recovered', { text: '  \n ' })]],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'a new recording takes the pill from a card',
    steps: [
      [0, ev('dictation-recovered', { text: 'kept' })],
      [5, appState('recording', 'r')],
    ],
    state: { kind: 'recording' },
  },
  {
    name: 'voice-status during recording keeps the recording and only takes the transcript',
    steps: [
      [0, appState('recording', 'rec-1')],
      [5, ev('voice-status', { phase: 'live_stt', transcript: 'so far', run_id: 'rec-1' })],
    ],
    state: { kind: 'recording' },
  },
  {
    name: 'voice-status moves the processing phase',
    steps: [
      [0, appState('processing', 'rec-1')],
      [5, ev('voice-status', { phase: 'server_polish', recording_id: 'rec-1' })],
    ],
    state: { kind: 'processing', phase: 'server_polish' },
  },
  {
    name: 'voice-status of another run is ignored',
    steps: [
      [0, appState('processing', 'rec-1')],
      [5, ev('voice-status', { phase: 'pasting', run_id: 'rec-2' })],
    ],
    state: { kind: 'processing', phase: 'stt' },
  },
  {
    name: 'a polish-mode notice shows, then ends with a dismiss',
    steps: [[0, ev('message-polish-mode', { enabled: true, message: '' })]],
    until: 3_200,
    state: { kind: 'idle' },
    effects: ['0 present message-polish-mode', '0 sound levelUp', '3200 dismiss'],
  },
  {
    name: 'polish mode off ticks',
    steps: [[0, ev('message-polish-mode', { enabled: false, message: 'Polish is off for messages' })]],
    state: { kind: 'polish_mode', enabled: false, message: 'Polish is off for messages' },
    effects: ['0 present message-polish-mode', '0 sound tick'],
  },
  {
    name: 'long dictation presents only while recording',
    steps: [
      [0, ev('long-dictation-locked')],
      [5, appState('recording', 'r')],
      [10, ev('long-dictation-locked')],
    ],
    state: { kind: 'recording' },
    effects: ['5 sound chimeUp', '10 present long-dictation-locked'],
  },
  {
    name: 'placement mode shows its notice; finishing stores the position even without a drag',
    steps: [
      [0, ev('status-bar-placement-mode', { message: '' })],
      [50, ev('status-bar-placement-finish')],
    ],
    state: { kind: 'idle' },
    effects: ['50 store-position'],
  },
  {
    name: 'placement finish brings back the held update',
    steps: [
      [0, update],
      [10, ev('status-bar-placement-mode', { message: 'Move me' })],
      [20, ev('status-bar-placement-finish')],
    ],
    state: updateCard,
    effects: ['0 sound shimmer', '0 hold auto-update-ready', '20 store-position', '20 present auto-update-ready-after-placement'],
  },
  {
    name: 'a resync event asks for a snapshot with its reason, or "event"',
    steps: [
      [0, ev('status-bar-resync', { reason: 'watchdog' })],
      [1, ev('status-bar-resync', null)],
    ],
    state: { kind: 'idle' },
    effects: ['0 snapshot watchdog', '1 snapshot event'],
  },
  {
    name: 'with updates off an update is not announced',
    steps: [[0, update]],
    off: ['updates'],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'a failed apply without a message ends with the full stop',
    steps: [[0, ev('tolvane://apply-update-failed', {})]],
    state: { kind: 'update_ready', version: 'the update', message: 'Restart failed. Try again from Settings.' },
    effects: ['0 hold auto-update-restart-failed'],
  },
  {
    name: 'a failed apply keeps the held version',
    steps: [
      [0, update],
      [5, ev('tolvane://apply-update-failed', { message: 'signature mismatch' })],
    ],
    state: {
      kind: 'update_ready',
      version: '2.4.5',
      message: 'Restart failed. Try again from Settings. signature mismatch',
    },
  },
  {
    name: 'with sounds muted the step still asks for the sound; the player decides',
    steps: [[0, appState('recording', 'r')]],
    off: ['sounds'],
    state: { kind: 'recording' },
    effects: ['0 sound chimeUp'],
  },
];

describe('pill transitions', () => {
  it.each(rows)('$name', ({ steps, until, off, state, effects }) => {
    const played = play(steps, { until, off });
    expect(played.model.state).toEqual(state);
    if (effects) expect(played.effects).toEqual(effects);
  });

  it('a confirming card that arrives during a manual paste notice is not cut off by its hide', () => {
    // The question kinds arrive with the learning cards; their rule is already in the hide step.
    const pasted = play([
      [0, appState('processing', 'r')],
      [0, ev('voice-output', { run_id: 'r', status: 'manual_paste' })],
    ]).model;
    const asking = { ...pasted, state: { kind: 'confirming' } as unknown as PillState };
    const fired = step(asking, { type: 'timer', seq: pasted.timer!.seq }, { now: 5_200, enabled: () => true });
    expect(fired.model.state.kind).toBe('confirming');
  });

  it('keeps the live transcript of the tracked run, trimmed, and clears it with the run', () => {
    const recording = play([
      [0, appState('recording', 'rec-1')],
      [5, ev('voice-status', { phase: 'live_stt', transcript: '  first words ', run_id: 'rec-1' })],
      [6, ev('voice-status', { phase: 'live_stt', transcript: '   ', run_id: 'rec-1' })],
    ]).model;
    expect(recording.transcript).toBe('first words');
    const ignored = play([[7, ev('voice-status', { transcript: 'other', run_id: 'rec-2' })]], { from: recording }).model;
    expect(ignored.transcript).toBe('first words');
    const finished = play([[8, ev('voice-done', { run_id: 'rec-1' })]], { from: recording }).model;
    expect(finished.transcript).toBe('');
    expect(finished.trackedRun).toBeNull();
  });

  it('a voice-status with an id, when nothing is tracked, adopts the run only while recording or processing', () => {
    const processing = play([
      [0, appState('processing')],
      [5, ev('voice-status', { phase: 'llm', transcript: 'text', run_id: 'rec-3' })],
    ]).model;
    expect(processing.trackedRun).toBe('rec-3');
    expect(processing.transcript).toBe('text');
    const idle = play([[0, ev('voice-status', { phase: 'llm', transcript: 'text', run_id: 'rec-3' })]]).model;
    expect(idle.trackedRun).toBeNull();
    expect(idle.transcript).toBe('');
  });

  it('clamps the voice level and reads anything but a finite number as 0', () => {
    const cases: [unknown, number][] = [
      [0.4, 0.4],
      [3, 1],
      [-1, 0],
      [Number.POSITIVE_INFINITY, 0],
      ['0.5', 0],
      [null, 0],
    ];
    for (const [level, expected] of cases) {
      expect(play([[0, ev('voice-level', { level })]]).model.level, String(level)).toBe(expected);
    }
  });

  it('a hundred level events send no command and start no timer', () => {
    const recording = play([[0, appState('recording', 'r')]]).model;
    const steps: Timed[] = Array.from({ length: 100 }, (_, i) => [i, ev('voice-level', { level: (i % 10) / 10 })]);
    const played = play(steps, { from: recording });
    expect(played.effects).toEqual([]);
    expect(played.model.timer).toBeNull();
  });

  it('logs every voice-error with whether audio was saved, even with the category off', () => {
    const played = play([[0, ev('voice-error', { message: 'm', raw_error: 'r', audio_id: 'a' })]], { off: ['error'], logs: true });
    expect(played.raw).toEqual([
      {
        type: 'log',
        message: '[status-bar] voice-error event',
        detail: { message: 'm', raw_error: 'r', error_code: null, diagnostic: null, has_audio_id: true },
      },
    ]);
  });

  it('the app-state event sets the polish mode flag for the badge', () => {
    const m = play([[0, appState('recording', 'r', { message_polish_mode: true })]]).model;
    expect(m.polishMode).toBe(true);
  });

  it('ignores a timer that was replaced', () => {
    const first = play([[0, appState('processing', 'r')]]).model;
    const replaced = play([[10, ev('voice-done', { run_id: 'r' })]], { from: first }).model;
    const stale = step(replaced, { type: 'timer', seq: first.timer!.seq }, { now: 15_000, enabled: () => true });
    expect(stale.model).toEqual(replaced);
    expect(stale.effects).toEqual([]);
  });
});

describe('snapshots', () => {
  const heldModel = (): PillModel => play([[0, update]]).model;

  it.each([
    {
      name: 'recording tracks the run without a sound',
      from: initialPillModel(),
      snapshot: { state: 'recording', recording_id: ' rec-5 ', message_polish_mode: true },
      state: { kind: 'recording' },
      tracked: 'rec-5',
      effects: [],
    },
    {
      name: 'processing starts at the stt phase and no timer',
      from: initialPillModel(),
      snapshot: { state: 'processing', recording_id: '' },
      state: { kind: 'processing', phase: 'stt' },
      tracked: null,
      effects: [],
    },
    {
      name: 'idle brings back the held update with the reason',
      from: heldModel(),
      snapshot: { state: 'idle' },
      state: updateCard,
      tracked: null,
      effects: ['0 present auto-update-ready-mount-idle'],
    },
    {
      name: 'idle leaves an error in place',
      from: play([[0, ev('voice-error', { message: 'x' })]]).model,
      snapshot: { state: 'idle' },
      state: { kind: 'error', message: 'x' },
      tracked: null,
      effects: [],
    },
    {
      name: 'an unreadable snapshot changes nothing',
      from: initialPillModel(),
      snapshot: 'garbage',
      state: { kind: 'idle' },
      tracked: null,
      effects: [],
    },
  ])('$name', ({ from, snapshot, state, tracked, effects }) => {
    const played = play([[0, { type: 'snapshot', snapshot, reason: 'mount' }]], { from });
    expect(played.model.state).toEqual(state);
    expect(played.model.trackedRun).toBe(tracked);
    expect(played.effects).toEqual(effects);
    expect(played.model.timer?.action ?? null).not.toBe('idle-dismiss');
  });

  // The first take after a start: the page asks for a snapshot at the take's resync, and the
  // answer, taken while the take ran, comes back after the take's error (and its end).
  it.each([
    { name: 'processing, before the idle event', stale: 'processing', idleFirst: false },
    { name: 'processing, after the idle event', stale: 'processing', idleFirst: true },
    { name: 'recording, after the idle event', stale: 'recording', idleFirst: true },
  ])('a $name answer that crosses the error on its way back leaves the error card up', ({ stale, idleFirst }) => {
    const asked = play([
      [0, appState('recording', 'rec-1')],
      [900, appState('processing', 'rec-1')],
    ]).model;
    const answer = { type: 'snapshot', snapshot: { state: stale, recording_id: 'rec-1' }, reason: 'processing', asked: asked.dictationEvents } as const;
    const error = ev('voice-error', { message: 'No speech service key is set', run_id: 'rec-1', auto_hide_ms: 4000 });
    const played = play(
      idleFirst
        ? [[910, error], [920, appState('idle')], [930, answer]]
        : [[910, error], [930, answer], [940, appState('idle')]],
      { from: asked, until: 4_000 },
    );
    expect(played.model.state).toEqual({ kind: 'error', message: 'No speech service key is set', runId: 'rec-1' });
    expect(played.effects).toEqual(['910 present voice-error', '910 sound lowThud']);
  });

  it('an answer asked for after the last dictation event is applied', () => {
    const from = play([[0, appState('recording', 'rec-1')]]).model;
    const played = play([[5, { type: 'snapshot', snapshot: { state: 'idle' }, reason: 'watchdog', asked: from.dictationEvents }]], { from });
    expect(played.model.state).toEqual({ kind: 'idle' });
  });

  it('an idle snapshot ends processing without starting the dismiss delay', () => {
    const processing = play([[0, { type: 'snapshot', snapshot: { state: 'processing' }, reason: 'mount' }]]).model;
    const idle = play([[5, { type: 'snapshot', snapshot: { state: 'idle' }, reason: 'visibility-restored' }]], {
      from: processing,
      until: 60_000,
    });
    expect(idle.model.state).toEqual({ kind: 'idle' });
    expect(idle.effects).toEqual([]);
  });
});

describe('card buttons', () => {
  const withAudio = play([[0, ev('voice-error', { message: 'Upload failed', audio_id: 'aud-7', error_code: 'net', run_id: '' })]]).model;
  const click = (target: string) => ({ type: 'click', target }) as never;

  it('Retry sends the audio id; success shows processing, failure an error with the failure text only', () => {
    expect(play([[1, click('error-retry')]], { from: withAudio }).effects).toEqual(['1 retry aud-7']);
    expect(play([[2, { type: 'retry-started' }]], { from: withAudio }).model.state).toEqual({ kind: 'processing', phase: 'stt' });
    expect(play([[2, { type: 'retry-failed', message: 'saved audio file no longer exists' }]], { from: withAudio }).model.state).toEqual({
      kind: 'error',
      message: 'saved audio file no longer exists',
    });
  });

  it('Retry and Show saved audio do nothing for an error without audio', () => {
    const plain = play([[0, ev('voice-error', { message: 'x' })]]).model;
    expect(play([[1, click('error-retry')], [1, click('error-reveal')]], { from: plain }).effects).toEqual([]);
    expect(play([[1, click('error-reveal')]], { from: withAudio }).effects).toEqual(['1 reveal aud-7']);
  });

  it('Dismiss ends the error with a logged dismiss', () => {
    const played = play([[1, click('error-dismiss')]], { from: withAudio, until: 501 });
    expect(played.model.state).toEqual({ kind: 'idle' });
    expect(played.effects).toEqual(['1 dismiss (logged)', '501 dismiss']);
  });

  it('Later snoozes, releases the hold and dismisses', () => {
    const held = play([[0, update]]).model;
    const played = play([[1, click('update-later')]], { from: held });
    expect(played.model.held).toBeNull();
    expect(played.model.state).toEqual({ kind: 'idle' });
    expect(played.effects).toEqual(['1 snooze-update', '1 release auto-update-later', '1 dismiss']);
    // Released: the next finished dictation shows its own notice.
    expect(play([[2, appState('processing')], [3, ev('voice-done', {})]], { from: played.model }).model.state).toEqual({ kind: 'done' });
  });

  it('Restart holds the applying message and asks for the apply; a failed send says so', () => {
    const held = play([[0, update]]).model;
    const restarting = play([[1, click('update-restart')]], { from: held });
    expect(restarting.model.state).toEqual({ ...updateCard, message: 'Applying update 2.4.5…' });
    expect(restarting.effects).toEqual(['1 hold auto-update-restart-requested', '1 apply-update']);
    const failed = play([[2, { type: 'apply-send-failed', message: 'the shell bridge is not installed in this window' }]], {
      from: restarting.model,
    });
    expect(failed.model.state).toEqual({
      ...updateCard,
      message: 'Restart failed. Try again, or open Settings > About. the shell bridge is not installed in this window',
    });
    expect(failed.effects).toEqual(['2 hold auto-update-restart-failed']);
  });

  it('Copy on the recovered card copies the text and then reads Copied', () => {
    const card = play([[0, ev('dictation-recovered', { text: 'line one\nline two' })]]).model;
    const copying = play([[1, click('recovered-copy')]], { from: card });
    expect(copying.effects).toEqual(['1 copy "line one\\nline two"']);
    expect(play([[2, { type: 'recovered-copied' }]], { from: card }).model.state).toEqual({
      kind: 'recovered',
      text: 'line one\nline two',
      copied: true,
    });
  });

  it('the start-up inputs restore an update and open the recovery preview', () => {
    expect(play([[0, { type: 'restore-update', version: '3.0.0' }]]).model.state).toEqual({
      kind: 'update_ready',
      version: '3.0.0',
      message: 'Update 3.0.0 is ready. Restart Tolvane to use it.',
    });
    const preview = play([[0, { type: 'recovery-preview' }]]);
    expect(preview.effects).toEqual(['0 present dictation-recovered-preview']);
    expect(preview.model.state).toMatchObject({ kind: 'recovered', copied: false });
  });
});

describe('dragging', () => {
  it.each([
    { name: 'Escape while locked does nothing', steps: [[0, { type: 'escape' }]] as Timed[], unlocked: false, effects: [] },
    {
      name: 'Escape while unlocked locks, ends and dismisses',
      steps: [
        [0, { type: 'alt-down' }],
        [1, { type: 'escape' }],
      ] as Timed[],
      unlocked: false,
      effects: ['1 dismiss'],
    },
    {
      name: 'a press with Alt held starts a system move; the release stores the position',
      steps: [
        [0, { type: 'mouse-down', altHeld: true }],
        [9, { type: 'mouse-up' }],
      ] as Timed[],
      unlocked: true,
      effects: ['0 start-dragging', '9 store-position'],
    },
    {
      name: 'a press without Alt while locked is left to the page',
      steps: [[0, { type: 'mouse-down', altHeld: false }]] as Timed[],
      unlocked: false,
      effects: [],
    },
    {
      name: 'Alt up during a move locks and stores the position',
      steps: [
        [0, { type: 'alt-down' }],
        [1, { type: 'mouse-down', altHeld: true }],
        [2, { type: 'alt-up' }],
      ] as Timed[],
      unlocked: false,
      effects: ['1 start-dragging', '2 store-position'],
    },
    {
      name: 'losing focus without a move stores nothing',
      steps: [
        [0, { type: 'alt-down' }],
        [1, { type: 'blur' }],
      ] as Timed[],
      unlocked: false,
      effects: [],
    },
  ])('$name', ({ steps, unlocked, effects }) => {
    const played = play(steps);
    expect(played.model.dragUnlocked).toBe(unlocked);
    expect(played.effects).toEqual(effects);
  });
});

describe('run staleness', () => {
  it.each([
    { id: 'B', tracked: 'A', kind: 'processing', stale: true },
    { id: 'A', tracked: 'A', kind: 'processing', stale: false },
    { id: 'A', tracked: null, kind: 'idle', stale: true },
    { id: 'A', tracked: null, kind: 'processing', stale: false },
    { id: null, tracked: 'A', kind: 'processing', stale: true },
    { id: null, tracked: null, kind: 'idle', stale: false },
  ])('id $id, tracked $tracked, $kind → stale $stale', ({ id, tracked, kind, stale }) => {
    expect(isStaleRun(id, tracked, kind)).toBe(stale);
  });
});

describe('phase label', () => {
  it.each([
    ['Using context: Billing API', 'Using context: Billing API'],
    ['No project context', 'No Project Context'],
    ['problem_transcribing', 'Transcribing problem'],
    ['problem_solving', 'Solving problem'],
    ['server_audio_fallback', 'Using local runtime'],
    ['server_transcribing', 'Server transcribing'],
    ['server-audio-upload', 'Server transcribing'],
    ['server_polishing', 'Server polish'],
    ['message_polish', 'Polishing message'],
    ['polishing', 'Enhancing'],
    ['LLM', 'Enhancing'],
    ['enhance', 'Enhancing'],
    ['auto_paste', 'Pasting'],
    ['pasting', 'Transcribing'],
    ['stt', 'Transcribing'],
    ['', 'Transcribing'],
  ])('%j → %s', (phase, label) => {
    expect(phaseLabel(phase)).toBe(label);
  });
});

describe('error details', () => {
  it.each([
    {
      name: 'message, code and raw error only',
      error: { kind: 'error', message: 'Upload failed', errorCode: 'net', rawError: 'ECONNRESET' } as const,
      text: 'Upload failed\ncode=net\nECONNRESET',
    },
    {
      name: 'the diagnostic wins over the raw error',
      error: {
        kind: 'error',
        message: 'Upload failed',
        runId: 'r1',
        audioId: 'a1',
        rawError: 'raw',
        diagnostic: 'diag',
      } as const,
      text: 'Upload failed\nrun_id=r1\naudio_id=a1\ndiag',
    },
    { name: 'an empty message is left out', error: { kind: 'error', message: '', errorCode: 'x' } as const, text: 'code=x' },
  ])('$name', ({ error, text }) => {
    expect(errorDetails(error)).toBe(text);
  });
});
