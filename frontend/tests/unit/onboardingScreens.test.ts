import { describe, expect, it } from 'vitest';
import {
  HINGLISH_FILE,
  NEMOTRON_FILE,
  checkSpeechSetup,
  downloadAssignedModel,
  downloadEventUpdate,
  localReady,
  type CoreCall,
} from '../../src/views/onboarding/speechSetup';
import { downloadCardLabel, formatCardSize, frameCounters, stepTexts, textPlatform, waveHeights, type StepTextInput } from '../../src/views/onboarding/stepTexts';
import { downloadPercent } from '../../src/views/settings/speechModels';

// A core that answers from a table and records what it was asked; an Error value rejects.
function core(table: Record<string, unknown>) {
  const calls: { command: string; args: unknown }[] = [];
  const call: CoreCall = async (command, args = {}) => {
    calls.push({ command, args });
    if (!(command in table)) throw new Error(`unexpected ${command}`);
    const answer = table[command];
    if (answer instanceof Error) throw answer;
    return typeof answer === 'function' ? (answer as () => unknown)() : answer;
  };
  return { call, calls, names: () => calls.map((c) => c.command) };
}

const LOCAL_Q4 = { setup_kind: 'local_required', local_model: 'nemotron-q4', local_model_name: 'Nemotron Streaming 3.5 (Q4)' };
const LOCAL_HINGLISH = { setup_kind: 'local_required', local_model: 'oriserve', local_model_name: 'Oriserve Hinglish' };
const CLOUD = { setup_kind: 'cloud_locked', local_model: null, cpu_family: 'windows_or_other' };

describe('the speech-setup check', () => {
  it.each([
    { name: 'cloud stops after the policy', policy: CLOUD, asked: ['get_stt_setup_policy'], ready: false },
    { name: 'nemotron reads the q4 status', policy: LOCAL_Q4, asked: ['get_stt_setup_policy', 'nemotron_model_status'], ready: true },
    { name: 'any other model reads the dictation status', policy: LOCAL_HINGLISH, asked: ['get_stt_setup_policy', 'dictation_model_status'], ready: false },
  ])('$name', async ({ policy, asked, ready }) => {
    const c = core({ get_stt_setup_policy: policy, nemotron_model_status: { installed: true }, dictation_model_status: { installed: false } });
    const result = await checkSpeechSetup(c.call);
    expect(c.names()).toEqual(asked);
    expect(result.error).toBe('');
    expect(localReady(result.policy, result.dictation ?? null, result.nemotron ?? null)).toBe(ready);
    if (policy === LOCAL_Q4) expect(c.calls[1].args).toEqual({ variant: 'q4' });
  });

  it('keeps the policy when only the status read fails', async () => {
    const c = core({ get_stt_setup_policy: LOCAL_HINGLISH, dictation_model_status: new Error('status offline') });
    const result = await checkSpeechSetup(c.call);
    expect(result.policy).toEqual(LOCAL_HINGLISH);
    expect(result.error).toBe('status offline');
  });

  it('has no policy when the policy read fails', async () => {
    const result = await checkSpeechSetup(core({ get_stt_setup_policy: new Error('no device') }).call);
    expect(result).toEqual({ policy: null, error: 'no device' });
  });

  it('does not count a ready model of the other kind', () => {
    expect(localReady(LOCAL_Q4, { installed: true }, { installed: false })).toBe(false);
    expect(localReady(LOCAL_HINGLISH, { installed: true }, null)).toBe(true);
  });
});

describe('downloading the assigned model', () => {
  it.each([
    {
      name: 'nemotron installs and is chosen',
      policy: LOCAL_Q4,
      table: { download_nemotron_model: null, nemotron_model_status: { installed: true }, choose_installed_local_model: null },
      error: '',
      asked: ['download_nemotron_model', 'nemotron_model_status', 'choose_installed_local_model'],
    },
    {
      name: 'a nemotron file that did not land',
      policy: LOCAL_Q4,
      table: { download_nemotron_model: null, nemotron_model_status: { installed: false } },
      error: 'Nemotron Streaming 3.5 (Q4) did not install correctly. Try again.',
      asked: ['download_nemotron_model', 'nemotron_model_status'],
    },
    {
      name: 'a hinglish file that did not land',
      policy: LOCAL_HINGLISH,
      table: { download_dictation_model: null, dictation_model_status: {} },
      error: 'Oriserve Hinglish did not install correctly. Try again.',
      asked: ['download_dictation_model', 'dictation_model_status'],
    },
    {
      name: 'a cancelled download is silent',
      policy: LOCAL_HINGLISH,
      table: { download_dictation_model: 'cancelled' },
      error: '',
      asked: ['download_dictation_model'],
    },
    {
      name: 'a policy without a model cannot choose one',
      policy: { setup_kind: 'local_required', local_model: null },
      table: { download_dictation_model: null, dictation_model_status: { installed: true } },
      error: 'No local model is assigned to this device.',
      asked: ['download_dictation_model', 'dictation_model_status'],
    },
  ])('$name', async ({ policy, table, error, asked }) => {
    const t: Record<string, unknown> = { ...table };
    // The bridge rejects with the core's bare text.
    if (t.download_dictation_model === 'cancelled') t.download_dictation_model = () => Promise.reject('cancelled');
    const c = core(t);
    expect(await downloadAssignedModel(c.call, policy)).toBe(error);
    expect(c.names()).toEqual(asked);
    if (asked.includes('choose_installed_local_model')) expect(c.calls.at(-1)!.args).toEqual({ model: 'nemotron-q4' });
  });
});

