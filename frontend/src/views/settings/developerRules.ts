// Editing rules of the developer problem command's settings: profiles, the aliases field and the
// footer's state line.
import type { DeveloperSettings } from '../../shell/types';

export const CONTEXT_LIMIT = 8000;

export interface DeveloperProfile {
  id: string;
  name: string;
  aliases: string[];
  context: string;
  enabled: boolean;
  source_type: string;
  updated_at: number;
  [key: string]: unknown;
}

export interface DeveloperWarning {
  profile_id: string;
  alias?: string;
  message: string;
}

export function parseAliases(text: string): string[] {
  return text
    .split(/[\n,]/)
    .map((alias) => alias.trim())
    .filter((alias) => alias !== '');
}

function newProfileId(now: number): string {
  const uuid = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto?.randomUUID;
  return typeof uuid === 'function' ? uuid.call(globalThis.crypto) : `profile-${now}`;
}

export function newProfile(now: number): DeveloperProfile {
  return { id: newProfileId(now), name: 'New Project', aliases: [], context: '', enabled: true, source_type: 'manual', updated_at: now };
}

export function profilesOf(settings: DeveloperSettings): DeveloperProfile[] {
  return settings.profiles as DeveloperProfile[];
}

export function footerText(state: { dirty: boolean; loaded: boolean }): string {
  if (state.dirty) return 'Unsaved developer settings';
  return state.loaded ? 'Developer settings saved' : 'Loading developer settings';
}

export const warningText = (w: DeveloperWarning) => (w.alias ? `${w.alias}: ${w.message}` : w.message);

export const characterCount = (length: number, locale?: string) =>
  `${length.toLocaleString(locale)} / ${CONTEXT_LIMIT.toLocaleString(locale)} characters`;

export const holdDisabled = (state: { enabled: boolean; dirty: boolean; busy: boolean }) =>
  !state.enabled || state.dirty || state.busy;
