// @vitest-environment happy-dom
// What the step tables cannot show: that the component runs the effects, falls back when a command
// fails, sizes the window once per change, and cleans up after itself.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StatusBarPill } from '../../../src/statusbar/StatusBarPill';
import { installFakeShell, removeFakeShell, type Answer, type FakeShell } from '../fakeShell';
import { installStorage, removeStorage } from '../memoryStorage';
import { cleanup, render, settle } from './renderInDom';

const idle = { state: 'idle', message_polish_mode: false, recording_id: '', platform: 'linux' };

const CORE: Record<string, Answer> = {
  get_snapshot: { reply: idle },
  present_status_bar: { reply: null },
  dismiss_status_bar: { reply: null },
  set_status_bar_interactive: { reply: null },
  set_status_bar_persistent: { reply: null },
  resize_status_bar: { reply: null },
  get_status_bar_position: { reply: null },
};

let shell: FakeShell;

// Lets promise callbacks of the commands run, inside act so React settles.
async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(answers: Record<string, Answer> = {}) {
  shell = installFakeShell({ ...CORE, ...answers });
  const rendered = render(<StatusBarPill />);
  await settle(5);
  return rendered;
}

function fire(event: string, payload?: unknown) {
  act(() => shell.fire(event, payload));
}

const sent = (command: string) => shell.calls.filter((c) => c.command === command).map((c) => c.args);
const operations = () => shell.ops.map((o) => o.operation);

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'],
  });
  installStorage();
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  removeStorage();
  vi.useRealTimers();
});

describe('StatusBarPill start-up', () => {
  it('reads the snapshot, starts pass-through, and announces itself 100 ms after start', async () => {
    const { container } = await mount({ get_snapshot: { reply: { ...idle, state: 'recording', recording_id: 'r1' } } });
    expect(sent('get_snapshot')).toEqual([{}]);
    expect(sent('set_status_bar_interactive')).toEqual([{ interactive: false }]);
    expect(container.querySelector('[data-window="status-bar"]')?.getAttribute('data-state')).toBe('recording');
    await advance(99);
    expect(shell.emitted).toEqual([]);
    await advance(1);
    expect(shell.emitted).toEqual([{ event: 'frontend-ready', payload: undefined }]);
  });

  it('after taking the keep-alive lock, a page made visible again reads the snapshot', async () => {
    const request = vi.fn((_name: string, callback: () => Promise<never>) => {
      void callback();
      return new Promise<never>(() => {});
    });
    Object.defineProperty(navigator, 'locks', { value: { request }, configurable: true });
    try {
      await mount();
      expect(request.mock.calls[0][0]).toBe('tolvane-statusbar-keepalive');
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      act(() => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await settle(5);
      expect(sent('get_snapshot')).toEqual([{}, {}]);
    } finally {
      delete (navigator as unknown as Record<string, unknown>).locks;
    }
  });
});

describe('StatusBarPill effects', () => {
  it('a failed hold falls back to presenting with the same reason', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount({ set_status_bar_persistent: { reject: 'status-bar persistent hold state missing' } });
    fire('auto-update-ready', { version: '2.4.5', message: '' });
    await settle(5);
    expect(sent('present_status_bar')).toEqual([{ reason: 'auto-update-ready' }]);
    expect(warn).toHaveBeenCalledWith('[status-bar] persistent hold failed', 'status-bar persistent hold state missing');
  });

  it('a failed present falls back to the window’s own show, and its refusal is only logged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount({ present_status_bar: { reject: 'no window' } });
    fire('dictation-recovered', { text: 'kept' });
    await settle(5);
    expect(operations()).toContain('window:show');
    expect(warn).toHaveBeenCalledWith('[status-bar] native present failed', 'no window');
    expect(warn.mock.calls.some((c) => String(c[0]).startsWith('[status-bar] window show failed'))).toBe(true);
  });

  it('two kinds with the same window size send one resize; a new size sends another', async () => {
    await mount();
    fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
    fire('voice-done', { run_id: 'r' });
    fire('app-state', { ...idle, state: 'processing', recording_id: 's' });
    fire('voice-output', { run_id: 's', status: 'typed' });
    await settle(5);
    expect(sent('resize_status_bar')).toEqual([
      { width: 320, height: 138 },
      { width: 300, height: 76 },
      { width: 320, height: 138 },
      { width: 300, height: 76 },
    ]);
    fire('voice-error', { message: 'Oops' });
    fire('dictation-recovered', { text: 'x' });
    await settle(5);
    expect(sent('resize_status_bar').slice(4)).toEqual([
      { width: 300, height: 80 },
      { width: 420, height: 236 },
    ]);
  });

  it('a failed resize sets the window’s own size to the same logical size', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount({ resize_status_bar: { reject: 'no window' } });
    fire('message-polish-mode', { enabled: false, message: '' });
    await settle(5);
    expect(shell.ops.filter((o) => o.operation === 'window:set_size').map((o) => o.args)).toEqual([
      { width: 300, height: 76, logical: true },
    ]);
  });

  it('a hundred level events while recording send no command', async () => {
    await mount();
    fire('app-state', { ...idle, state: 'recording', recording_id: 'r' });
    await settle(5);
    const before = shell.calls.length;
    for (let i = 0; i < 100; i++) fire('voice-level', { level: i / 100 });
    await settle(5);
    expect(shell.calls.length).toBe(before);
  });

  it('the interactive value follows the kind and the move mode', async () => {
    await mount();
    fire('voice-error', { message: 'x' });
    fire('app-state', { ...idle, state: 'recording', recording_id: 'r' });
    fire('status-bar-placement-mode', { message: '' });
    await settle(5);
    expect(sent('set_status_bar_interactive')).toEqual([{ interactive: false }, { interactive: true }, { interactive: false }, { interactive: true }]);
  });

  it('Escape is taken from the page only while moving is unlocked', async () => {
    await mount();
    const escape = () => {
      const e = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
      act(() => {
        window.dispatchEvent(e);
      });
      return e.defaultPrevented;
    };
    expect(escape()).toBe(false);
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Alt', code: 'AltLeft' }));
    });
    expect(document.documentElement.classList.contains('sb-drag-unlocked')).toBe(true);
    expect(escape()).toBe(true);
    expect(document.documentElement.classList.contains('sb-drag-unlocked')).toBe(false);
  });
});

