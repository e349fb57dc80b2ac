// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  LAYOUT_CHANGE_EVENT,
  LAYOUT_KEY,
  THEME_KEY,
  parseLayout,
  parseThemePreference,
  resolveTheme,
  toggledPreference,
  useDashboardLayout,
  useThemeStore,
  type DashboardLayoutStore,
  type ThemeStore,
} from '../../../src/shell/theme';
import { BrokenStorage } from '../memoryStorage';
import { cleanup, render } from '../components/renderInDom';

// A colour-scheme query the test flips, with the listeners the page added.
function fakeScheme(light: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return light;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal('matchMedia', vi.fn(() => query));
  return {
    listeners,
    set(next: boolean) {
      light = next;
      act(() => {
        for (const fn of [...listeners]) fn();
      });
    },
  };
}

const root = () => document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root().removeAttribute('data-theme');
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function mountTheme(): { current: ThemeStore } {
  const holder = { current: undefined as unknown as ThemeStore };
  function Probe() {
    holder.current = useThemeStore();
    return null;
  }
  render(<Probe />);
  return holder;
}

function mountLayout(): { current: DashboardLayoutStore } {
  const holder = { current: undefined as unknown as DashboardLayoutStore };
  function Probe() {
    holder.current = useDashboardLayout();
    return null;
  }
  render(<Probe />);
  return holder;
}

describe('theme resolution', () => {
  it.each([
    { stored: 'dark', preference: 'dark' },
    { stored: 'light', preference: 'light' },
    { stored: 'system', preference: 'system' },
    { stored: 'Dark', preference: 'system' },
    { stored: 'sepia', preference: 'system' },
    { stored: null, preference: 'system' },
  ])('stored $stored is the preference $preference', ({ stored, preference }) => {
    expect(parseThemePreference(stored)).toBe(preference);
  });

  const light = () => ({ matches: true }) as MediaQueryList;
  const dark = () => ({ matches: false }) as MediaQueryList;
  const throwing = () => {
    throw new Error('no media queries');
  };
  it.each([
    { name: 'system on a light system', preference: 'system' as const, media: light, resolved: 'light' },
    { name: 'system on a dark system', preference: 'system' as const, media: dark, resolved: 'dark' },
    { name: 'system without media queries', preference: 'system' as const, media: null, resolved: 'dark' },
    { name: 'system with a failing query', preference: 'system' as const, media: throwing, resolved: 'dark' },
    { name: 'dark on a light system', preference: 'dark' as const, media: light, resolved: 'dark' },
    { name: 'light on a dark system', preference: 'light' as const, media: dark, resolved: 'light' },
  ])('$name resolves to $resolved', ({ preference, media, resolved }) => {
    expect(resolveTheme(preference, media)).toBe(resolved);
  });

  it.each([
    { resolved: 'dark' as const, next: 'light' },
    { resolved: 'light' as const, next: 'dark' },
  ])('toggling from $resolved gives $next', ({ resolved, next }) => {
    expect(toggledPreference(resolved)).toBe(next);
  });
});

describe('the theme store', () => {
  it('toggles system mode on a light system to an explicit dark, stored as "dark"', () => {
    fakeScheme(true);
    const store = mountTheme();
    expect(store.current.theme).toBe('light');
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem(THEME_KEY)).toBe('system');
    act(() => store.current.toggle());
    expect(store.current.preference).toBe('dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
  });

  it('follows the system while in system mode, and only then', () => {
    const scheme = fakeScheme(false);
    const store = mountTheme();
    expect(root().getAttribute('data-theme')).toBe('dark');
    scheme.set(true);
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(store.current.theme).toBe('light');

    act(() => store.current.setPreference('dark'));
    expect(scheme.listeners.size).toBe(0);
    scheme.set(false);
    scheme.set(true);
    expect(root().getAttribute('data-theme')).toBe('dark');
  });

  it('reads an unknown stored value as system mode', () => {
    fakeScheme(true);
    localStorage.setItem(THEME_KEY, 'neon');
    const store = mountTheme();
    expect(store.current.preference).toBe('system');
    expect(root().getAttribute('data-theme')).toBe('light');
  });

  it('works on with a storage that fails', () => {
    fakeScheme(false);
    vi.stubGlobal('localStorage', new BrokenStorage());
    const store = mountTheme();
    expect(store.current.preference).toBe('system');
    act(() => store.current.toggle());
    expect(root().getAttribute('data-theme')).toBe('light');
  });
});

describe('the dashboard layout store', () => {
  it.each([
    { stored: 'split', layout: 'split' },
    { stored: 'editorial', layout: 'editorial' },
    { stored: 'grid', layout: 'editorial' },
    { stored: null, layout: 'editorial' },
  ])('stored $stored shows $layout', ({ stored, layout }) => {
    expect(parseLayout(stored)).toBe(layout);
    if (stored !== null) localStorage.setItem(LAYOUT_KEY, stored);
    expect(mountLayout().current.layout).toBe(layout);
  });

  it('moves every instance of the window and announces the change', () => {
    const first = mountLayout();
    const second = mountLayout();
    const announced: unknown[] = [];
    const listen = (e: Event) => announced.push((e as CustomEvent).detail);
    window.addEventListener(LAYOUT_CHANGE_EVENT, listen);
    act(() => first.current.setLayout('split'));
    window.removeEventListener(LAYOUT_CHANGE_EVENT, listen);
    expect(second.current.layout).toBe('split');
    expect(localStorage.getItem(LAYOUT_KEY)).toBe('split');
    expect(announced).toEqual(['split']);
  });

  it('follows another window through the storage event, ignoring other keys and values', () => {
    const store = mountLayout();
    const storage = (key: string, newValue: string | null) =>
      act(() => {
        window.dispatchEvent(new StorageEvent('storage', { key, newValue }));
      });
    storage(LAYOUT_KEY, 'split');
    expect(store.current.layout).toBe('split');
    storage(LAYOUT_KEY, 'sideways');
    storage('zq-theme', 'editorial');
    act(() => {
      window.dispatchEvent(new CustomEvent(LAYOUT_CHANGE_EVENT, { detail: 42 }));
    });
    expect(store.current.layout).toBe('split');
    storage(LAYOUT_KEY, 'editorial');
    expect(store.current.layout).toBe('editorial');
  });

  it('still switches when the storage fails', () => {
    vi.stubGlobal('localStorage', new BrokenStorage());
    const store = mountLayout();
    act(() => store.current.setLayout('split'));
    expect(store.current.layout).toBe('split');
  });
});
