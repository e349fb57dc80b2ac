// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Sidebar } from '../../../src/shell/sidebar/Sidebar';
import type { AppSnapshot } from '../../../src/shell/types';
import { grantedSnapshot } from '../snapshots';
import { removeFakeShell } from '../fakeShell';
import { buttonNamed, cleanup, click, render } from '../components/renderInDom';

const snapshot = (state: AppSnapshot['state']): AppSnapshot =>
  grantedSnapshot('windows', { state, total_words: 1_234_567, daily_streak: 3 });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeShell();
});

function mount(props: Partial<Parameters<typeof Sidebar>[0]> = {}) {
  const onViewChange = vi.fn();
  const onOpenInvite = vi.fn();
  const rendered = render(
    <Sidebar
      snapshot={snapshot('idle')}
      activeView="dashboard"
      busy={false}
      performanceMonitorEnabled={false}
      onViewChange={onViewChange}
      onOpenInvite={onOpenInvite}
      {...props}
    />,
  );
  return { ...rendered, onViewChange, onOpenInvite };
}

describe('the sidebar', () => {
  it.each([
    { name: 'idle', snap: snapshot('idle'), busy: false, state: 'ready', line: '1,234,567 words · 3d streak' },
    { name: 'recording', snap: snapshot('recording'), busy: true, state: 'recording', line: '1,234,567 words · 3d streak' },
    { name: 'processing', snap: snapshot('processing'), busy: false, state: 'processing', line: '1,234,567 words · 3d streak' },
    { name: 'busy while idle', snap: snapshot('idle'), busy: true, state: 'processing', line: '1,234,567 words · 3d streak' },
    { name: 'no snapshot', snap: null, busy: false, state: 'ready', line: 'Loading…' },
  ])('status card when $name', ({ snap, busy, state, line }) => {
    const { container } = mount({ snapshot: snap, busy });
    const card = container.querySelector<HTMLElement>('[aria-label="Dictation status"]')!;
    expect(card.dataset.state).toBe(state);
    expect(card.textContent).toContain(state.toUpperCase());
    expect(card.querySelector('.sb-status-line')!.textContent).toBe(line);
  });

  it('marks the active entry and navigates on a press', () => {
    const { container, onViewChange } = mount({ activeView: 'history' });
    const active = [...container.querySelectorAll('.nav-item.active')].map((b) => b.textContent);
    expect(active).toEqual(['History']);
    click(buttonNamed(container, 'Insights'));
    expect(onViewChange).toHaveBeenCalledWith('insights');
  });

  it('ignores the views while busy but never the footer', () => {
    const { container, onViewChange, onOpenInvite } = mount({ busy: true });
    click(buttonNamed(container, 'History'));
    expect(onViewChange).not.toHaveBeenCalled();
    click(buttonNamed(container, 'Settings'));
    click(buttonNamed(container, 'Invite a friend'));
    expect(onViewChange).toHaveBeenCalledWith('settings');
    expect(onOpenInvite).toHaveBeenCalledTimes(1);
  });

  it('shows the enterprise section only while a connection is stored', () => {
    const sections = (c: HTMLElement) => [...c.querySelectorAll('.sb-section-label')].map((l) => l.textContent);
    expect(sections(mount().container)).toEqual(['General']);
    cleanup();
    localStorage.setItem('hesk:enterprise', JSON.stringify({ serverUrl: 'https://w.example.test', email: 'ada@example.test' }));
    const { container } = mount();
    expect(sections(container)).toEqual(['General', 'Enterprise']);
    expect(buttonNamed(container, 'Meetings')).not.toBeNull();
    expect(buttonNamed(container, 'Kelo')).toBeNull();
  });
});
