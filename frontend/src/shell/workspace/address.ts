// Which workspace server to use: the address rules, the chosen server, and the addresses the
// user has signed in to lately.
import { DEFAULT_CLOUD_SERVER_URL } from '../settings';
import { readStored, readStoredJson, writeStored } from '../storage';
import { KEYS } from './keys';

const RECENT_URLS_KEPT = 5;

export function stripTrailingSlashes(address: string): string {
  return address.replace(/\/+$/, '');
}

export function normalizeServerUrl(address: string): string {
  const trimmed = stripTrailingSlashes(address.trim());
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return trimmed;
  }
  // Only web addresses have an origin to fall back to; anything else stays as typed.
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return trimmed;
  const path = url.pathname;
  if (path === '' || path === '/' || path.startsWith('/admin') || path.startsWith('/v1')) return url.origin;
  return trimmed;
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
}

// A password or token goes only over https, or over http to this computer itself.
export function credentialsAllowed(address: string): boolean {
  try {
    const url = new URL(address);
    if (url.protocol === 'https:') return true;
    return url.protocol === 'http:' && isLoopbackHost(url.hostname);
  } catch {
    return false;
  }
}

export function getServerUrlMode(): 'custom' | 'default' {
  return readStored(KEYS.serverUrlMode) === 'custom' ? 'custom' : 'default';
}

export function getServerUrlOverride(): string {
  return (readStored(KEYS.serverUrlOverride) ?? '').trim();
}

export function getActiveServerUrl(): string {
  const override = getServerUrlOverride();
  if (getServerUrlMode() === 'custom' && override !== '') return normalizeServerUrl(override);
  return DEFAULT_CLOUD_SERVER_URL;
}

export function setPendingServerUrl(address: string): void {
  writeStored(KEYS.pendingUrl, address);
}

export function getPendingServerUrl(): string | null {
  return readStored(KEYS.pendingUrl);
}

export function getRecentWorkspaceUrls(): string[] {
  const list = readStoredJson(KEYS.recentUrls);
  if (!Array.isArray(list)) return [];
  return list.filter((u): u is string => typeof u === 'string' && u.trim() !== '').map(normalizeServerUrl);
}

export function rememberWorkspaceUrl(address: string): void {
  const url = normalizeServerUrl(address);
  if (url === '') return;
  const list = [url, ...getRecentWorkspaceUrls().filter((u) => u !== url)].slice(0, RECENT_URLS_KEPT);
  writeStored(KEYS.recentUrls, JSON.stringify(list));
}

export function forgetWorkspaceUrl(address: string): void {
  const url = normalizeServerUrl(address);
  writeStored(KEYS.recentUrls, JSON.stringify(getRecentWorkspaceUrls().filter((u) => u !== url)));
}
