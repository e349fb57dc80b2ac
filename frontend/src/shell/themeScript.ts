// The theme chosen before the first paint. The pills are always dark; the main window takes the
// stored choice ("light", "dark", or "system" which follows the operating system).
import { isStatusBarAddress, type PageAddress } from './windowKind';

export const THEME_KEY = 'zq-theme';

export interface ThemeSources {
  stored: () => string | null;
  // Whether the system prefers a light scheme; null when it cannot be asked.
  systemPrefersLight: () => boolean | null;
}

export function initialTheme(address: PageAddress, sources: ThemeSources): 'light' | 'dark' {
  try {
    if (isStatusBarAddress(address)) return 'dark';
    const stored = sources.stored();
    if (stored === 'light' || stored === 'dark') return stored;
    return sources.systemPrefersLight() === true ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function browserThemeSources(): ThemeSources {
  return {
    stored: () => localStorage.getItem(THEME_KEY),
    systemPrefersLight: () =>
      typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: light)').matches : null,
  };
}

export function applyInitialTheme(): void {
  document.documentElement.dataset.theme = initialTheme(window.location, browserThemeSources());
}
