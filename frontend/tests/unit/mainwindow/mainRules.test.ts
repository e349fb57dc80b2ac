import { describe, expect, it } from 'vitest';
import {
  averageWpm,
  centreMessage,
  chooseScreen,
  dailyStreak,
  deriveSnapshot,
  freshPendingEdit,
  inviteMailto,
  isInviteAddress,
  pendingEditBody,
  permissionsOk,
  recordingFailureOf,
  settingsSectionOf,
  toHistoryItem,
  type HistoryItem,
} from '../../../src/shell/mainRules';
import type { AppSnapshot } from '../../../src/shell/types';
import { grantedSnapshot } from '../snapshots';

const DAY = 86_400_000;
const NOON = new Date(2026, 2, 10, 12, 0).getTime();

const item = (over: Partial<HistoryItem>): HistoryItem => ({
  timestamp_ms: NOON,
  polished: '',
  word_count: 0,
  recording_seconds: 0,
  model: '',
  transcribe_ms: 0,
  embed_ms: 0,
  polish_ms: 0,
  audio_id: '',
  edit_count: 0,
  ...over,
});

const snapshot = (over: Partial<AppSnapshot> = {}): AppSnapshot => grantedSnapshot('macos', over);

describe('derived snapshot', () => {
  it('keeps 100 items and sums their words', () => {
    const history = Array.from({ length: 150 }, (_, i) => item({ word_count: 2, timestamp_ms: NOON - i * 1000 }));
    const derived = deriveSnapshot(snapshot({ total_words: 9999 }), history, NOON)!;
    expect(derived.history).toHaveLength(100);
    expect(derived.total_words).toBe(200);
  });

  it('is none without a snapshot', () => {
    expect(deriveSnapshot(null, [item({})], NOON)).toBeNull();
  });

  it.each([
    { name: 'today and the two days before', days: [0, 1, 2], streak: 3 },
    { name: 'from yesterday when today is empty', days: [1, 2, 3, 5], streak: 3 },
    { name: 'nothing since the day before yesterday', days: [2, 3], streak: 0 },
    { name: 'a gap ends it', days: [0, 2], streak: 1 },
    { name: 'several on one day count once', days: [0, 0, 0], streak: 1 },
    { name: 'no history', days: [], streak: 0 },
  ])('streak: $name', ({ days, streak }) => {
    const history = days.map((d) => item({ timestamp_ms: NOON - d * DAY }));
    expect(dailyStreak(history, NOON)).toBe(streak);
  });

  it('counts local days: a dictation just before midnight yesterday continues a streak from just after', () => {
    const justAfter = new Date(2026, 2, 10, 0, 5).getTime();
    const justBefore = new Date(2026, 2, 9, 23, 55).getTime();
    expect(dailyStreak([item({ timestamp_ms: justAfter }), item({ timestamp_ms: justBefore })], justAfter)).toBe(2);
  });

  it.each([
    { name: 'no items', history: [], wpm: 0 },
    { name: '0 seconds', history: [item({ word_count: 40, recording_seconds: 0 })], wpm: 0 },
    { name: '120 words in a minute', history: [item({ word_count: 60, recording_seconds: 30 }), item({ word_count: 60, recording_seconds: 30 })], wpm: 120 },
    { name: '450 is held at 300', history: [item({ word_count: 450, recording_seconds: 60 })], wpm: 300 },
    {
      name: 'only the ten newest count',
      history: [...Array.from({ length: 10 }, () => item({ word_count: 10, recording_seconds: 6 })), item({ word_count: 1000, recording_seconds: 1 })],
      wpm: 100,
    },
  ])('words per minute: $name', ({ history, wpm }) => {
    expect(averageWpm(history)).toBe(wpm);
  });

  it('turns a recording into an item with zeros for absent times and the model from model_used', () => {
    expect(toHistoryItem({ id: 'a', timestamp_ms: 5, word_count: 3, model_used: 'whisper', polish_ms: 12, audio_id: 'aud' })).toEqual(
      item({ timestamp_ms: 5, word_count: 3, model: 'whisper', polish_ms: 12, audio_id: 'aud' }),
    );
  });
});

describe('screen choice', () => {
  const base = { gate: 'connected' as const, snapshot: snapshot(), onboardingComplete: true, migrationPhase: 'done' as const };
  it.each([
    { name: 'all satisfied', over: {}, screen: { kind: 'main' } },
    { name: 'no snapshot yet', over: { snapshot: null }, screen: { kind: 'onboarding', enterpriseRequired: false, workspaceOnly: false } },
    { name: 'expired workspace after a finished onboarding', over: { gate: 'required' }, screen: { kind: 'onboarding', enterpriseRequired: true, workspaceOnly: true } },
    { name: 'workspace required, onboarding never finished', over: { gate: 'required', onboardingComplete: false }, screen: { kind: 'onboarding', enterpriseRequired: true, workspaceOnly: false } },
    { name: 'microphone missing', over: { snapshot: snapshot({ microphone_granted: false }) }, screen: { kind: 'onboarding', enterpriseRequired: false, workspaceOnly: false } },
    { name: 'no sound server on Linux after set-up', over: { snapshot: snapshot({ platform: 'linux', microphone_granted: false }) }, screen: { kind: 'main' } },
    { name: 'migration running', over: { migrationPhase: 'running' }, screen: { kind: 'migration' } },
    { name: 'migration failed, waiting for the user', over: { migrationPhase: 'failed' }, screen: { kind: 'migration' } },
    { name: 'migration idle', over: { migrationPhase: 'idle' }, screen: { kind: 'main' } },
  ])('$name', ({ over, screen }) => {
    expect(chooseScreen({ ...base, ...over } as Parameters<typeof chooseScreen>[0])).toEqual(screen);
  });

  it.each([
    { over: { platform: 'windows', accessibility_granted: false, input_monitoring_granted: false }, ok: true },
    { over: { platform: 'macos', accessibility_granted: false }, ok: false },
    { over: { platform: 'macos', input_monitoring_granted: false }, ok: false },
    { over: { platform: 'linux', accessibility_granted: false, input_monitoring_granted: false }, ok: true },
    { over: { platform: 'linux', microphone_granted: false }, ok: true },
    { over: { platform: 'windows', microphone_granted: false }, ok: false },
  ])('permissions on $over.platform: $ok', ({ over, ok }) => {
    expect(permissionsOk(snapshot(over))).toBe(ok);
  });
});

