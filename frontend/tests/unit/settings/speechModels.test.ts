import { describe, expect, it } from 'vitest';
import {
  CLOUD_ROUTE,
  deletedNotice,
  downloadPercent,
  formatModelSize,
  freeLabel,
  freedNotice,
  localModelToChoose,
  localRouteDescription,
  modelDownloadDescriptor,
  panelState,
  panelSubtitle,
  progressFor,
  recommendedCard,
  storageProtected,
  storageText,
  type LocalModelInfo,
  type LocalModelInventory,
} from '../../../src/views/settings/speechModels';

const model = (key: string, name: string, fields: Partial<LocalModelInfo> = {}): LocalModelInfo => ({
  key,
  name,
  installed: false,
  size_bytes: 148_000_000,
  size_hint: '~148 MB',
  recommended: false,
  active_for_dictation: false,
  required_for_meetings: false,
  ...fields,
});

const ori = (fields: Partial<LocalModelInfo> = {}) => model('oriserve', 'Oriserve Hinglish', { required_for_meetings: true, ...fields });
const nemo = (fields: Partial<LocalModelInfo> = {}) =>
  model('nemotron-q4', 'Nemotron Q4', { size_bytes: 496_000_000, size_hint: '~496 MB', recommended: true, ...fields });

const inv = (models: LocalModelInfo[], fields: Partial<LocalModelInventory> = {}): LocalModelInventory => ({
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  selected_model: 'oriserve',
  reclaimable_bytes: 0,
  models,
  ...fields,
});

const local = { setup_kind: 'local_required', local_model_name: 'Nemotron Q4' };

