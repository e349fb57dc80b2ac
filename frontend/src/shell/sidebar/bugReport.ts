// Where "Report bug" sends the user: a short-lived page the workspace server prepares for this
// account, else the public bug page with what we know about this install in its query.
import { stripTrailingSlashes } from '../workspace/address';
import { ACCOUNT_TIMEOUT_MS, bearer, credentialedFetch } from '../workspace/fetchWithTimeout';

export interface BugReportFacts {
  app_version?: string | null;
  platform?: string | null;
  device_id?: string | null;
}

function present(facts: BugReportFacts): [string, string][] {
  const out: [string, string][] = [];
  for (const key of ['app_version', 'platform', 'device_id'] as const) {
    const value = facts[key];
    if (typeof value === 'string' && value.trim() !== '') out.push([key, value.trim()]);
  }
  return out;
}

export function bugReportBase(serverUrl: string | null | undefined, cloudUrl: string): string {
  const chosen = serverUrl && serverUrl.trim() !== '' ? serverUrl.trim() : cloudUrl;
  return stripTrailingSlashes(chosen);
}

export function defaultBugPage(base: string, facts: BugReportFacts): string {
  let origin: string;
  try {
    origin = new URL(base).origin;
  } catch {
    origin = base;
  }
  const url = new URL('/report-bug', origin);
  for (const [key, value] of present(facts)) url.searchParams.set(key, value);
  return url.toString();
}

// The session page the server answered, when it is a web address; anything else is not opened.
export function sessionPage(body: unknown, base: string): string | null {
  if (body === null || typeof body !== 'object') return null;
  const b = body as { url?: unknown; path?: unknown };
  const chosen = typeof b.url === 'string' ? b.url : typeof b.path === 'string' ? b.path : null;
  if (chosen === null || chosen.trim() === '') return null;
  try {
    const resolved = new URL(chosen.trim(), `${base}/`);
    return resolved.protocol === 'https:' || resolved.protocol === 'http:' ? resolved.toString() : null;
  } catch {
    return null;
  }
}

// Any failure of the session request keeps the default page.
export async function bugReportPage(base: string, token: string | null | undefined, facts: BugReportFacts): Promise<string> {
  const fallback = defaultBugPage(base, facts);
  if (!token) return fallback;
  try {
    const response = await credentialedFetch(
      `${base}/v1/bug-reports/session`,
      {
        method: 'POST',
        headers: bearer(token, { 'Content-Type': 'application/json' }),
        body: JSON.stringify(Object.fromEntries(present(facts))),
      },
      ACCOUNT_TIMEOUT_MS,
    );
    if (!response.ok) return fallback;
    return sessionPage(await response.json(), base) ?? fallback;
  } catch (err) {
    console.warn('[bug-report] session request failed, opening the default page', err);
    return fallback;
  }
}
