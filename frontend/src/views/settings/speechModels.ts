// The rules of the speech recognition panel: size texts, which download serves the recommended
// model, and what each card says for a given policy, inventory and route. The panel renders these.
import { machineNoun, platformFamily } from '../../shell/platform';
import { placementFor, placementSentence, type ModelPlacement } from '../modelPlacement';

export const CLOUD_ROUTE = 'cloud-deepinfra-whisper-v3-turbo';

export interface SttSetupPolicy {
  setup_kind?: string;
  local_model_name?: string | null;
  [key: string]: unknown;
}

export interface LocalModelInfo {
  key: string;
  name: string;
  installed: boolean;
  size_bytes: number;
  size_hint: string;
  recommended: boolean;
  active_for_dictation: boolean;
  required_for_meetings: boolean;
}

export interface LocalModelInventory {
  setup_kind?: string;
  recommended_model?: string | null;
  selected_model?: string | null;
  reclaimable_bytes?: number;
  models: LocalModelInfo[];
  [key: string]: unknown;
}

export interface CleanupResult {
  removed: { key: string; name: string; size_bytes: number }[];
  freed_bytes: number;
}

export interface DownloadProgress {
  name: string;
  status: string;
  received: number;
  total: number;
  error?: string;
}

export function formatModelSize(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
}

export interface DownloadDescriptor {
  command: string;
  args: Record<string, unknown>;
  event: string;
  fileName: string;
}

export function modelDownloadDescriptor(recommendedKey: string | null | undefined): DownloadDescriptor {
  if (recommendedKey === 'nemotron-q4') {
    return {
      command: 'download_nemotron_model',
      args: { variant: 'q4' },
      event: 'nemotron-model-download',
      fileName: 'nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf',
    };
  }
  return { command: 'download_dictation_model', args: {}, event: 'meeting-model-download', fileName: 'ggml-oriserve-hinglish-fp16.bin' };
}

export const isLocalRoute = (dictationStt: unknown) => dictationStt !== CLOUD_ROUTE;

export function downloadPercent(progress: DownloadProgress | null): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return Math.min(100, Math.round((progress.received / progress.total) * 100));
}

// A progress payload as the panel keeps it, or null when it is not for this file.
export function progressFor(payload: unknown, fileName: string): DownloadProgress | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (p.name !== fileName) return null;
  return {
    name: fileName,
    status: typeof p.status === 'string' ? p.status : '',
    received: typeof p.received === 'number' ? p.received : 0,
    total: typeof p.total === 'number' ? p.total : 0,
    error: typeof p.error === 'string' ? p.error : undefined,
  };
}

export function panelSubtitle(policy: SttSetupPolicy, platform: string | null | undefined): string {
  if (policy.setup_kind === 'cloud_locked') {
    return 'Cloud Whisper is fixed for dictation on this device. Local files are used only by Meetings.';
  }
  const machine = platformFamily(platform) === 'mac' ? 'This Mac' : `This ${machineNoun(platform)}`;
  return `${machine} recommends ${policy.local_model_name || 'local speech recognition'}.`;
}

export interface PanelState {
  local: boolean;
  recommended: LocalModelInfo | null;
  active: LocalModelInfo | null;
  installed: LocalModelInfo[];
  // Where the recommended model's file goes by hand when this build cannot download it.
  placement: ModelPlacement | null;
}

export function panelState(prefs: { dictation_stt?: unknown }, inventory: LocalModelInventory): PanelState {
  const models = inventory.models ?? [];
  return {
    local: isLocalRoute(prefs.dictation_stt),
    recommended: models.find((m) => m.key === inventory.recommended_model) ?? null,
    active: models.find((m) => m.active_for_dictation) ?? null,
    installed: models.filter((m) => m.installed),
    placement: placementFor(inventory.recommended_model, inventory),
  };
}

export const localRouteDescription = (state: PanelState) =>
  `${state.active?.name ?? state.recommended?.name ?? 'Recommended local model'} · private and no per-use speech cost`;

// 'place': the build cannot download the model; the card's text says where its file goes.
export type RecommendedAction = 'use' | 'ready' | 'download' | 'place';

export interface RecommendedCard {
  title: string;
  text: string;
  action: RecommendedAction;
}

// The recommended-model card, or null when it is not shown.
export function recommendedCard(policy: SttSetupPolicy, state: PanelState): RecommendedCard | null {
  const rec = state.recommended;
  if (policy.setup_kind !== 'local_required' || !rec) return null;
  if (!state.local && rec.installed) return null;
  const active = state.active;
  // Without a way to download it, where its file goes matters more than which model is kept.
  const place = !rec.installed && state.placement;
  let text: string;
  if (place) text = placementSentence(place, rec.name);
  else if (active && active.key !== rec.key) text = `${active.name} is your retained working model. ${rec.name} remains recommended.`;
  else if (rec.installed) text = 'Installed and selected for local dictation.';
  else text = `${rec.size_hint} download required. Tolvane will switch Dictation to local when it is ready.`;
  let action: RecommendedAction = rec.active_for_dictation ? 'ready' : 'use';
  if (!rec.installed) action = state.placement ? 'place' : 'download';
  return { title: active?.name ?? rec.name, text, action };
}

export function storageText(state: PanelState): string {
  if (state.installed.length === 0) return 'No local speech models are installed.';
  return state.installed.map((m) => `${m.name} (${formatModelSize(m.size_bytes)})`).join(' · ');
}

export const storageProtected = (state: PanelState) => state.installed.some((m) => m.required_for_meetings);

// The Free button's label, or null when there is nothing to reclaim.
export function freeLabel(inventory: LocalModelInventory): string | null {
  const bytes = inventory.reclaimable_bytes ?? 0;
  return bytes > 0 ? `Free ${formatModelSize(bytes)}` : null;
}

export const recommendedName = (policy: SttSetupPolicy | null) => policy?.local_model_name || 'Recommended model';

export function freedNotice(result: CleanupResult): string {
  if (result.removed.length === 0) return 'No unused local dictation models were found.';
  return `Removed ${result.removed.map((m) => m.name).join(', ')} and freed ${formatModelSize(result.freed_bytes)}.`;
}

export function deletedNotice(result: CleanupResult): string {
  if (result.removed.length === 0) return 'No local speech models were installed.';
  return `Deleted all local speech models and freed ${formatModelSize(result.freed_bytes)}.`;
}

export const NO_LOCAL_MODEL_TEXT = 'Download a local model before switching to local dictation.';

// The model switching to local selects: the chosen one when it is on disk, else an installed
// recommended one; null means there is nothing to switch to.
export function localModelToChoose(inventory: LocalModelInventory): string | null {
  const models = inventory.models ?? [];
  const selected = models.find((m) => m.key === inventory.selected_model);
  if (selected?.installed) return selected.key;
  return models.find((m) => m.recommended && m.installed)?.key ?? null;
}
