// Every user-facing error text: a raw error (from the core, the backend or the browser) becomes a
// short sentence, with one action when a known cause can be recognised.
import { BUILD_PLATFORM } from './platform';

export type ErrorActionKind = 'retry' | 'mic' | 'accessibility' | 'input-monitoring';

export interface DescribedError {
  message: string;
  action?: { label: string; kind: ErrorActionKind };
}

export const DEFAULT_ERROR_FALLBACK = 'Something went wrong. Please try again.';

// The settings page that grants each missing permission.
export const PERMISSION_SETTINGS_COMMAND: Record<Exclude<ErrorActionKind, 'retry'>, string> = {
  mic: 'open_microphone_settings',
  accessibility: 'open_accessibility_settings',
  'input-monitoring': 'open_input_monitoring_settings',
};

interface Rule {
  test: RegExp;
  described: DescribedError;
  // The desktop's sound settings help with this one: offered when the program found some.
  soundSettings?: true;
}

const retry = (label = 'Try again') => ({ label, kind: 'retry' as const });

// Linux has no permission to grant and no settings page for one: these rules say what is missing
// on the desktop and offer no button that would do nothing; only the desktop's sound settings, when
// it has some, are offered for the sound. They come first, so that a sound server that refuses the
// connection is not taken for the network.
const LINUX_RULES: Rule[] = [
  {
    test: /(pulseaudio|pipewire|sound) server/,
    described: { message: 'Tolvane can’t reach a sound server — start PulseAudio or PipeWire, then try again.' },
    soundSettings: true,
  },
  {
    test: /microphone|mic access|no input device|permission.*(mic|audio)|audio.*permission/,
    described: { message: 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.' },
    soundSettings: true,
  },
  {
    test: /accessibility|at-spi|not trusted|axis|typing.*permission|paste.*permission/,
    described: { message: 'The accessibility bus doesn’t answer — Tolvane types without reading the field first.' },
  },
  {
    test: /input monitoring|listen.*key|hotkey.*permission|x display/,
    described: { message: 'Tolvane can’t watch the record key — it needs an X display where no other program holds that key.' },
  },
];

// The permission rules of the systems that grant access in their settings.
const GRANT_RULES: Rule[] = [
  {
    test: /microphone|mic access|no input device|permission.*(mic|audio)|audio.*permission/,
    described: {
      message: 'Tolvane can’t hear your microphone — grant Microphone access to record.',
      action: { label: 'Open Microphone settings', kind: 'mic' },
    },
  },
  {
    test: /accessibility|not trusted|axis|cgevent.*post|typing.*permission|paste.*permission/,
    described: {
      message: 'Tolvane can’t type into apps yet — grant Accessibility access.',
      action: { label: 'Open Accessibility settings', kind: 'accessibility' },
    },
  },
  {
    test: /input monitoring|cgeventtap|event tap|listen.*key|hotkey.*permission/,
    described: {
      message: 'Tolvane can’t see the hotkey — grant Input Monitoring access.',
      action: { label: 'Open Input Monitoring settings', kind: 'input-monitoring' },
    },
  },
];

// Order matters: the first match wins ("connection timed out" is a time-out, not a network error).
const COMMON_RULES: Rule[] = [
  {
    test: /deepinfra.*(rate.?limit|429)|x-ratelimit/,
    described: { message: 'DeepInfra rate limit hit — wait a moment and try again.', action: retry() },
  },
  {
    test: /timed? ?out|timeout|deadline/,
    described: { message: 'That took too long — check your connection and try again.', action: retry() },
  },
  {
    test: /network|connection|connect|dns|resolve|unreachable|refused|reset|fetch|socket|tls|ssl|502|503|504|http 5\d\d/,
    described: { message: 'Couldn’t reach the server — check your internet and try again.', action: retry() },
  },
  {
    test: /sha-?256|integrity|corrupt|checksum|hash mismatch/,
    described: { message: 'The download was corrupted — re-download to fix it.', action: retry('Re-download') },
  },
];

const OFFLINE: DescribedError = {
  message: 'You’re offline — connect to the internet and try again.',
  action: retry(),
};

function rawText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return '';
}

function browserOffline(): boolean {
  const nav = (globalThis as { navigator?: { onLine?: boolean } }).navigator;
  return nav?.onLine === false;
}

function copy(described: DescribedError): DescribedError {
  return described.action ? { message: described.message, action: { ...described.action } } : { message: described.message };
}

const SOUND_SETTINGS_ACTION = { label: 'Open Sound settings', kind: 'mic' as const };

function described(rule: Rule, soundSettings: string | null | undefined): DescribedError {
  if (rule.soundSettings && soundSettings) return { message: rule.described.message, action: { ...SOUND_SETTINGS_ACTION } };
  return copy(rule.described);
}

const RULES_LINUX = [...LINUX_RULES, ...COMMON_RULES];
const RULES_GRANTING = [...GRANT_RULES, ...COMMON_RULES];

// `platform` is the snapshot's; none is this build's own platform. `soundSettings` is the desktop's
// sound settings program (`get_sound_settings`); none: there is none, or the page did not ask.
export function describeError(
  error: unknown,
  fallback = DEFAULT_ERROR_FALLBACK,
  platform?: string | null,
  soundSettings?: string | null,
): DescribedError {
  if (browserOffline()) return copy(OFFLINE);
  const raw = rawText(error);
  const lower = raw.toLowerCase();
  const rules = (platform || BUILD_PLATFORM) === 'linux' ? RULES_LINUX : RULES_GRANTING;
  for (const rule of rules) {
    if (rule.test.test(lower)) return described(rule, soundSettings);
  }
  const trimmed = raw.trim();
  return { message: trimmed === '' ? fallback : trimmed };
}

// Whether the desktop's sound settings would help with `error` (a sound server or microphone
// error), so that a caller asks for them (`get_sound_settings`) only then.
export function soundSettingsHelp(error: unknown, platform?: string | null): boolean {
  if ((platform || BUILD_PLATFORM) !== 'linux') return false;
  const lower = rawText(error).toLowerCase();
  const rule = RULES_LINUX.find((r) => r.test.test(lower));
  return rule?.soundSettings === true;
}

export function errorText(error: unknown, fallback = DEFAULT_ERROR_FALLBACK, platform?: string | null): string {
  return describeError(error, fallback, platform).message;
}

// A plain record that already carries its message is shown as it is; anything else is described.
export function noticeContent(error: unknown, platform?: string | null, soundSettings?: string | null): DescribedError | null {
  if (error === null || error === undefined || error === '') return null;
  if (
    typeof error === 'object' &&
    !(error instanceof Error) &&
    typeof (error as { message?: unknown }).message === 'string'
  ) {
    return error as DescribedError;
  }
  return describeError(error, DEFAULT_ERROR_FALLBACK, platform, soundSettings);
}

// Whether the notice shows its action button: a retry needs the caller's handler, a permission
// action never does.
export function showsAction(described: DescribedError, canRetry: boolean): boolean {
  if (!described.action) return false;
  return described.action.kind !== 'retry' || canRetry;
}
