// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppHeader } from '../../../src/shell/header/AppHeader';
import { installFakeShell, removeFakeShell, type FakeShell } from '../fakeShell';
import { cleanup, click, render } from '../components/renderInDom';

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('hesk:enterprise', JSON.stringify({ serverUrl: 'https://w.example.test', email: 'ada@example.test', orgName: 'Glossmere Labs' }));
  shell = installFakeShell({ clear_enterprise_auth: { reply: null } });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
});

const settle = () => act(async () => {});
const bell = (c: HTMLElement) => c.querySelector<HTMLButtonElement>('button[title="Notifications"]')!;
const badge = (c: HTMLElement) => c.querySelector('[data-testid="bell-badge"]')?.textContent ?? null;

function mount() {
  const onEnterpriseDisconnect = vi.fn();
  const toggleTheme = vi.fn();
  const rendered = render(<AppHeader theme="dark" toggleTheme={toggleTheme} onEnterpriseDisconnect={onEnterpriseDisconnect} />);
  return { ...rendered, onEnterpriseDisconnect, toggleTheme };
}

describe('the header', () => {
  it('keeps the fifty newest events and stops listening when it goes away', async () => {
    const { container, unmount } = mount();
    await settle();
    for (let i = 0; i < 51; i += 1) act(() => shell.fire('vocab-toast', { kind: 'removed', term: `w${i}`, source: 'edit' }));
    expect(badge(container)).toBe('9+');
    click(bell(container));
    const bodies = [...container.querySelectorAll('.hdr-note-body')].map((b) => b.textContent);
    expect(bodies).toHaveLength(50);
    expect(bodies[0]).toContain('"w50"');
    expect(bodies.at(-1)).toContain('"w1"');
    expect(badge(container)).toBeNull();
    unmount();
    expect(shell.listeners('vocab-toast') + shell.listeners('voice-error')).toBe(0);
  });

  it('marks entries that arrive while the list is open as read', async () => {
    const { container } = mount();
    await settle();
    click(bell(container));
    act(() => shell.fire('voice-error', { message: 'Polish failed', audio_id: 'a1' }));
    expect(container.querySelector('.hdr-note-title')!.textContent).toBe('Recording didn’t make it');
    click(bell(container));
    expect(badge(container)).toBeNull();
  });

  it('disconnects, reads the account again and tells its owner', async () => {
    const { container, onEnterpriseDisconnect } = mount();
    const avatar = () => container.querySelector<HTMLButtonElement>('.hdr-avatar-btn')!;
    expect(avatar().title).toBe('ada@example.test');
    click(avatar());
    click([...container.querySelectorAll('button')].find((b) => b.textContent === 'Disconnect workspace')!);
    await settle();
    // The first press only asks; Cancel keeps the connection.
    expect(shell.calls.map((c) => c.command)).not.toContain('clear_enterprise_auth');
    expect(container.querySelector('[role="alertdialog"]')!.textContent).toContain('Disconnect this workspace?');
    click([...container.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!);
    expect(container.querySelector('[role="alertdialog"]')).toBeNull();
    click([...container.querySelectorAll('button')].find((b) => b.textContent === 'Disconnect workspace')!);
    click([...container.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === 'Disconnect')!);
    await settle();
    expect(shell.calls.map((c) => c.command)).toContain('clear_enterprise_auth');
    expect(onEnterpriseDisconnect).toHaveBeenCalledTimes(1);
    expect(avatar().title).toBe('Profile');
    expect(avatar().textContent).toBe('U');
    expect(container.querySelector('[role="dialog"]')).toBeNull();
  });
});