describe('formatModelSize', () => {
  it.each([
    [1_500_000_000, '1.5 GB'],
    [1_000_000_000, '1.0 GB'],
    [999_999_999, '1000 MB'],
    [148_000_000, '148 MB'],
    [400_000, '1 MB'],
    [1, '1 MB'],
    [0, '1 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatModelSize(bytes)).toBe(text);
  });
});

describe('modelDownloadDescriptor', () => {
  it.each([
    ['nemotron-q4', 'download_nemotron_model', { variant: 'q4' }, 'nemotron-model-download', 'nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf'],
    ['nemotron-q8', 'download_dictation_model', {}, 'meeting-model-download', 'ggml-oriserve-hinglish-fp16.bin'],
    ['oriserve', 'download_dictation_model', {}, 'meeting-model-download', 'ggml-oriserve-hinglish-fp16.bin'],
    [null, 'download_dictation_model', {}, 'meeting-model-download', 'ggml-oriserve-hinglish-fp16.bin'],
  ])('%s downloads with %s', (key, command, args, event, fileName) => {
    expect(modelDownloadDescriptor(key)).toEqual({ command, args, event, fileName });
  });
});

describe('download progress', () => {
  const file = 'nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf';
  it.each([
    [{ name: file, status: 'downloading', received: 50, total: 200 }, 25],
    [{ name: file, status: 'downloading', received: 1, total: 3 }, 33],
    [{ name: file, status: 'downloading', received: 300, total: 200 }, 100],
    [{ name: file, status: 'downloading', received: 300, total: 0 }, null],
  ])('%j shows %s', (payload, percent) => {
    expect(downloadPercent(progressFor(payload, file))).toBe(percent);
  });

  it('ignores another file, and a payload that is not a record', () => {
    expect(progressFor({ name: 'other.bin', status: 'downloading', received: 1, total: 2 }, file)).toBeNull();
    expect(progressFor('downloading', file)).toBeNull();
    expect(downloadPercent(null)).toBeNull();
  });
});

describe('panel state', () => {
  it.each([
    ['local route, recommended installed and active', 'local', inv([ori({ installed: true }), nemo({ installed: true, active_for_dictation: true })]), {
      title: 'Nemotron Q4',
      text: 'Installed and selected for local dictation.',
      action: 'ready',
    }],
    ['local route, recommended installed, another model active', 'local', inv([ori({ installed: true, active_for_dictation: true }), nemo({ installed: true })]), {
      title: 'Oriserve Hinglish',
      text: 'Oriserve Hinglish is your retained working model. Nemotron Q4 remains recommended.',
      action: 'use',
    }],
    ['local route, recommended missing', 'local', inv([ori({ installed: true, active_for_dictation: true }), nemo()]), {
      title: 'Oriserve Hinglish',
      text: 'Oriserve Hinglish is your retained working model. Nemotron Q4 remains recommended.',
      action: 'download',
    }],
    ['cloud route, recommended missing', CLOUD_ROUTE, inv([ori(), nemo()]), {
      title: 'Nemotron Q4',
      text: '~496 MB download required. Tolvane will switch Dictation to local when it is ready.',
      action: 'download',
    }],
    ['cloud route, recommended installed', CLOUD_ROUTE, inv([ori(), nemo({ installed: true })]), null],
    ['no recommended row', 'local', inv([ori({ installed: true })], { recommended_model: 'nemotron-q8' }), null],
  ])('%s', (_name, route, inventory, card) => {
    expect(recommendedCard(local, panelState({ dictation_stt: route }, inventory))).toEqual(card);
  });

  it('says where the file goes, with no download, when the build has no download address', () => {
    const placement = { folder: '/home/u/.local/share/Glossmere/models', file_name: 'ggml-oriserve-hinglish-fp16.bin' };
    const sentence =
      'This build of Tolvane has no download address for Oriserve Hinglish, so put the file ggml-oriserve-hinglish-fp16.bin ' +
      'in the folder /home/u/.local/share/Glossmere/models and Tolvane will use it from there.';
    const oriserveRecommended = { recommended_model: 'oriserve', whisper_model_placement: placement };
    expect(recommendedCard(local, panelState({ dictation_stt: CLOUD_ROUTE }, inv([ori(), nemo()], oriserveRecommended)))).toEqual({
      title: 'Oriserve Hinglish',
      text: sentence,
      action: 'place',
    });
    // Another model kept for dictation does not hide where the missing one goes.
    const kept = inv([ori(), nemo({ installed: true, active_for_dictation: true })], oriserveRecommended);
    expect(recommendedCard(local, panelState({ dictation_stt: 'local' }, kept))).toMatchObject({ text: sentence, action: 'place' });
    // Only the whisper model is placed by hand; the Nemotron download is offered as before.
    expect(recommendedCard(local, panelState({ dictation_stt: CLOUD_ROUTE }, inv([ori(), nemo()], { whisper_model_placement: placement }))))
      .toMatchObject({ action: 'download' });
    // Once the file is there the card is the installed one's.
    expect(recommendedCard(local, panelState({ dictation_stt: 'local' }, inv([ori({ installed: true, active_for_dictation: true })], oriserveRecommended))))
      .toMatchObject({ action: 'ready' });
  });

  it('shows no recommended card when the machine is locked to the cloud', () => {
    const state = panelState({ dictation_stt: 'local' }, inv([nemo()]));
    expect(recommendedCard({ setup_kind: 'cloud_locked' }, state)).toBeNull();
  });

  it('takes any route other than the cloud one as local', () => {
    expect(panelState({ dictation_stt: 'whatever' }, inv([])).local).toBe(true);
    expect(panelState({ dictation_stt: CLOUD_ROUTE }, inv([])).local).toBe(false);
  });

  it.each([
    [inv([ori({ active_for_dictation: true }), nemo()]), 'Oriserve Hinglish · private and no per-use speech cost'],
    [inv([ori(), nemo()]), 'Nemotron Q4 · private and no per-use speech cost'],
    [inv([ori()], { recommended_model: null }), 'Recommended local model · private and no per-use speech cost'],
  ])('describes the local route', (inventory, text) => {
    expect(localRouteDescription(panelState({}, inventory))).toBe(text);
  });

  it.each([
    [{ setup_kind: 'cloud_locked' }, 'windows', 'Cloud Whisper is fixed for dictation on this device. Local files are used only by Meetings.'],
    [local, 'windows', 'This PC recommends Nemotron Q4.'],
    [local, 'linux', 'This computer recommends Nemotron Q4.'],
    [local, 'macos', 'This Mac recommends Nemotron Q4.'],
    [{ setup_kind: 'local_required' }, 'linux', 'This computer recommends local speech recognition.'],
  ])('subtitle of %j on %s', (policy, platform, text) => {
    expect(panelSubtitle(policy, platform)).toBe(text);
  });
});

describe('storage card', () => {
  it('lists the installed models with their sizes, and the protection note', () => {
    const state = panelState({}, inv([ori({ installed: true }), nemo({ installed: true, size_bytes: 1_200_000_000 })]));
    expect(storageText(state)).toBe('Oriserve Hinglish (148 MB) · Nemotron Q4 (1.2 GB)');
    expect(storageProtected(state)).toBe(true);
  });

  it('says when nothing is installed', () => {
    const state = panelState({}, inv([ori(), nemo()]));
    expect(storageText(state)).toBe('No local speech models are installed.');
    expect(storageProtected(state)).toBe(false);
  });

  it.each([
    [0, null],
    [400_000, 'Free 1 MB'],
    [1_500_000_000, 'Free 1.5 GB'],
  ])('%d reclaimable bytes label %s', (bytes, label) => {
    expect(freeLabel(inv([], { reclaimable_bytes: bytes }))).toBe(label);
  });
});

describe('notices and the local model to choose', () => {
  it('names what the clean-ups removed', () => {
    const removed = [
      { key: 'a', name: 'A', size_bytes: 1 },
      { key: 'b', name: 'B', size_bytes: 1 },
    ];
    expect(freedNotice({ removed, freed_bytes: 1_500_000_000 })).toBe('Removed A, B and freed 1.5 GB.');
    expect(freedNotice({ removed: [], freed_bytes: 0 })).toBe('No unused local dictation models were found.');
    expect(deletedNotice({ removed, freed_bytes: 400_000 })).toBe('Deleted all local speech models and freed 1 MB.');
    expect(deletedNotice({ removed: [], freed_bytes: 0 })).toBe('No local speech models were installed.');
  });

  it.each([
    ['the selected model when installed', inv([ori({ installed: true }), nemo({ installed: true })]), 'oriserve'],
    ['an installed recommended one otherwise', inv([ori(), nemo({ installed: true })]), 'nemotron-q4'],
    ['nothing when neither is on disk', inv([ori(), nemo()]), null],
    ['nothing when only an unrecommended, unselected model is on disk', inv([ori({ installed: true }), nemo()], { selected_model: 'nemotron-q4' }), null],
  ])('chooses %s', (_name, inventory, key) => {
    expect(localModelToChoose(inventory)).toBe(key);
  });
});
