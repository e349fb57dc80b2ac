// Whether cloud dictation can run, as the program's speech runtime report says: the cloud path is
// ready only with a key and an address the program accepts; without a key the screens say where
// the key is set, with a refused address they say why it was refused.
import { rejectionText } from './bridge';

export const CLOUD_PROVIDER = 'deepinfra/whisper-large-v3-turbo';

export const CLOUD_KEY_MISSING =
  'No DeepInfra key is set: add DEEPINFRA_API_KEY to the environment Tolvane starts in, or to a .env file beside the program, then restart Tolvane.';

export type CloudReadiness =
  | { state: 'checking' }
  | { state: 'ready' }
  | { state: 'no-key'; text: string }
  | { state: 'failed'; text: string };

// Why the installation's cloud speech address is refused, as the report says; none when it is not.
export function cloudAddressRefusal(report: unknown): string | null {
  if (!report || typeof report !== 'object') return null;
  const refusal = (report as { cloud_address_refusal?: unknown }).cloud_address_refusal;
  return typeof refusal === 'string' && refusal !== '' ? refusal : null;
}

// The report's answer: the dictation path and whether it can run now.
export function cloudReadinessOf(report: unknown): CloudReadiness {
  if (!report || typeof report !== 'object') return { state: 'failed', text: 'Tolvane could not read its speech setup.' };
  const { dictation_provider: provider, dictation_ready: ready } = report as { dictation_provider?: unknown; dictation_ready?: unknown };
  if (ready === true) return { state: 'ready' };
  const refusal = cloudAddressRefusal(report);
  if (provider === CLOUD_PROVIDER && refusal) return { state: 'failed', text: refusal };
  // Otherwise, on the cloud path, the key is what makes it not ready.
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
