// Whether cloud dictation can run, as the program's speech runtime report says: the cloud path is
// ready only with a key, and without one the screens say where the key is set.
import { rejectionText } from './bridge';

export const CLOUD_PROVIDER = 'deepinfra/whisper-large-v3-turbo';

export const CLOUD_KEY_MISSING =
  'No DeepInfra key is set: add DEEPINFRA_API_KEY to the environment Tolvane starts in, or to a .env file beside the program, then restart Tolvane.';

export type CloudReadiness =
  | { state: 'checking' }
  | { state: 'ready' }
  | { state: 'no-key'; text: string }
  | { state: 'failed'; text: string };

// The report's answer: the dictation path and whether it can run now.
export function cloudReadinessOf(report: unknown): CloudReadiness {
  if (!report || typeof report !== 'object') return { state: 'failed', text: 'Tolvane could not read its speech setup.' };
  const { dictation_provider: provider, dictation_ready: ready } = report as { dictation_provider?: unknown; dictation_ready?: unknown };
  if (ready === true) return { state: 'ready' };
  // On the cloud path the key is the one thing that makes it not ready.
  if (provider === CLOUD_PROVIDER) return { state: 'no-key', text: CLOUD_KEY_MISSING };
  return { state: 'failed', text: 'Dictation is not set to cloud speech on this device.' };
}

export async function readCloudReadiness(call: (command: string, args: Record<string, unknown>) => Promise<unknown>): Promise<CloudReadiness> {
  try {
    return cloudReadinessOf(await call('get_stt_runtime', {}));
  } catch (err) {
    return { state: 'failed', text: rejectionText(err) };
  }
}