describe('StatusBarPill voice pill', () => {
  it('draws the level on animation frames and follows the phase with its colour and name', async () => {
    const { container } = await mount();
    fire('app-state', { ...idle, state: 'recording', recording_id: 'r', message_polish_mode: true });
    const meter = () => container.querySelector('.sb-survey-visualizer')!;
    const scales = () => [...meter().querySelectorAll('i')].map((b) => (b as HTMLElement).style.transform);
    expect(meter().getAttribute('aria-label')).toBe('Listening');
    expect(container.querySelector('.sb-mode-badge')?.textContent).toBe('Polish');
    expect(scales().every((t) => t === 'scaleY(0.140)')).toBe(true);
    fire('voice-level', { level: 1 });
    await advance(120);
    expect(scales().some((t) => t !== 'scaleY(0.140)')).toBe(true);
    expect(meter().classList.contains('sb-wave--listening')).toBe(true);

    fire('long-dictation-locked');
    expect(meter().getAttribute('aria-label')).toBe('Long dictation');
    fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
    fire('voice-status', { phase: 'llm_polish', run_id: 'r', transcript: 'Draft reply' });
    expect(meter().getAttribute('aria-label')).toBe('Enhancing');
    expect(meter().classList.contains('sb-wave--polishing')).toBe(true);
    expect(container.querySelector('.sb-mode-badge')).toBeNull();
    expect(container.querySelector('.sb-survey--tall .sb-survey-transcript--open')?.textContent).toBe('Draft reply');
  });
});

describe('StatusBarPill clean-up', () => {
  it('leaving the page unsubscribes, cancels the pending delay and removes the document classes', async () => {
    const rendered = await mount();
    fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
    fire('voice-output', { run_id: 'r', status: 'pasted' });
    expect(document.documentElement.classList.contains('sb-card-mode')).toBe(true);
    expect(shell.listeners('voice-output')).toBe(1);
    rendered.unmount();
    expect(shell.listeners('voice-output')).toBe(0);
    expect(document.documentElement.classList.contains('sb-card-mode')).toBe(false);
    await advance(10_000);
    expect(sent('dismiss_status_bar')).toEqual([]);
  });
});
