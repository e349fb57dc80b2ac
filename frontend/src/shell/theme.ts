// The colour theme and the dashboard layout of the main window, each kept in local storage.
import { useCallback, useEffect, useState } from 'react';
import { readStored, writeStored } from './storage';

export type ThemePreference = 'dark' | 'light' | 'system';
export type ResolvedTheme = 'dark' | 'light';
export type DashboardLayout = 'split' | 'editorial';

export const THEME_KEY = 'zq-theme';
export const LAYOUT_KEY = 'hesk:dashboard-layout';
export const LAYOUT_CHANGE_EVENT = 'hesk:dashboard-layout-change';
export const LIGHT_SCHEME_QUERY = '(prefers-color-scheme: light)';

type MatchMedia = ((query: string) => MediaQueryList) | undefined;

function windowMatchMedia(): MatchMedia {
  const w = globalThis as { matchMedia?: (query: string) => MediaQueryList };
  return typeof w.matchMedia === 'function' ? w.matchMedia.bind(globalThis) : undefined;
}

export function parseThemePreference(value: unknown): ThemePreference {
  return value === 'dark' || value === 'light' || value === 'system' ? value : 'system';
}

export function parseLayout(value: unknown): DashboardLayout {
  return value === 'split' || value === 'editorial' ? value : 'editorial';
}

// `matchMedia` null: the page has no media queries.
export function resolveTheme(preference: ThemePreference, matchMedia: MatchMedia | null = windowMatchMedia()): ResolvedTheme {
  if (preference !== 'system') return preference;
  try {
    return matchMedia?.(LIGHT_SCHEME_QUERY).matches ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

// Toggling always leaves system mode: it picks the opposite of what is showing now.
export function toggledPreference(resolved: ResolvedTheme): ThemePreference {
  return resolved === 'dark' ? 'light' : 'dark';
}

function rootTheme(): ResolvedTheme | null {
  const value = globalThis.document?.documentElement.getAttribute('data-theme');
  return value === 'dark' || value === 'light' ? value : null;
}

function applyTheme(theme: ResolvedTheme): void {
  globalThis.document?.documentElement.setAttribute('data-theme', theme);
}

export interface ThemeStore {
  theme: ResolvedTheme;
  preference: ThemePreference;
  toggle(): void;
  setPreference(preference: ThemePreference): void;
}

export function useThemeStore(): ThemeStore {
  const [preference, setPreference] = useState<ThemePreference>(() => parseThemePreference(readStored(THEME_KEY)));
  // The start-up script has usually set the root already; the first render agrees with it.
  const [theme, setTheme] = useState<ResolvedTheme>(() => rootTheme() ?? resolveTheme(preference));

  useEffect(() => {
    const apply = () => {
      const resolved = resolveTheme(preference);
      setTheme(resolved);
      applyTheme(resolved);
    };
    apply();
    writeStored(THEME_KEY, preference);
    if (preference !== 'system') return;
    const media = windowMatchMedia();
    if (!media) return;
    let query: MediaQueryList;
    try {
      query = media(LIGHT_SCHEME_QUERY);
    } catch {
      return;
    }
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [preference]);

  const toggle = useCallback(() => setPreference(toggledPreference(resolveTheme(preference))), [preference]);
  return { theme, preference, toggle, setPreference };
}

export interface DashboardLayoutStore {
  layout: DashboardLayout;
  setLayout(layout: DashboardLayout): void;
}

export function useDashboardLayout(): DashboardLayoutStore {
  const [layout, adopt] = useState<DashboardLayout>(() => parseLayout(readStored(LAYOUT_KEY)));

  useEffect(() => {
    const fromStorage = (event: StorageEvent) => {
      if (event.key !== LAYOUT_KEY) return;
      if (event.newValue === 'split' || event.newValue === 'editorial') adopt(event.newValue);
    };
    const fromWindow = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (detail === 'split' || detail === 'editorial') adopt(detail);
    };
    globalThis.addEventListener?.('storage', fromStorage);
    globalThis.addEventListener?.(LAYOUT_CHANGE_EVENT, fromWindow);
    return () => {
      globalThis.removeEventListener?.('storage', fromStorage);
      globalThis.removeEventListener?.(LAYOUT_CHANGE_EVENT, fromWindow);
    };
  }, []);

  const setLayout = useCallback((next: DashboardLayout) => {
    adopt(next);
    writeStored(LAYOUT_KEY, next);
    try {
      globalThis.dispatchEvent?.(new CustomEvent(LAYOUT_CHANGE_EVENT, { detail: next }));
    } catch {
      // another instance's failure is not ours
    }
  }, []);
  return { layout, setLayout };
}
