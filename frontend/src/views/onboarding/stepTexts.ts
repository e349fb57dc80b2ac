// What each set-up screen says: the frame's eyebrow, title, subtitle, footer and brand panel, by
// step, platform, speech policy and key mode. PC platforms take the Windows forms; Linux names
// itself where a Windows text names Windows, and "this Mac" becomes "this PC" on Windows and
// "this computer" on Linux.
import { BUILD_PLATFORM, machineNoun } from '../../shell/platform';
import { DEFAULT_CLOUD_SERVER_URL } from '../../shell/settings';
import type { RecordKeyMode } from '../recordKeys';
import type { AuthMode, StepId } from './progress';
import { DEFAULT_LOCAL_NAME, DEFAULT_SIZE_HINT, type SetupPolicy } from './speechSetup';

export type TextPlatform = 'windows' | 'linux' | 'macos';

// A page without a snapshot (or with a platform it does not know) speaks as the build's platform.
export function textPlatform(platform: string | null | undefined): TextPlatform {
  if (platform === 'macos') return 'macos';
  if (platform === 'windows') return 'windows';
  return BUILD_PLATFORM;
}

export interface StepTextInput {
  step: StepId;
  platform: TextPlatform;
  policy: SetupPolicy | null;
  policyError: boolean;
  localReady: boolean;
  authMode: AuthMode;
  signUp: boolean;
  connectionHeld: boolean;
  workspaceOnly: boolean;
  keyLabel: string;
  keyMode: RecordKeyMode;
  // The speech runtime's word on the cloud path; none counts as still checking.
  cloudReadiness?: 'checking' | 'ready' | 'no-key' | 'failed';
}

export interface StepTexts {
  eyebrow: string;
  title: string;
  subtitle: string;
  tagline: string;
  kicker: string;
  quote: string;
  bottomNote?: string;
}

