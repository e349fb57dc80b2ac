// The keys that can start dictation, how a stored key identifier is shown on each platform, the
// capture decision of the hotkey picker, and the shortcut formatter. PC platforms take the
// Windows forms, except that Linux calls the Windows key "Super"; a missing platform counts as
// macOS, as the picker's callers may have no snapshot.
import { platformFamily } from '../shell/platform';

export type RecordKeyId =
  | 'caps_lock'
  | 'right_command'
  | 'right_control'
  | 'right_option'
  | 'fn'
  | 'left_command'
  | 'left_control'
  | 'left_option'
  | 'right_shift'
  | 'left_shift';

export interface RecordKeyChoice {
  id: RecordKeyId;
  glyph: string;
  label: string;
}

interface CatalogRow {
  id: RecordKeyId;
  pc: { glyph: string; label: string } | null;
  mac: { glyph: string; label: string };
}

export const RECORD_KEY_CATALOG: readonly CatalogRow[] = [
  { id: 'caps_lock', pc: { glyph: '⇪', label: 'Caps Lock' }, mac: { glyph: '⇪', label: 'Caps Lock' } },
  { id: 'right_command', pc: { glyph: '⊞', label: 'Right Win' }, mac: { glyph: '⌘', label: 'Right ⌘' } },
  { id: 'right_control', pc: { glyph: 'Ctrl', label: 'Right Ctrl' }, mac: { glyph: '⌃', label: 'Right ⌃' } },
  { id: 'right_option', pc: { glyph: 'Alt', label: 'Right Alt' }, mac: { glyph: '⌥', label: 'Right ⌥' } },
  { id: 'fn', pc: null, mac: { glyph: 'fn', label: 'Fn / Globe' } },
  { id: 'left_command', pc: { glyph: '⊞', label: 'Left Win' }, mac: { glyph: '⌘', label: 'Left ⌘' } },
  { id: 'left_control', pc: { glyph: 'Ctrl', label: 'Left Ctrl' }, mac: { glyph: '⌃', label: 'Left ⌃' } },
  { id: 'left_option', pc: { glyph: 'Alt', label: 'Left Alt' }, mac: { glyph: '⌥', label: 'Left ⌥' } },
  { id: 'right_shift', pc: { glyph: '⇧', label: 'Right Shift' }, mac: { glyph: '⇧', label: 'Right ⇧' } },
  { id: 'left_shift', pc: { glyph: '⇧', label: 'Left Shift' }, mac: { glyph: '⇧', label: 'Left ⇧' } },
];

export const DEFAULT_RECORD_KEY: RecordKeyId = 'caps_lock';

const isPc = (platform: string | null | undefined) => platformFamily(platform, 'mac') === 'pc';

// The Windows-logo key is "Super" on a Linux desktop.
const LINUX_LOOKS: Partial<Record<RecordKeyId, { glyph: string; label: string }>> = {
  right_command: { glyph: 'Super', label: 'Right Super' },
  left_command: { glyph: 'Super', label: 'Left Super' },
};

export function recordKeyChoices(platform: string | null | undefined): RecordKeyChoice[] {
  const pc = isPc(platform);
  const linux = platform === 'linux';
  const out: RecordKeyChoice[] = [];
  for (const row of RECORD_KEY_CATALOG) {
    const look = pc ? ((linux && LINUX_LOOKS[row.id]) || row.pc) : row.mac;
    if (look) out.push({ id: row.id, ...look });
  }
  return out;
}

export function resolveRecordKey(id: string | null | undefined, platform: string | null | undefined): RecordKeyChoice {
  const found = recordKeyChoices(platform).find((choice) => choice.id === id);
  return found ?? { id: 'caps_lock', glyph: '⇪', label: 'Caps Lock' };
}

const CODES: Record<string, RecordKeyId> = {
  MetaLeft: 'left_command',
  MetaRight: 'right_command',
  ControlLeft: 'left_control',
  ControlRight: 'right_control',
  AltLeft: 'left_option',
  AltRight: 'right_option',
  ShiftLeft: 'left_shift',
  ShiftRight: 'right_shift',
  CapsLock: 'caps_lock',
};

export const recordKeyFromCode = (code: string): RecordKeyId | null =>
  Object.prototype.hasOwnProperty.call(CODES, code) ? CODES[code] : null;

export type RecordKeyMode = 'hold' | 'toggle';

export const recordKeyMode = (id: string, platform: string | null | undefined): RecordKeyMode =>
  id === 'caps_lock' && !isPc(platform) ? 'toggle' : 'hold';

export interface RecordKeyWarning {
  severity: 'warning';
  text: string;
}

const LEFT_HAND = 'Left-hand modifiers fire during normal keyboard shortcuts — a right-hand key is usually calmer.';

