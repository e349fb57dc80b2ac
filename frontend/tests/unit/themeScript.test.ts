import { describe, expect, it } from 'vitest';
import { initialTheme } from '../../src/shell/themeScript';

function address(url: string) {
  const u = new URL(url, 'http://127.0.0.1:1/');
  return { hash: u.hash, search: u.search };
}

describe('theme before the first paint', () => {
  it.each([
    { name: 'stored light on a dark system', url: 'index.html', stored: 'light', light: false, theme: 'light' },
    { name: 'stored dark on a light system', url: 'index.html', stored: 'dark', light: true, theme: 'dark' },
    { name: 'system preference, light', url: 'index.html', stored: 'system', light: true, theme: 'light' },
    { name: 'nothing stored, dark system', url: 'index.html', stored: null, light: false, theme: 'dark' },
    { name: 'unknown value, no media query', url: 'index.html', stored: 'sepia', light: null, theme: 'dark' },
    { name: 'status bar forces dark', url: 'index.html?statusbar', stored: 'light', light: true, theme: 'dark' },
    { name: 'status-bar hash forces dark', url: 'index.html#statusbar', stored: 'light', light: true, theme: 'dark' },
    { name: 'meeting pill paints with the stored theme', url: 'index.html?view=meeting-pill', stored: 'light', light: false, theme: 'light' },
  ])('$name', ({ url, stored, light, theme }) => {
    expect(initialTheme(address(url), { stored: () => stored, systemPrefersLight: () => light })).toBe(theme);
  });

  it('a failing storage gives dark', () => {
    const broken = () => {
      throw new Error('storage disabled');
    };
    expect(initialTheme(address('index.html'), { stored: broken, systemPrefersLight: () => true })).toBe('dark');
  });
});
