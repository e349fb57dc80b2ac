// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import type { LocalModelInfo } from '../../../../src/views/settings/speechModels';
import {
  SPEECH_SETUP_KEY,
  barWidth,
  cloudDescription,
  followsProgress,
  localForm,
  markSpeechSetupDone,
  parseSetupVersion,
  readSpeechSetupDue,
  setupPercent,
  speechSetupDue,
  type SetupInventory,
} from '../../../../src/views/workspace/speechSetupRules';

const model = (key: string, name: string, fields: Partial<LocalModelInfo> = {}): LocalModelInfo => ({
  key,
  name,
  installed: false,
  size_bytes: 496_000_000,
  size_hint: '~496 MB',
  recommended: false,
  active_for_dictation: false,
  required_for_meetings: false,
  ...fields,
});
const NEMO = 'Nemotron Streaming 3.5 (Q4)';
const nemotron = (fields: Partial<LocalModelInfo> = {}) => model('nemotron-q4', NEMO, { recommended: true, ...fields });
const oriserve = (fields: Partial<LocalModelInfo> = {}) => model('oriserve', 'Oriserve Hinglish', { size_hint: '~148 MB', ...fields });
const whisper = (fields: Partial<LocalModelInfo> = {}) => model('whisper-small', 'Whisper Small', fields);

const inv = (models: LocalModelInfo[], fields: Partial<SetupInventory> = {}): SetupInventory => ({
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  existing_compatible_model: null,
  reclaimable_bytes: 0,
  models,
  ...fields,
});

describe('the stored version', () => {
  it.each([
    [null, true],
    ['6', true],
    ['abc', true],
    ['0', true],
    ['-3', true],
    ['7', false],
    ['12', false],
    ['7abc', false],
  ])('%j shows the dialog: %s', (raw, due) => {
    expect(speechSetupDue(raw)).toBe(due);
  });

  it.each([
    ['6', 6],
    ['abc', 0],
    ['-3', 0],
    ['', 0],
  ])('parses %j as %d', (raw, value) => {
    expect(parseSetupVersion(raw)).toBe(value);
  });

  beforeEach(() => localStorage.clear());
  it('marking done writes 7, after which the dialog is no longer due', () => {
    localStorage.setItem(SPEECH_SETUP_KEY, '6');
    expect(readSpeechSetupDue()).toBe(true);
    markSpeechSetupDone();
    expect(localStorage.getItem(SPEECH_SETUP_KEY)).toBe('7');
    expect(readSpeechSetupDue()).toBe(false);
  });
});

