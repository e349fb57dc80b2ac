// The one-time dialog shown after the speech set-up rules changed: whether it is due, and what its
// local and cloud forms say and offer for a given policy and inventory.
import { machineNoun, platformFamily } from '../../shell/platform';
import { readStored, writeStored } from '../../shell/storage';
import {
  downloadPercent,
  formatModelSize,
  type DownloadProgress,
  type LocalModelInfo,
  type LocalModelInventory,
  type SttSetupPolicy,
} from '../settings/speechModels';

export const SPEECH_SETUP_VERSION = 7;
export const SPEECH_SETUP_KEY = 'hesk:migration-done';

export function parseSetupVersion(raw: string | null): number {
  if (raw === null) return 0;
  const value = Number.parseInt(raw, 10);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export const speechSetupDue = (raw: string | null) => parseSetupVersion(raw) < SPEECH_SETUP_VERSION;

export const readSpeechSetupDue = () => speechSetupDue(readStored(SPEECH_SETUP_KEY));

export function markSpeechSetupDone(): void {
  writeStored(SPEECH_SETUP_KEY, String(SPEECH_SETUP_VERSION));
}

export const setupPercent = (progress: DownloadProgress | null) => downloadPercent(progress);

export interface SetupInventory extends LocalModelInventory {
  existing_compatible_model?: string | null;
}

// The machine as the texts name it: a Mac only on macOS, otherwise the PC system by its own name.
function machineName(platform: string | null | undefined): { subject: string; object: string } {
  if (platformFamily(platform) === 'mac') return { subject: 'This Mac', object: 'this Mac' };
  const object = `this ${machineNoun(platform)}`;
  if (platform === 'windows') return { subject: 'Windows', object };
  if (platform === 'linux') return { subject: 'Linux', object };
  return { subject: `This ${machineNoun(platform)}`, object };
}

export function cloudDescription(policy: SttSetupPolicy, platform: string | null | undefined): string {
  const machine = machineName(platform);
  const subject = platformFamily(platform) === 'mac' && policy.cpu_family === 'intel' ? 'This Intel Mac' : machine.subject;
  return `${subject} now uses DeepInfra cloud speech recognition for dictation. No local dictation download is needed.`;
}

export type SetupAction = 'remove' | 'finish' | 'choose-recommended' | 'choose-existing' | 'install';

export interface SetupButton {
  label: string;
  action: SetupAction;
}

export interface LocalForm {
  title: string;
  description: string;
  recommended: LocalModelInfo | null;
  existing: LocalModelInfo | null;
  cleanup: boolean;
  installing: boolean;
  percent: number | null;
  icon: 'trash' | 'check' | 'download';
  primary: SetupButton;
  secondary: SetupButton | null;
  oriserveProtected: boolean;
}

const upgradeLabel = (name: string, hint: string | undefined) =>
  `${name ? `Upgrade to ${name}` : 'Upgrade'}${hint ? ` · ${hint}` : ''}`;

const rowOf = (inventory: SetupInventory, key: string | null | undefined) =>
  (key ? inventory.models.find((m) => m.key === key) : undefined) ?? null;

export function localForm(
  inventory: SetupInventory,
  progress: DownloadProgress | null,
  platform: string | null | undefined,
): LocalForm {
  const recommended = rowOf(inventory, inventory.recommended_model);
  const existing = rowOf(inventory, inventory.existing_compatible_model);
  const reclaimable = inventory.reclaimable_bytes ?? 0;
  const percent = setupPercent(progress);
  const installing = percent !== null && !recommended?.installed;
  const cleanup = Boolean(recommended?.active_for_dictation) && reclaimable > 0;
  const name = recommended?.name ?? '';
  const machine = machineName(platform).object;
  const otherExisting = existing && existing.key !== recommended?.key ? existing : null;
  const continueExisting = otherExisting ? { label: `Continue with ${otherExisting.name}`, action: 'choose-existing' as const } : null;

  let title: string;
  let description: string;
  if (cleanup) {
    title = 'Your dictation upgrade is ready.';
    description = `${name} is active. You can remove an unused older dictation model now or keep it as a rollback.`;
  } else if (recommended?.installed) {
    title = `${name} is already downloaded.`;
    description = existing
      ? `${existing.name} is currently working. Use the recommended model or continue with your existing one.`
      : 'The recommended local dictation model is verified and ready to use.';
  } else if (existing && existing.key === 'oriserve') {
    title = `${existing.name} is already working.`;
    description = `${name} is recommended for dictation on ${machine}. Oriserve will remain installed because Meetings use it.`;
  } else if (existing) {
    title = `${existing.name} is already working.`;
    description = `${name} is the balanced recommendation for ${machine}. You can upgrade or continue with ${existing.name}.`;
  } else {
    title = `Install ${name || 'your local speech model'}.`;
    description = `Tolvane selected ${name || 'a local model'} for ${machine}.`;
  }

  let icon: LocalForm['icon'];
  let primary: SetupButton;
  let secondary: SetupButton | null;
  if (cleanup) {
    icon = 'trash';
    primary = { label: `Remove unused model · free ${formatModelSize(reclaimable)}`, action: 'remove' };
    secondary = { label: 'Keep as rollback and continue', action: 'finish' };
  } else if (recommended?.installed) {
    icon = 'check';
    primary = { label: recommended.active_for_dictation ? 'Continue' : `Use ${name}`, action: 'choose-recommended' };
    secondary = continueExisting;
  } else {
    icon = 'download';
    primary = {
      label: installing ? `Installing… ${percent ?? 0}%` : upgradeLabel(name, recommended?.size_hint),
      action: 'install',
    };
    secondary = existing ? { label: `Continue with ${existing.name}`, action: 'choose-existing' } : null;
  }

  const oriserve = rowOf(inventory, 'oriserve');
  return {
    title,
    description,
    recommended,
    existing,
    cleanup,
    installing,
    percent,
    icon,
    primary,
    secondary,
    oriserveProtected: inventory.recommended_model === 'nemotron-q4' && Boolean(oriserve?.installed),
  };
}

// Progress is followed only for a local set-up that names the model to fetch.
export const followsProgress = (inventory: SetupInventory | null) =>
  inventory?.setup_kind === 'local_required' && Boolean(inventory.recommended_model);

export const barWidth = (percent: number | null) => `${Math.max(4, percent ?? 0)}%`;
