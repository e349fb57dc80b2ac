// Signing in to a workspace server, by token or by e-mail and password.
import { invoke } from '../commandWrappers';
import { syncCompanyVocab, syncCredentialVault } from '../localBackend';
import { stripTrailingSlashes } from './address';
import { deriveAuthMode, saveAuthMode } from './authMode';
import { holdToken, saveConnection, type WorkspaceConnection } from './connection';
import { ensureDesktopRegistered, uploadUserVocabSummary } from './desktopClient';
import { ACCOUNT_TIMEOUT_MS, DEFAULT_TIMEOUT_MS, bearer, credentialedFetch } from './fetchWithTimeout';
import { jsonOrEmpty, nonBlank, text } from './responseFields';

export const MISSING_TOKEN_TEXT = 'The workspace server did not return a sign-in token. Try again, or contact your administrator.';
// Names the server that did not answer: the account lives there, and the user can only act on
// an address they can see (check the connection, or choose another server).
export const unreachableText = (server: string) =>
  `Couldn’t reach the workspace service at ${server}: it did not answer. Check your internet connection and try again, or choose “Connect a workspace” for another server.`;

// The browser's own text for a request that never got an answer ("Failed to fetch") tells the
// user nothing; a refusal the server did send is passed on as it is.
function signInFetch(server: string, address: string, init: RequestInit, ms: number): Promise<Response> {
  return credentialedFetch(address, init, ms).catch((err: unknown) => {
    throw err instanceof TypeError ? new Error(unreachableText(server)) : err;
  });
}

interface OrgFields {
  name?: string;
  larkName?: string;
  larkAvatarUrl?: string;
}

// A failure status leaves the organisation unknown; a network failure fails the sign-in.
async function readOrg(url: string, token: string): Promise<OrgFields> {
  const response = await signInFetch(url, `${url}/v1/orgs/me`, { headers: bearer(token) }, ACCOUNT_TIMEOUT_MS);
  if (!response.ok) return {};
  const org = ((await jsonOrEmpty(response)).org ?? null) as Record<string, unknown> | null;
  if (!org || typeof org !== 'object') return {};
  return { name: nonBlank(org.name), larkName: nonBlank(org.lark_name), larkAvatarUrl: nonBlank(org.lark_avatar_url) };
}

export async function completeAuth(address: string, token: string): Promise<WorkspaceConnection> {
  const url = stripTrailingSlashes(address.trim());
  const response = await signInFetch(url, `${url}/v1/auth/me`, { headers: bearer(token) }, DEFAULT_TIMEOUT_MS);
  if (!response.ok) throw new Error('Invalid or expired token');
  const account = ((await jsonOrEmpty(response)).account ?? {}) as { id?: unknown; email?: unknown };
  const org = await readOrg(url, token);
  const connection: WorkspaceConnection = {
    serverUrl: url,
    jwt: token,
    accountId: text(account.id) ?? '',
    email: text(account.email) ?? '',
    orgName: org.name,
    larkName: org.larkName,
    larkAvatarUrl: org.larkAvatarUrl,
    authSource: org.larkName ? 'lark' : 'email',
  };
  await finishSignIn(connection, token);
  return connection;
}

export async function completeEmailAuth(
  address: string,
  email: string,
  password: string,
  signup: boolean,
): Promise<WorkspaceConnection> {
  const url = stripTrailingSlashes(address.trim());
  const response = await signInFetch(
    url,
    `${url}/v1/auth/desktop-email`,
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password, signup }) },
    DEFAULT_TIMEOUT_MS,
  );
  const body = await jsonOrEmpty(response);
  if (!response.ok) throw new Error(nonBlank(body.error) ?? 'Email sign-in failed');
  // Without a token every later request would go out unauthenticated: this is no sign-in.
  const token = nonBlank(body.token);
  if (!token) throw new Error(MISSING_TOKEN_TEXT);
  const account = (body.account ?? {}) as { id?: unknown; email?: unknown };
  const org = await readOrg(url, token);
  const connection: WorkspaceConnection = {
    serverUrl: url,
    jwt: token,
    accountId: text(account.id) ?? '',
    email: text(account.email) ?? email,
    orgName: org.name,
    authSource: 'email',
  };
  await finishSignIn(connection, token);
  return connection;
}

async function finishSignIn(connection: WorkspaceConnection, token: string): Promise<void> {
  holdToken(token);
  saveConnection(connection);
  saveAuthMode(deriveAuthMode(connection));
  await invoke('store_enterprise_auth', {
    token,
    email: connection.email,
    serverUrl: connection.serverUrl,
    orgName: connection.orgName ?? null,
  }).catch(() => {});
  try {
    await ensureDesktopRegistered(connection.serverUrl, token);
    await syncCompanyVocab(true);
    await uploadUserVocabSummary(true);
    const vault = await syncCredentialVault();
    if (vault?.failed === true) console.warn('[enterprise] credential vault sync partial failure', vault);
  } catch (err) {
    console.warn('[enterprise] desktop registration deferred until next heartbeat', err);
  }
}