// The built-in workspace service as a user reads it: the host alone.
const serviceHost = () => DEFAULT_CLOUD_SERVER_URL.replace(/^[a-z]+:\/\//i, '').replace(/\/+$/, '');

const PC_NAME: Record<Exclude<TextPlatform, 'macos'>, string> = { windows: 'Windows', linux: 'Linux' };

export const localModelName = (policy: SetupPolicy | null) => policy?.local_model_name || DEFAULT_LOCAL_NAME;
export const localSizeHint = (policy: SetupPolicy | null) => policy?.local_model_size_hint || DEFAULT_SIZE_HINT;
export const machineWord = (platform: TextPlatform) => machineNoun(platform);

export function stepTexts(input: StepTextInput): StepTexts {
  const { platform, policy } = input;
  const mac = platform === 'macos';
  const osName = mac ? 'macOS' : PC_NAME[platform];
  const machine = machineWord(platform);
  const cloud = policy?.setup_kind === 'cloud_locked';
  const toggle = input.keyMode === 'toggle';
  const key = input.keyLabel;
  switch (input.step) {
    case 'welcome':
      return {
        eyebrow: 'Get started',
        title: 'Welcome to Tolvane.',
        // Linux has no grants to make: its step checks what the desktop offers instead.
        subtitle: `A two-minute setup. Create your account, ${platform === 'linux' ? 'check your microphone and desktop' : 'grant permissions'}, ${cloud ? 'confirm live speech recognition' : 'install the local speech model'}, pick a dictation key — then you’ll never type by hand again.`,
        tagline: `Glossmere for ${mac ? 'Mac' : osName}. Hold a key, speak, release — Tolvane types polished text into any app.`,
        kicker: `Built for ${osName}`,
        quote: cloud ? 'Live speech recognition streams as you talk.' : 'Local speech recognition runs on this device.',
        bottomNote: platform === 'windows' ? 'Windows 10/11' : platform === 'linux' ? 'Linux desktop' : 'macOS 14+',
      };
    case 'account':
      if (input.authMode === 'personal') {
        return {
          eyebrow: 'Account',
          title: input.signUp ? 'Create your account.' : 'Welcome back.',
          subtitle: input.signUp
            ? `Sign up with email — it takes seconds. Your account lives with the Tolvane workspace service at ${serviceHost()}; for your organization’s own server, choose “Connect a workspace”.`
            : 'Log in to pick up right where you left off.',
          tagline: 'Glossmere that just works. Sign in and start dictating in seconds.',
          kicker: 'Your account',
          quote: 'One sign-in, then just hold the key and talk.',
          bottomNote: 'Free to start · no credit card',
        };
      }
      return {
        eyebrow: 'Workspace',
        title: input.connectionHeld ? "You're connected." : 'Connect your workspace.',
        subtitle: input.connectionHeld
          ? 'Signed in to your organization. Continue setup on the next step.'
          : 'Sign in with your Lark account to connect your workspace.',
        tagline: "Enterprise Tolvane runs on your organization's server — your data stays in your workspace.",
        kicker: 'Workspace sign-in',
        quote: 'One workspace login, then every device knows who you are.',
        bottomNote: input.workspaceOnly ? 'Reconnect to continue using Tolvane' : 'Managed by your organization',
      };
    case 'permissions':
      if (platform === 'linux') {
        return {
          eyebrow: 'Your desktop',
          title: 'What Tolvane needs here.',
          subtitle: 'A microphone through PulseAudio or PipeWire; the accessibility bus and an X display for reading fields and the record key.',
          tagline:
            'Linux has no permission prompts: Tolvane checks that a sound server has a microphone, that the accessibility bus answers and that your record key can be watched.',
          kicker: 'Privacy',
          quote: 'Audio goes only to your selected speech provider. Nothing is stored on our servers.',
          bottomNote: 'See what was found any time in Settings → Permissions',
        };
      }
      return {
        eyebrow: 'Permissions',
        title: mac ? 'A few system grants.' : 'One system grant.',
        subtitle: mac
          ? 'Three macOS permissions — one click each. Tolvane detects each grant automatically.'
          : 'Just microphone access. Tolvane detects the grant automatically.',
        tagline: mac
          ? 'macOS will ask you once for each permission. Tolvane detects each grant the moment it happens.'
          : `${osName} asks for microphone access the first time you record. Tolvane detects the grant the moment it happens.`,
        kicker: 'Privacy',
        quote: mac
          ? 'Speech recognition runs locally after the on-device model is installed. Nothing is stored on our servers.'
          : 'Audio goes only to your selected speech provider. Nothing is stored on our servers.',
        bottomNote: 'Change any time in Settings → Permissions',
      };
    case 'keys':
      if (!policy) {
        return {
          eyebrow: 'Speech recognition',
          title: input.policyError ? `Couldn’t check this ${machine}.` : 'Checking your speech setup…',
          subtitle: input.policyError ? 'Tolvane needs to identify this device before choosing its speech setup.' : 'This takes a moment.',
          tagline: 'Tolvane selects one reliable speech route for this device.',
          kicker: 'Speech setup',
          quote: 'Your processor and memory determine the local setup when one is needed.',
        };
      }
      if (cloud) {
        const readiness = input.cloudReadiness ?? 'checking';
        return {
          eyebrow: 'Cloud speech recognition',
          title:
            readiness === 'ready'
              ? 'Cloud Whisper is ready.'
              : readiness === 'no-key'
                ? 'Cloud Whisper needs a key.'
                : readiness === 'failed'
                  ? 'Cloud Whisper isn’t ready.'
                  : 'Checking Cloud Whisper…',
          subtitle: 'Tolvane uses DeepInfra Whisper speech recognition on this device. No local speech model download is needed.',
          tagline: 'Speak naturally. Tolvane transcribes when you release the key.',
          kicker: 'Cloud Whisper',
          quote:
            policy.cpu_family === 'intel'
              ? 'This Intel Mac uses the cloud speech engine for a reliable experience.'
              : `This ${mac ? 'PC' : machine} uses the cloud speech engine for a reliable experience.`,
        };
      }
      return {
        eyebrow: 'Local model',
        title: input.localReady ? 'Local speech model is ready.' : 'Installing your local speech model.',
        subtitle: input.localReady
          ? `${localModelName(policy)} is installed and selected for this ${machine}.`
          : `Tolvane selected ${localModelName(policy)} for this ${mac ? 'Apple Silicon Mac' : machine}. Download it before dictation can run.`,
        tagline: 'On-device speech keeps dictation local and avoids per-use speech cost.',
        kicker: 'Recommended · on-device',
        quote: 'This hardware-assigned model runs locally, privately, and offline.',
      };
    case 'hotkey':
      return {
        eyebrow: 'Hotkey',
        title: 'Pick your dictation key.',
        subtitle: mac
          ? 'Press the key you want to hold — any modifier, Caps Lock, or Fn. You can change it any time.'
          : 'Press the key you want to hold — any modifier or Caps Lock. You can change it any time.',
        tagline: 'One key to dictate. Your thumb learns it in a day.',
        kicker: 'Pro tip',
        quote: 'Most users settle on Caps Lock — it’s right under your finger.',
        bottomNote: `${toggle ? 'Tap' : 'Hold'} ${key} anywhere to dictate, once setup is done`,
      };
    case 'test':
      return {
        eyebrow: 'Try it',
        title: 'Your first dictation.',
        subtitle: toggle
          ? `Tap ${key} to start, speak, then tap again — Tolvane types polished text right into the box below. This is the real thing, not a demo.`
          : `Hold ${key} and speak, then release — Tolvane types polished text right into the box below. This is the real thing, not a demo.`,
        tagline: toggle ? 'Tap to start, speak, tap to send — and watch it land.' : 'Hold the key, speak, release — and watch it land.',
        kicker: 'Live',
        quote: 'This is exactly how dictation feels everywhere else in your apps.',
      };
  }
}

// The frame's counters: none on the welcome step, else "n of 6" at the top; the footer holds the
// step's own note, so the count is never shown twice.
export function frameCounters(index: number, count: number, bottomNote?: string) {
  return {
    topRight: index === 0 ? undefined : `${index + 1} of ${count}`,
    footer: bottomNote,
    back: index > 0,
  };
}

export const practicePlaceholder = (mode: RecordKeyMode, key: string) =>
  `${mode === 'toggle' ? 'Tap' : 'Hold'} ${key} and speak — your polished words appear here…`;

// The installed size as the download card writes it.
export function formatCardSize(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  if (bytes > 0) return `${Math.round(bytes / 1_000)} KB`;
  return '—';
}

export function downloadCardLabel(name: string, installed: boolean, sizeBytes: number, sizeHint: string, downloading: boolean): string {
  if (installed) return `${name} · ${sizeBytes > 0 ? formatCardSize(sizeBytes) : sizeHint}`;
  if (downloading) return `Downloading ${name}…`;
  return `${name} · ${sizeHint}`;
}

// Wave bars: a sine envelope so the strip swells in the middle, each bar on its own phase.
export const WAVE_BARS = 52;

const envelope = (m: number, n: number) => Math.pow(Math.sin(Math.PI * (m / (n - 1))), 0.62);
const oneDecimal = (value: number) => Math.round(value * 10) / 10;

export function waveHeights(t: number | null, n = WAVE_BARS): number[] {
  const out: number[] = [];
  for (let m = 0; m < n; m++) {
    const e = envelope(m, n);
    if (t === null) {
      out.push(oneDecimal(6 + 112 * e * 0.7));
      continue;
    }
    const w = 0.4 + 0.6 * (0.5 + 0.5 * Math.sin(t * (2.2 + (m % 7) * 0.5) + m * 12.9898));
    out.push(oneDecimal(6 + 112 * e * w * (0.32 + 0.2 * 0.85)));
  }
  return out;
}
