import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { isStatusBarAddress } from '../../src/shell/windowKind';

const script = readFileSync(fileURLToPath(new URL('../../src/shell/themeBoot.js', import.meta.url)), 'utf8');

interface Sources {
  stored: () => string | null;
  // null: the page cannot ask for the system's colour preference
  systemPrefersLight: boolean | null;
}

// Runs the page-head script as the browser would, over a fake window, and answers what it set.
function runThemeScript(url: string, sources: Sources): string | null {
  const u = new URL(url, 'http://127.0.0.1:1/');
  const attributes = new Map<string, string>();
  const window = {
    location: { hash: u.hash, search: u.search },
    localStorage: { getItem: (key: string) => (key === 'zq-theme' ? sources.stored() : null) },
    matchMedia:
      sources.systemPrefersLight === null
        ? undefined
        : (query: string) => ({ matches: query === '(prefers-color-scheme: light)' && sources.systemPrefersLight }),
  };
  const document = { documentElement: { setAttribute: (name: string, value: string) => attributes.set(name, value) } };
  new Function('window', 'document', script)(window, document);
  return attributes.get('data-theme') ?? null;
}

describe('theme before the first paint', () => {
  it.each([
    { name: 'stored light on a dark system', url: 'index.html', stored: 'light', light: false, theme: 'light' },
    { name: 'stored dark on a light system', url: 'index.html', stored: 'dark', light: true, theme: 'dark' },
    { name: 'system preference, light', url: 'index.html', stored: 'system', light: true, theme: 'light' },
    { name: 'nothing stored, dark system', url: 'index.html', stored: null, light: false, theme: 'dark' },
    { name: 'unknown value, no media query', url: 'index.html', stored: 'sepia', light: null, theme: 'dark' },
    { name: 'status bar forces dark', url: 'index.html?statusbar', stored: 'light', light: true, theme: 'dark' },
    { name: 'status-bar view forces dark', url: 'index.html?view=statusbar', stored: 'light', light: true, theme: 'dark' },
    { name: 'status-bar hash forces dark', url: 'index.html#statusbar', stored: 'light', light: true, theme: 'dark' },
    { name: 'meeting pill paints with the stored theme', url: 'index.html?view=meeting-pill', stored: 'light', light: false, theme: 'light' },
  ])('$name', ({ url, stored, light, theme }) => {
    expect(runThemeScript(url, { stored: () => stored, systemPrefersLight: light })).toBe(theme);
  });

  it('a failing storage gives dark', () => {
    const broken = () => {
      throw new Error('storage disabled');
    };
    expect(runThemeScript('index.html', { stored: broken, systemPrefersLight: true })).toBe('dark');
  });

  it('tells the status-bar pill by the same address tests as the window selection', () => {
    const addresses = ['index.html', 'index.html?statusbar', 'index.html?statusbar=1', 'index.html?view=statusbar',
      'index.html#statusbar', 'index.html#status', 'index.html?view=meeting-pill', 'index.html?view=StatusBar'];
    for (const url of addresses) {
      const u = new URL(url, 'http://127.0.0.1:1/');
      const forcedDark = runThemeScript(url, { stored: () => 'light', systemPrefersLight: true }) === 'dark';
      expect(forcedDark, url).toBe(isStatusBarAddress({ hash: u.hash, search: u.search }));
    }
  });
});