describe('the local form', () => {
  const installedActive = nemotron({ installed: true, active_for_dictation: true });
  it.each([
    [
      'cleanup offer',
      inv([installedActive, whisper({ installed: true })], { reclaimable_bytes: 2_500_000_000 }),
      'Your dictation upgrade is ready.',
      `${NEMO} is active. You can remove an unused older dictation model now or keep it as a rollback.`,
      'Remove unused model · free 2.5 GB',
      'Keep as rollback and continue',
    ],
    [
      'small cleanup rounds up to a megabyte',
      inv([installedActive], { reclaimable_bytes: 512_000 }),
      'Your dictation upgrade is ready.',
      `${NEMO} is active. You can remove an unused older dictation model now or keep it as a rollback.`,
      'Remove unused model · free 1 MB',
      'Keep as rollback and continue',
    ],
    [
      'installed with an existing model',
      inv([nemotron({ installed: true }), whisper({ installed: true })], { existing_compatible_model: 'whisper-small' }),
      `${NEMO} is already downloaded.`,
      'Whisper Small is currently working. Use the recommended model or continue with your existing one.',
      `Use ${NEMO}`,
      'Continue with Whisper Small',
    ],
    [
      'installed and active, nothing to reclaim',
      inv([installedActive]),
      `${NEMO} is already downloaded.`,
      'The recommended local dictation model is verified and ready to use.',
      'Continue',
      null,
    ],
    [
      'not installed, oriserve working',
      inv([nemotron(), oriserve({ installed: true })], { existing_compatible_model: 'oriserve' }),
      'Oriserve Hinglish is already working.',
      `${NEMO} is recommended for dictation on this computer. Oriserve will remain installed because Meetings use it.`,
      `Upgrade to ${NEMO} · ~496 MB`,
      'Continue with Oriserve Hinglish',
    ],
    [
      'not installed, another model working',
      inv([nemotron(), whisper({ installed: true })], { existing_compatible_model: 'whisper-small' }),
      'Whisper Small is already working.',
      `${NEMO} is the balanced recommendation for this computer. You can upgrade or continue with Whisper Small.`,
      `Upgrade to ${NEMO} · ~496 MB`,
      'Continue with Whisper Small',
    ],
    ['nothing installed', inv([nemotron()]), `Install ${NEMO}.`, `Tolvane selected ${NEMO} for this computer.`, `Upgrade to ${NEMO} · ~496 MB`, null],
    [
      'no recommended row',
      inv([], { recommended_model: null }),
      'Install your local speech model.',
      'Tolvane selected a local model for this computer.',
      'Upgrade',
      null,
    ],
  ])('%s', (_name, inventory, title, description, primary, secondary) => {
    const form = localForm(inventory, null, 'linux');
    expect([form.title, form.description, form.primary.label, form.secondary?.label ?? null]).toEqual([title, description, primary, secondary]);
  });

  it('names the Mac on macOS only', () => {
    const inventory = inv([nemotron()]);
    expect(localForm(inventory, null, 'macos').description).toBe(`Tolvane selected ${NEMO} for this Mac.`);
    expect(localForm(inventory, null, 'windows').description).toBe(`Tolvane selected ${NEMO} for this PC.`);
  });

  it('the actions choose, finish or install as the case asks', () => {
    const existing = inv([nemotron({ installed: true }), whisper({ installed: true })], { existing_compatible_model: 'whisper-small' });
    expect([localForm(existing, null, 'linux').primary.action, localForm(existing, null, 'linux').secondary?.action]).toEqual([
      'choose-recommended',
      'choose-existing',
    ]);
    const cleanup = inv([nemotron({ installed: true, active_for_dictation: true })], { reclaimable_bytes: 1 });
    expect([localForm(cleanup, null, 'linux').primary.action, localForm(cleanup, null, 'linux').secondary?.action]).toEqual(['remove', 'finish']);
    expect(localForm(inv([nemotron()]), null, 'linux').primary.action).toBe('install');
  });

  it('shows the download while the recommended model is not yet installed', () => {
    const progress = { name: 'f', status: 'downloading', received: 124, total: 496 };
    const form = localForm(inv([nemotron()]), progress, 'linux');
    expect([form.installing, form.percent, form.primary.label]).toEqual([true, 25, 'Installing… 25%']);
    // Once the row says installed, a stale progress no longer counts as installing.
    expect(localForm(inv([nemotron({ installed: true })]), progress, 'linux').installing).toBe(false);
    expect(localForm(inv([nemotron()]), { ...progress, total: 0 }, 'linux').installing).toBe(false);
  });

  it('protects oriserve only when upgrading to nemotron with oriserve installed', () => {
    expect(localForm(inv([nemotron(), oriserve({ installed: true })]), null, 'linux').oriserveProtected).toBe(true);
    expect(localForm(inv([nemotron(), oriserve()]), null, 'linux').oriserveProtected).toBe(false);
    expect(localForm(inv([whisper(), oriserve({ installed: true })], { recommended_model: 'whisper-small' }), null, 'linux').oriserveProtected).toBe(false);
  });
});

describe('the percentage and the bar', () => {
  it.each([
    [{ received: 0, total: 0 }, null],
    [{ received: 1, total: 3 }, 33],
    [{ received: 2, total: 3 }, 67],
    [{ received: 9, total: 3 }, 100],
  ])('%j is %j', (p, expected) => {
    expect(setupPercent({ name: 'f', status: 'downloading', ...p })).toBe(expected);
  });

  it.each([
    [null, '4%'],
    [2, '4%'],
    [60, '60%'],
  ])('a percentage of %j draws %s', (percent, width) => {
    expect(barWidth(percent)).toBe(width);
  });
});

describe('the cloud form', () => {
  it.each([
    ['macos', 'intel', 'This Intel Mac now uses'],
    ['macos', 'apple', 'This Mac now uses'],
    ['windows', 'intel', 'Windows now uses'],
    ['linux', 'intel', 'Linux now uses'],
    [null, 'windows_or_other', 'This computer now uses'],
    ['freebsd', 'windows_or_other', 'This computer now uses'],
  ])('on %s with a %s processor the text begins %j', (platform, cpu, start) => {
    expect(cloudDescription({ setup_kind: 'cloud_locked', cpu_family: cpu }, platform)).toBe(
      `${start} DeepInfra cloud speech recognition for dictation. No local dictation download is needed.`,
    );
  });

  it.each([
    [inv([nemotron()]), true],
    [inv([nemotron()], { setup_kind: 'cloud_locked' }), false],
    [inv([], { recommended_model: null }), false],
    [null, false],
  ])('follows progress events: %#', (inventory, expected) => {
    expect(followsProgress(inventory)).toBe(expected);
  });
});