describe('download events', () => {
  it.each([
    { event: 'meeting-model-download', payload: { name: 'other.bin', status: 'downloading', received: 1, total: 2 }, want: { kind: 'ignore' } },
    { event: 'nemotron-model-download', payload: { name: HINGLISH_FILE, status: 'done' }, want: { kind: 'ignore' } },
    {
      event: 'meeting-model-download',
      payload: { name: HINGLISH_FILE, status: 'downloading', received: 50, total: 200 },
      want: { kind: 'progress', model: 'dictation', progress: { name: HINGLISH_FILE, status: 'downloading', received: 50, total: 200, error: undefined }, error: '', recheck: false },
    },
    { event: 'nemotron-model-download', payload: { name: NEMOTRON_FILE, status: 'done' }, want: { kind: 'progress', model: 'nemotron', progress: null, recheck: true } },
    { event: 'meeting-model-download', payload: { name: HINGLISH_FILE, status: 'error' }, want: { kind: 'progress', model: 'dictation', progress: null, error: 'Model download failed.', recheck: false } },
    { event: 'meeting-model-download', payload: { name: HINGLISH_FILE, status: 'error', error: 'disk full' }, want: { kind: 'progress', model: 'dictation', progress: null, error: 'disk full', recheck: false } },
  ] as const)('$event $payload.status for $payload.name', ({ event, payload, want }) => {
    expect(downloadEventUpdate(event, payload)).toEqual(want);
  });

  it.each([
    { received: 0, total: 0, want: null },
    { received: 1, total: 3, want: 33 },
    { received: 5, total: 4, want: 100 },
  ])('percentage of $received / $total is $want', ({ received, total, want }) => {
    expect(downloadPercent({ name: HINGLISH_FILE, status: 'downloading', received, total })).toBe(want);
  });
});

describe('download card texts', () => {
  it.each([
    { bytes: 1_500_000_000, text: '1.5 GB' },
    { bytes: 1_000_000_000, text: '1.0 GB' },
    { bytes: 148_400_000, text: '148 MB' },
    { bytes: 999_999, text: '1000 KB' },
    { bytes: 1_499, text: '1 KB' },
    { bytes: 0, text: '—' },
  ])('$bytes bytes read $text', ({ bytes, text }) => {
    expect(formatCardSize(bytes)).toBe(text);
  });

  it.each([
    { installed: true, bytes: 0, downloading: false, text: 'Oriserve Hinglish · ~148 MB' },
    { installed: true, bytes: 148_000_000, downloading: true, text: 'Oriserve Hinglish · 148 MB' },
    { installed: false, bytes: 0, downloading: true, text: 'Downloading Oriserve Hinglish…' },
    { installed: false, bytes: 0, downloading: false, text: 'Oriserve Hinglish · ~148 MB' },
  ])('installed $installed, $bytes bytes, downloading $downloading', ({ installed, bytes, downloading, text }) => {
    expect(downloadCardLabel('Oriserve Hinglish', installed, bytes, '~148 MB', downloading)).toBe(text);
  });
});

