// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppearanceSettings, autoDescription } from '../../../src/shell/AppearanceSettings';
import { cleanup, click, render } from '../components/renderInDom';

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal('matchMedia', () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const card = (container: HTMLElement, title: string) =>
  [...container.querySelectorAll<HTMLButtonElement>('.appr-card')].find((c) => c.querySelector('.appr-card-title')?.textContent === title)!;
const selected = (container: HTMLElement) =>
  [...container.querySelectorAll('.appr-card[aria-pressed="true"]')].map((c) => c.querySelector('.appr-card-title')!.textContent);

describe('the appearance settings', () => {
  it.each([
    { platform: 'macos', text: 'Follows macOS light and dark appearance.' },
    { platform: 'windows', text: 'Follows your system’s light and dark appearance.' },
    { platform: 'linux', text: 'Follows your system’s light and dark appearance.' },
    { platform: null, text: 'Follows your system’s light and dark appearance.' },
  ])('the Auto card on $platform', ({ platform, text }) => {
    expect(autoDescription(platform)).toBe(text);
  });

  it('hands a theme choice to its owner and leaves the stored theme alone', () => {
    const chosen: string[] = [];
    const { container } = render(<AppearanceSettings theme="light" onThemeChange={(t) => chosen.push(t)} platform="windows" />);
    expect(selected(container)).toEqual(['Warm Paper', 'Editorial column']);
    click(card(container, 'Auto'));
    expect(chosen).toEqual(['system']);
    expect(localStorage.getItem('zq-theme')).toBeNull();
  });

  it('uses a theme store of its own without an owner, and stores the layout', () => {
    const { container } = render(<AppearanceSettings />);
    expect(selected(container)).toEqual(['Auto', 'Editorial column']);
    click(card(container, 'Dark'));
    click(card(container, 'Insights ⟷ Timeline'));
    expect(selected(container)).toEqual(['Dark', 'Insights ⟷ Timeline']);
    expect(localStorage.getItem('zq-theme')).toBe('dark');
    expect(localStorage.getItem('hesk:dashboard-layout')).toBe('split');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
