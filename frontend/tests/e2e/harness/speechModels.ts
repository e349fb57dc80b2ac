// Entries of the core's local speech model inventory, as the settings window and the speech-setup
// dialog read them; `fields` replaces or adds members.

export interface InventoryModel {
  key: string;
  name: string;
  installed: boolean;
  size_bytes: number;
  size_hint: string;
  recommended: boolean;
  active_for_dictation: boolean;
  required_for_meetings: boolean;
}

export const NEMOTRON_Q4_NAME = 'Nemotron Streaming 3.5 (Q4)';

export const oriserveModel = (fields: Partial<InventoryModel> = {}): InventoryModel => ({
  key: 'oriserve',
  name: 'Oriserve Hinglish',
  installed: false,
  size_bytes: 148_000_000,
  size_hint: '~148 MB',
  recommended: false,
  active_for_dictation: false,
  required_for_meetings: true,
  ...fields,
});

export const nemotronModel = (fields: Partial<InventoryModel> = {}): InventoryModel => ({
  key: 'nemotron-q4',
  name: NEMOTRON_Q4_NAME,
  installed: false,
  size_bytes: 496_000_000,
  size_hint: '~496 MB',
  recommended: true,
  active_for_dictation: false,
  required_for_meetings: false,
  ...fields,
});

// The core's inventory of a machine that recommends Nemotron and dictates with Oriserve.
export const nemotronRecommendedInventory = (models: InventoryModel[]) => ({
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  selected_model: 'oriserve',
  reclaimable_bytes: 0,
  models,
});