describe('step texts', () => {
  const input = (over: Partial<StepTextInput>): StepTextInput => ({
    step: 'welcome',
    platform: 'windows',
    policy: LOCAL_HINGLISH,
    policyError: false,
    localReady: false,
    authMode: 'personal',
    signUp: true,
    connectionHeld: false,
    workspaceOnly: false,
    keyLabel: 'Caps Lock',
    keyMode: 'hold',
    ...over,
  });

  it.each([
    { over: { platform: 'windows' }, field: 'bottomNote', text: 'Windows 10/11' },
    { over: { platform: 'macos' }, field: 'bottomNote', text: 'macOS 14+' },
    { over: { platform: 'linux' }, field: 'kicker', text: 'Built for Linux' },
    { over: { platform: 'linux' }, field: 'tagline', text: 'Glossmere for Linux. Hold a key, speak, release — Tolvane types polished text into any app.' },
    { over: { platform: 'macos' }, field: 'tagline', text: 'Glossmere for Mac. Hold a key, speak, release — Tolvane types polished text into any app.' },
    { over: { policy: CLOUD }, field: 'quote', text: 'Live speech recognition streams as you talk.' },
    { over: { step: 'account', signUp: false }, field: 'title', text: 'Welcome back.' },
    // The account lives with a service: the step names it and the way to another server.
    {
      over: { step: 'account', signUp: true },
      field: 'subtitle',
      text: 'Sign up with email — it takes seconds. Your account lives with the Tolvane workspace service at workspace.tolvane.app; for your organization’s own server, choose “Connect a workspace”.',
    },
    { over: { step: 'account', authMode: 'workspace', workspaceOnly: true }, field: 'bottomNote', text: 'Reconnect to continue using Tolvane' },
    { over: { step: 'account', authMode: 'workspace', connectionHeld: true }, field: 'title', text: "You're connected." },
    { over: { step: 'permissions', platform: 'windows' }, field: 'title', text: 'One system grant.' },
    { over: { step: 'permissions', platform: 'linux' }, field: 'title', text: 'What Tolvane needs here.' },
    {
      over: { step: 'permissions', platform: 'linux' },
      field: 'tagline',
      text: 'Linux has no permission prompts: Tolvane checks that a sound server has a microphone, that the accessibility bus answers and that your record key can be watched.',
    },
    { over: { step: 'permissions', platform: 'macos' }, field: 'title', text: 'A few system grants.' },
    { over: { step: 'keys', policy: null, policyError: true, platform: 'macos' }, field: 'title', text: 'Couldn’t check this Mac.' },
    { over: { step: 'keys', policy: null, policyError: true, platform: 'windows' }, field: 'title', text: 'Couldn’t check this PC.' },
    { over: { step: 'keys', policy: null }, field: 'title', text: 'Checking your speech setup…' },
    { over: { step: 'keys', policy: { ...CLOUD, cpu_family: 'intel' } }, field: 'quote', text: 'This Intel Mac uses the cloud speech engine for a reliable experience.' },
    { over: { step: 'keys', policy: CLOUD, cloudReadiness: 'ready' }, field: 'title', text: 'Cloud Whisper is ready.' },
    { over: { step: 'keys', policy: CLOUD, cloudReadiness: 'no-key' }, field: 'title', text: 'Cloud Whisper needs a key.' },
    { over: { step: 'keys', policy: CLOUD, cloudReadiness: 'failed' }, field: 'title', text: 'Cloud Whisper isn’t ready.' },
    // Until the speech runtime has answered, nothing claims the cloud path is ready.
    { over: { step: 'keys', policy: CLOUD }, field: 'title', text: 'Checking Cloud Whisper…' },
    { over: { step: 'keys', platform: 'macos', policy: { setup_kind: 'local_required' } }, field: 'subtitle', text: 'Tolvane selected Oriserve Hinglish for this Apple Silicon Mac. Download it before dictation can run.' },
    { over: { step: 'keys', platform: 'linux', localReady: true }, field: 'subtitle', text: 'Oriserve Hinglish is installed and selected for this computer.' },
    { over: { step: 'keys', policy: null, policyError: true, platform: 'linux' }, field: 'title', text: 'Couldn’t check this computer.' },
    { over: { step: 'keys', platform: 'linux', policy: { setup_kind: 'local_required' } }, field: 'subtitle', text: 'Tolvane selected Oriserve Hinglish for this computer. Download it before dictation can run.' },
    { over: { step: 'keys', platform: 'windows', policy: { setup_kind: 'local_required' } }, field: 'subtitle', text: 'Tolvane selected Oriserve Hinglish for this PC. Download it before dictation can run.' },
    { over: { step: 'keys', platform: 'linux', policy: CLOUD }, field: 'quote', text: 'This computer uses the cloud speech engine for a reliable experience.' },
    { over: { step: 'keys', platform: 'windows', policy: CLOUD }, field: 'quote', text: 'This PC uses the cloud speech engine for a reliable experience.' },
    { over: { step: 'hotkey', platform: 'linux' }, field: 'subtitle', text: 'Press the key you want to hold — any modifier or Caps Lock. You can change it any time.' },
    { over: { step: 'hotkey', platform: 'macos' }, field: 'subtitle', text: 'Press the key you want to hold — any modifier, Caps Lock, or Fn. You can change it any time.' },
    { over: { step: 'hotkey', keyMode: 'toggle' }, field: 'bottomNote', text: 'Tap Caps Lock anywhere to dictate, once setup is done' },
    { over: { step: 'hotkey', keyLabel: 'Right Ctrl' }, field: 'bottomNote', text: 'Hold Right Ctrl anywhere to dictate, once setup is done' },
    { over: { step: 'test', keyMode: 'toggle' }, field: 'tagline', text: 'Tap to start, speak, tap to send — and watch it land.' },
    { over: { step: 'test', keyLabel: 'Right Alt' }, field: 'subtitle', text: 'Hold Right Alt and speak, then release — Tolvane types polished text right into the box below. This is the real thing, not a demo.' },
  ] as const)('$over.step $over.platform: $field', ({ over, field, text }) => {
    expect(stepTexts(input(over as Partial<StepTextInput>))[field]).toBe(text);
  });

  it('gives the model and practice steps no footer note of their own, and counts the step once', () => {
    expect(stepTexts(input({ step: 'keys' })).bottomNote).toBeUndefined();
    expect(frameCounters(3, 6, undefined)).toEqual({ topRight: '4 of 6', footer: undefined, back: true });
    expect(frameCounters(0, 6, 'macOS 14+')).toEqual({ topRight: undefined, footer: 'macOS 14+', back: false });
  });

  it.each([
    { platform: 'linux', cloud: true, text: 'A two-minute setup. Create your account, check your microphone and desktop, confirm live speech recognition, pick a dictation key — then you’ll never type by hand again.' },
    { platform: 'linux', cloud: false, text: 'A two-minute setup. Create your account, check your microphone and desktop, install the local speech model, pick a dictation key — then you’ll never type by hand again.' },
    { platform: 'windows', cloud: true, text: 'A two-minute setup. Create your account, grant permissions, confirm live speech recognition, pick a dictation key — then you’ll never type by hand again.' },
  ] as const)('welcomes $platform (cloud $cloud) with what its set-up does', ({ platform, cloud, text }) => {
    const policy = cloud ? { setup_kind: 'cloud_locked' } : { setup_kind: 'local_required' };
    expect(stepTexts(input({ step: 'welcome', platform, policy: policy as StepTextInput['policy'] })).subtitle).toBe(text);
  });

  it.each([
    { platform: 'macos', want: 'macos' },
    { platform: 'linux', want: 'linux' },
    { platform: 'windows', want: 'windows' },
    // This build runs on Linux: a page without a snapshot, or with a platform it does not know, speaks as Linux.
    { platform: undefined, want: 'linux' },
    { platform: null, want: 'linux' },
    { platform: 'browser-preview', want: 'linux' },
  ])('platform $platform speaks as $want', ({ platform, want }) => expect(textPlatform(platform)).toBe(want));
});