export function recordKeyWarning(id: string, platform: string | null | undefined): RecordKeyWarning | null {
  const pc = isPc(platform);
  const warn = (text: string): RecordKeyWarning => ({ severity: 'warning', text });
  switch (id) {
    case 'caps_lock':
      return warn(
        pc
          ? 'While Caps Lock is your trigger, you can’t use it to type in ALL CAPS.'
          : 'Caps Lock taps to start/stop (not hold), and typing in ALL CAPS is disabled while it’s your trigger.',
      );
    case 'fn':
      return warn('Fn / Globe also opens macOS Dictation or the emoji picker — if it double-fires, pick a modifier instead.');
    case 'right_command':
      if (platform === 'linux') return warn('Many desktops open their launcher on the Super key — some apps may steal it.');
      return warn(
        pc
          ? 'The right Windows key opens the Start menu — some apps may steal it.'
          : 'Some apps bind Right ⌘ — if it doesn’t fire in one, try a different modifier.',
      );
    case 'left_command':
      if (platform === 'linux') return warn('Many desktops open their launcher on the left Super key.');
      return pc ? warn('The left Windows key opens the Start menu.') : null;
    case 'left_option':
    case 'left_control':
    case 'left_shift':
      return warn(LEFT_HAND);
    default:
      return null;
  }
}

// A PC keyboard's Fn key never reaches the system, so only macOS offers it.
export const CAPTURE_HINT = 'That key can’t be held to talk — pick a modifier, Caps Lock, or Fn.';
export const PC_CAPTURE_HINT = 'That key can’t be held to talk — pick a modifier or Caps Lock.';

// What a key press does while the picker listens: cancel on Escape, report a known key, or keep
// listening with a hint.
export type CaptureDecision = { kind: 'cancel' } | { kind: 'choose'; id: RecordKeyId } | { kind: 'hint'; text: string };

export function captureDecision(key: { key: string; code: string }, platform?: string | null): CaptureDecision {
  if (key.key === 'Escape' || key.code === 'Escape') return { kind: 'cancel' };
  const id = recordKeyFromCode(key.code);
  return id ? { kind: 'choose', id } : { kind: 'hint', text: isPc(platform) ? PC_CAPTURE_HINT : CAPTURE_HINT };
}

const MAC_TOKENS: Record<string, string> = {
  cmd: '⌘',
  command: '⌘',
  meta: '⌘',
  mod: '⌘',
  super: '⌘',
  ctrl: '⌃',
  control: '⌃',
  opt: '⌥',
  option: '⌥',
  alt: '⌥',
  shift: '⇧',
  enter: '↵',
  return: '↵',
  esc: '⎋',
  escape: '⎋',
  tab: '⇥',
  backspace: '⌫',
  delete: '⌦',
  space: 'Space',
  right_option: 'Right Option',
  caps_lock: 'Caps Lock',
  fn: 'Fn',
};

const PC_TOKENS: Record<string, string> = {
  cmd: 'Ctrl',
  command: 'Ctrl',
  meta: 'Ctrl',
  mod: 'Ctrl',
  super: 'Win',
  ctrl: 'Ctrl',
  control: 'Ctrl',
  opt: 'Alt',
  option: 'Alt',
  alt: 'Alt',
  shift: 'Shift',
  enter: 'Enter',
  return: 'Enter',
  esc: 'Esc',
  escape: 'Esc',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  space: 'Space',
  right_option: 'Right Alt',
  caps_lock: 'Caps Lock',
  fn: 'Caps Lock',
};

const LINUX_TOKENS: Record<string, string> = { ...PC_TOKENS, super: 'Super' };

const GLYPH_TOKENS: Record<string, string> = {
  '⌘': 'cmd',
  '⌃': 'ctrl',
  '⌥': 'opt',
  '⇧': 'shift',
  '↵': 'enter',
  '⏎': 'enter',
  '⎋': 'esc',
  '⇥': 'tab',
  '⌫': 'backspace',
  '⌦': 'delete',
};

function tokensOf(piece: string): string[] {
  const out: string[] = [];
  let run = '';
  for (const ch of piece) {
    const token = GLYPH_TOKENS[ch];
    if (token === undefined) {
      run += ch;
      continue;
    }
    out.push(run, token);
    run = '';
  }
  out.push(run);
  return out;
}

const titleWords = (token: string) =>
  token
    .split('_')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');

// Only "macos" takes the glyph forms; every other platform spells the keys out.
export function formatShortcut(combination: string, platform: string | null | undefined): string {
  const mac = platform === 'macos';
  const table = mac ? MAC_TOKENS : platform === 'linux' ? LINUX_TOKENS : PC_TOKENS;
  const tokens = combination
    .split('+')
    .flatMap((piece) => tokensOf(piece.trim()))
    .map((token) => token.trim().toLowerCase())
    .filter((token) => token !== '');
  const shown = tokens.map((token) => {
    if (Object.prototype.hasOwnProperty.call(table, token)) return table[token];
    return [...token].length === 1 ? token.toUpperCase() : titleWords(token);
  });
  return shown.join(mac ? '' : '+');
}