describe('settings sections from nav-settings', () => {
  it.each([
    { section: 'hotkeys', opened: 'hotkeys' },
    { section: 'about', opened: 'about' },
    { section: 'Hotkeys', opened: 'models' },
    { section: 'billing', opened: 'models' },
    { section: undefined, opened: 'models' },
  ])('"$section" opens "$opened"', ({ section, opened }) => {
    expect(settingsSectionOf(section)).toBe(opened);
  });
});

describe('which message shows', () => {
  it.each([
    { state: { recordingFailure: true, vocabToast: true, downloadToast: true, activeView: 'dashboard' }, shown: 'recording-failed' },
    { state: { recordingFailure: false, vocabToast: true, downloadToast: true, activeView: 'dashboard' }, shown: 'vocabulary' },
    { state: { recordingFailure: false, vocabToast: true, downloadToast: true, activeView: 'vocabulary' }, shown: null },
    { state: { recordingFailure: false, vocabToast: false, downloadToast: true, activeView: 'vocabulary' }, shown: 'download' },
    { state: { recordingFailure: false, vocabToast: false, downloadToast: false, activeView: 'dashboard' }, shown: null },
  ])('$shown', ({ state, shown }) => {
    expect(centreMessage(state)).toBe(shown);
  });

  it.each([
    { payload: { message: 'Polish failed', audio_id: 'a1' }, failure: { message: 'Polish failed', audioId: 'a1', rawError: '' } },
    {
      payload: { message: 'Polish failed', audio_id: 'a1', owned_by_tolvane: true },
      failure: { message: 'Audio saved. Processing failed.', audioId: 'a1', rawError: '' },
    },
    { payload: { message: 'Mic lost', owned_by_tolvane: true }, failure: { message: 'Mic lost', audioId: '', rawError: '' } },
    // A start that failed: its sentence, the recorder's words beside it.
    {
      payload: { audio_id: null, message: 'No microphone found — check…', raw_error: 'no input device found' },
      failure: { message: 'No microphone found — check…', audioId: '', rawError: 'no input device found' },
    },
    { payload: {}, failure: { message: '', audioId: '', rawError: '' } },
  ])('voice-error $payload', ({ payload, failure }) => {
    expect(recordingFailureOf(payload)).toEqual(failure);
  });
});

describe('pending-edit announcements', () => {
  const t0 = 1_000_000;
  it('takes the first edit not yet announced and not older than 30 s before the start', () => {
    const edits = [
      { id: 'old', timestamp_ms: t0 - 30_000 },
      { id: 'seen', timestamp_ms: t0 + 5 },
      { id: 'next', timestamp_ms: t0 - 29_999 },
      { id: 'later', timestamp_ms: t0 + 10 },
    ];
    expect(freshPendingEdit(edits, new Set(['seen']), t0)?.id).toBe('next');
    expect(freshPendingEdit(edits, new Set(['seen', 'next', 'later']), t0)).toBeNull();
  });

  it('quotes both sides, cut at 50 characters', () => {
    const long = 'x'.repeat(51);
    expect(pendingEditBody({ id: 'e', timestamp_ms: 0, ai_output: 'their', user_kept: long })).toBe(`"their"  →  "${'x'.repeat(50)}…"`);
    expect(pendingEditBody({ id: 'e', timestamp_ms: 0, ai_output: 'y'.repeat(50) })).toBe(`"${'y'.repeat(50)}"  →  ""`);
  });
});

describe('invitations', () => {
  it.each([
    { address: '', ok: false },
    { address: 'ada@example', ok: false },
    { address: 'ada lovelace@example.test', ok: false },
    { address: 'ada@@example.test', ok: false },
    { address: '  ada@example.test  ', ok: true },
    { address: 'a@b.c', ok: true },
  ])('"$address" is valid: $ok', ({ address, ok }) => {
    expect(isInviteAddress(address)).toBe(ok);
  });

  it('prepares a mail with the encoded subject and body naming the site', () => {
    const link = new URL(inviteMailto(' ada@example.test ', 'https://site.example.test'));
    expect(link.protocol).toBe('mailto:');
    expect(link.pathname).toBe('ada@example.test');
    expect(link.searchParams.get('subject')).toBe('You should try Tolvane');
    expect(link.searchParams.get('body')).toBe(
      "Hey — I've been using Tolvane to dictate and polish text. It's quietly become my favourite way to write.\n\nThought you'd like it: https://site.example.test",
    );
  });
});
