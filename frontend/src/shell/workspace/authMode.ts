// Whether the account is a personal one on the default server or a company workspace.
import { readStored, writeStored } from '../storage';
import { getActiveServerUrl, normalizeServerUrl } from './address';
import type { WorkspaceConnection } from './connection';
import { KEYS } from './keys';

export type AuthMode = 'personal' | 'workspace';

export function deriveAuthMode(connection: WorkspaceConnection): AuthMode {
  const sameServer = normalizeServerUrl(connection.serverUrl) === normalizeServerUrl(getActiveServerUrl());
  return connection.authSource === 'email' && sameServer ? 'personal' : 'workspace';
}

export function saveAuthMode(mode: AuthMode): void {
  writeStored(KEYS.authMode, mode);
}

export function loadSavedAuthMode(): AuthMode | null {
  const mode = readStored(KEYS.authMode);
  return mode === 'personal' || mode === 'workspace' ? mode : null;
}
