// What every workspace client test shares: a server, an account, a fresh storage and no
// connection before each test, and nothing left installed after it.
import { afterEach, beforeEach, vi } from 'vitest';
import { disconnect, loadWorkspaceToken } from '../../../src/shell/workspace/connection';
import { KEYS } from '../../../src/shell/workspace/keys';
import { installFakeShell, removeFakeShell } from '../fakeShell';
import { installStorage, removeStorage } from '../memoryStorage';

export const SERVER = 'https://work.example.test';
export const TOKEN = 'tok-1';
export const ACCOUNT = { id: '3f2b8c1e-9a4d-4e6b-8c2f-5d7a1b9e0c34', email: 'ada@example.test' };

// Registers the set-up and tear-down; `storage` is the test's own storage while it runs.
export function useWorkspaceFixture(): { readonly storage: Storage } {
  const state = { storage: undefined as unknown as Storage };
  beforeEach(() => {
    state.storage = installStorage();
    disconnect();
  });
  afterEach(() => {
    removeFakeShell();
    removeStorage();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });
  return state;
}

export function storeConnection(record: Record<string, unknown>): void {
  localStorage.setItem(KEYS.connection, JSON.stringify(record));
}

// Has the core answer this token, and loads it into the page.
export async function holdToken(token: string): Promise<void> {
  installFakeShell({ get_enterprise_status: { reply: { token } } });
  await loadWorkspaceToken();
}
