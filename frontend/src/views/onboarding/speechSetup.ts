// The model step's dealings with the core: which speech route this device takes, whether its local
// model is on disk, and the download that puts it there. The core is reached through `call`, so
// the rules run the same against the bridge and against a test's table.
import { rejectionText } from '../../shell/bridge';
import { errorText } from '../../shell/errors';
import { modelDownloadDescriptor, progressFor, type DownloadProgress } from '../settings/speechModels';

export type CoreCall = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface SetupPolicy {
  platform?: string;
  cpu_family?: string;
  setup_kind?: string;
  local_model?: string | null;
  local_model_name?: string | null;
  local_model_size_hint?: string | null;
  [key: string]: unknown;
}

export interface ModelStatus {
  installed?: boolean;
  size_bytes?: number;
  [key: string]: unknown;
}

export const NEMOTRON_KEY = 'nemotron-q4';
export const HINGLISH_FILE = modelDownloadDescriptor('oriserve').fileName;
export const NEMOTRON_FILE = modelDownloadDescriptor(NEMOTRON_KEY).fileName;
export const DEFAULT_LOCAL_NAME = 'Oriserve Hinglish';
export const DEFAULT_SIZE_HINT = '~148 MB';

export const TEXTS = {
  noLocalModel: 'No local model is assigned to this device.',
  nemotronBroken: 'Nemotron Streaming 3.5 (Q4) did not install correctly. Try again.',
  hinglishBroken: 'Oriserve Hinglish did not install correctly. Try again.',
  downloadFailed: 'Model download failed.',
  downloadFirst: 'Download the local model first, then continue.',
  saveFailed: "Couldn't save your choice. Try again.",
} as const;

export const isCloudLocked = (policy: SetupPolicy | null) => policy?.setup_kind === 'cloud_locked';
export const usesNemotron = (policy: SetupPolicy | null) => policy?.local_model === NEMOTRON_KEY;

export interface SetupCheck {
  policy: SetupPolicy | null;
  dictation?: ModelStatus;
  nemotron?: ModelStatus;
  error: string;
}

// Reads the policy, then only the status of the model that policy assigns. A failure keeps what
// was read before it and carries its message.
export async function checkSpeechSetup(call: CoreCall): Promise<SetupCheck> {
  const out: SetupCheck = { policy: null, error: '' };
  try {
    out.policy = ((await call('get_stt_setup_policy', {})) ?? {}) as SetupPolicy;
    if (isCloudLocked(out.policy)) return out;
    if (usesNemotron(out.policy)) out.nemotron = ((await call('nemotron_model_status', { variant: 'q4' })) ?? {}) as ModelStatus;
    else out.dictation = ((await call('dictation_model_status', {})) ?? {}) as ModelStatus;
  } catch (err) {
    out.error = rejectionText(err);
  }
  return out;
}

export function statusOfPolicy(policy: SetupPolicy | null, dictation: ModelStatus | null, nemotron: ModelStatus | null): ModelStatus | null {
  return usesNemotron(policy) ? nemotron : dictation;
}

export const localReady = (policy: SetupPolicy | null, dictation: ModelStatus | null, nemotron: ModelStatus | null) =>
  statusOfPolicy(policy, dictation, nemotron)?.installed === true;

// Downloads the assigned model, checks it landed and makes it the dictation model. Resolves with
// the error text to show: empty on success and for a cancelled download.
export async function downloadAssignedModel(call: CoreCall, policy: SetupPolicy | null): Promise<string> {
  try {
    if (usesNemotron(policy)) {
      await call('download_nemotron_model', { variant: 'q4' });
      const status = (await call('nemotron_model_status', { variant: 'q4' })) as ModelStatus | null;
      if (status?.installed !== true) throw new Error(TEXTS.nemotronBroken);
    } else {
      await call('download_dictation_model', {});
      const status = (await call('dictation_model_status', {})) as ModelStatus | null;
      if (status?.installed !== true) throw new Error(TEXTS.hinglishBroken);
    }
    if (!policy?.local_model) throw new Error(TEXTS.noLocalModel);
    await call('choose_installed_local_model', { model: policy.local_model });
    return '';
  } catch (err) {
    const message = rejectionText(err);
    return message === 'cancelled' ? '' : errorText(message);
  }
}

export type ProgressUpdate =
  | { kind: 'ignore' }
  | { kind: 'progress'; model: 'dictation' | 'nemotron'; progress: DownloadProgress | null; error?: string; recheck: boolean };

// What one download event means for the step: new progress (or none), an error, and whether the
// model's status must be read again.
export function downloadEventUpdate(event: 'meeting-model-download' | 'nemotron-model-download', payload: unknown): ProgressUpdate {
  const model = event === 'nemotron-model-download' ? 'nemotron' : 'dictation';
  const progress = progressFor(payload, model === 'nemotron' ? NEMOTRON_FILE : HINGLISH_FILE);
  if (!progress) return { kind: 'ignore' };
  const downloading = progress.status === 'downloading';
  const update: ProgressUpdate = { kind: 'progress', model, progress: downloading ? progress : null, recheck: progress.status === 'done' };
  if (downloading) update.error = '';
  if (progress.status === 'error') update.error = errorText(progress.error ?? '', TEXTS.downloadFailed);
  return update;
}
