import { describe, expect, it } from 'vitest';
import {
  CAPTURE_HINT,
  PC_CAPTURE_HINT,
  captureDecision,
  formatShortcut,
  recordKeyChoices,
  recordKeyFromCode,
  recordKeyMode,
  recordKeyWarning,
  resolveRecordKey,
} from '../../../src/views/recordKeys';

describe('record-key catalogue', () => {
  it('offers nine keys on PC platforms, fn left out, and all ten elsewhere, in catalogue order', () => {
    const pc = recordKeyChoices('windows').map((c) => c.id);
    expect(pc).toEqual([
      'caps_lock',
      'right_command',
      'right_control',
      'right_option',
      'left_command',
      'left_control',
      'left_option',
      'right_shift',
      'left_shift',
    ]);
    expect(recordKeyChoices('linux').map((c) => c.id)).toEqual(pc);
    expect(recordKeyChoices('macos').map((c) => c.id)).toEqual([...pc.slice(0, 4), 'fn', ...pc.slice(4)]);
    expect(recordKeyChoices(undefined)).toEqual(recordKeyChoices('macos'));
  });

  it.each([
    ['right_option', 'windows', 'Alt', 'Right Alt'],
    ['right_option', 'macos', '⌥', 'Right ⌥'],
    ['left_command', 'windows', '⊞', 'Left Win'],
    ['left_command', 'linux', 'Super', 'Left Super'],
    ['right_command', 'linux', 'Super', 'Right Super'],
    ['right_control', 'linux', 'Ctrl', 'Right Ctrl'],
    ['right_command', null, '⌘', 'Right ⌘'],
    ['fn', 'macos', 'fn', 'Fn / Globe'],
    ['fn', 'windows', '⇪', 'Caps Lock'],
    ['something_else', 'macos', '⇪', 'Caps Lock'],
    [null, 'windows', '⇪', 'Caps Lock'],
  ])('resolveRecordKey(%j, %j) shows %s %s', (id, platform, glyph, label) => {
    const shown = resolveRecordKey(id, platform);
    expect(shown).toEqual({ id: shown.id, glyph, label });
    if (label === 'Caps Lock') expect(shown.id).toBe('caps_lock');
  });

  it.each([
    ['AltRight', 'right_option'],
    ['MetaLeft', 'left_command'],
    ['ShiftRight', 'right_shift'],
    ['CapsLock', 'caps_lock'],
    ['KeyA', null],
    ['Fn', null],
    ['toString', null],
  ])('recordKeyFromCode(%s) = %s', (code, id) => {
    expect(recordKeyFromCode(code)).toBe(id);
  });

  it('every key is held on PC platforms; only Caps Lock toggles on macOS', () => {
    for (const choice of recordKeyChoices('windows')) expect(recordKeyMode(choice.id, 'windows')).toBe('hold');
    const toggles = recordKeyChoices('macos').filter((c) => recordKeyMode(c.id, 'macos') === 'toggle');
    expect(toggles.map((c) => c.id)).toEqual(['caps_lock']);
  });

  it.each<[string, string, string | null]>([
    ['caps_lock', 'windows', 'While Caps Lock is your trigger, you can’t use it to type in ALL CAPS.'],
    ['caps_lock', 'macos', 'Caps Lock taps to start/stop (not hold), and typing in ALL CAPS is disabled while it’s your trigger.'],
    ['right_command', 'windows', 'The right Windows key opens the Start menu — some apps may steal it.'],
    ['right_command', 'macos', 'Some apps bind Right ⌘ — if it doesn’t fire in one, try a different modifier.'],
    ['left_command', 'windows', 'The left Windows key opens the Start menu.'],
    ['left_command', 'macos', null],
    ['right_command', 'linux', 'Many desktops open their launcher on the Super key — some apps may steal it.'],
    ['left_command', 'linux', 'Many desktops open their launcher on the left Super key.'],
    ['left_shift', 'macos', 'Left-hand modifiers fire during normal keyboard shortcuts — a right-hand key is usually calmer.'],
    ['left_control', 'windows', 'Left-hand modifiers fire during normal keyboard shortcuts — a right-hand key is usually calmer.'],
    ['fn', 'windows', 'Fn / Globe also opens macOS Dictation or the emoji picker — if it double-fires, pick a modifier instead.'],
    ['right_shift', 'windows', null],
    ['right_option', 'macos', null],
  ])('recordKeyWarning(%s, %s)', (id, platform, text) => {
    expect(recordKeyWarning(id, platform)).toEqual(text === null ? null : { severity: 'warning', text });
  });
});

describe('capture decision', () => {
  it.each([
    [{ key: 'Escape', code: 'Escape' }, { kind: 'cancel' }],
    [{ key: 'AltGraph', code: 'AltRight' }, { kind: 'choose', id: 'right_option' }],
    [{ key: 'Control', code: 'ControlLeft' }, { kind: 'choose', id: 'left_control' }],
    [{ key: 'a', code: 'KeyA' }, { kind: 'hint', text: CAPTURE_HINT }],
    [{ key: 'F5', code: 'F5' }, { kind: 'hint', text: CAPTURE_HINT }],
  ])('%j → %j', (key, decision) => {
    expect(captureDecision(key)).toEqual(decision);
  });

  it('offers no Fn key on a PC keyboard', () => {
    expect(captureDecision({ key: 'a', code: 'KeyA' }, 'linux')).toEqual({ kind: 'hint', text: PC_CAPTURE_HINT });
    expect(PC_CAPTURE_HINT).not.toContain('Fn');
  });
});

describe('formatShortcut', () => {
  it.each([
    ['ctrl+n', 'windows', 'Ctrl+N'],
    ['ctrl+n', 'macos', '⌃N'],
    ['cmd+enter', 'windows', 'Ctrl+Enter'],
    ['cmd+enter', 'macos', '⌘↵'],
    ['ctrl', 'windows', 'Ctrl'],
    ['⌘⇧p', 'macos', '⌘⇧P'],
    ['⌘⇧p', 'windows', 'Ctrl+Shift+P'],
    [' Super + page_up ', 'linux', 'Super+Page Up'],
    ['super+k', 'windows', 'Win+K'],
    ['fn', 'windows', 'Caps Lock'],
    ['fn', 'macos', 'Fn'],
    ['shift+⏎', 'macos', '⇧↵'],
    ['alt++', 'windows', 'Alt'],
    ['opt+space', undefined, 'Alt+Space'],
  ])('%j on %s gives %j', (combo, platform, text) => {
    expect(formatShortcut(combo, platform)).toBe(text);
  });
});