describe('the wave', () => {
  it('holds the envelope at 70 % under reduced motion', () => {
    const bars = waveHeights(null);
    expect(bars).toHaveLength(52);
    expect(bars[0]).toBe(6);
    expect(bars[51]).toBe(6);
    // The middle bars sit near the top of the envelope: 6 + 112 × 0.7.
    expect(Math.max(...bars)).toBeCloseTo(84.3, 0);
    expect(bars[10]).toBe(bars[41]);
    for (const h of bars) expect(Math.round(h * 10)).toBeCloseTo(h * 10, 6);
  });

  it('moves with time and stays inside the strip', () => {
    const a = waveHeights(1.25);
    const b = waveHeights(2.5);
    expect(a).not.toEqual(b);
    for (const h of [...a, ...b]) {
      expect(h).toBeGreaterThanOrEqual(6);
      expect(h).toBeLessThanOrEqual(6 + 112 * 0.49);
    }
    // Bar 26 at t = 0: w = 0.4 + 0.6 × (0.5 + 0.5 × sin(26 × 12.9898)).
    const e = Math.pow(Math.sin(Math.PI * (26 / 51)), 0.62);
    const w = 0.4 + 0.6 * (0.5 + 0.5 * Math.sin(26 * 12.9898));
    expect(waveHeights(0)[26]).toBeCloseTo(6 + 112 * e * w * 0.49, 1);
  });
});
