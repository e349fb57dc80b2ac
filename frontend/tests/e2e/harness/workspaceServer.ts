// This worker's fake workspace server (the global set-up starts one per worker), and the page
// set-up of a main window that is signed in to it.
import type { Page } from '@playwright/test';
import type { Json } from './fakeBridge';

export const WORKSPACE_TOKEN = 'fake-workspace-token';
export const WORKSPACE_ACCOUNT = { id: '3f2b8c1e-9a4d-4e6b-8c2f-5d7a1b9e0c34', email: 'ada@example.test', password: 'fake-password' };

export function workspaceOrigin(): string {
  const origins = (process.env.TOLVANE_WORKSPACE_ORIGINS ?? '').split(' ').filter((o) => o !== '');
  const worker = Number(process.env.TEST_PARALLEL_INDEX ?? '0');
  const value = origins[worker];
  if (!value) throw new Error(`no fake workspace server for worker ${worker} (global set-up)`);
  return value;
}

async function control(path: string, body?: unknown): Promise<Response> {
  const response = await fetch(`${workspaceOrigin()}${path}`, {
    method: body === undefined && path === '/__fake/requests' ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`fake workspace ${path}: ${response.status} ${await response.text()}`);
  return response;
}

export const workspace = {
  reset: () => control('/__fake/reset', {}),
  script: (method: string, path: string, status: number, body: Json = null, times?: number) =>
    control('/__fake/script', { method, path, status, body, ...(times ? { times } : {}) }),
  async requests(): Promise<{ method: string; path: string; authorization: string; body: string }[]> {
    return (await control('/__fake/requests')).json();
  },
};

// The record a signed-in main window finds in local storage (the token stays with the core);
// `fields` replace or add fields of the record.
export async function storeConnection(page: Page, fields: Record<string, string> = {}): Promise<void> {
  const record = {
    serverUrl: workspaceOrigin(),
    accountId: WORKSPACE_ACCOUNT.id,
    email: WORKSPACE_ACCOUNT.email,
    orgName: 'Glossmere Labs',
    authSource: 'email',
    ...fields,
  };
  await page.addInitScript((r) => {
    localStorage.setItem('hesk:enterprise', JSON.stringify(r));
  }, record);
}

// What the core answers about the stored sign-in.
export function enterpriseStatus(): Json {
  return { connected: true, token: WORKSPACE_TOKEN, server_url: workspaceOrigin(), email: WORKSPACE_ACCOUNT.email, org_name: 'Glossmere Labs' };
}
