// The window's one back-off over the fake shell: a shell that does not know the window's token
// stops every call at the first refusal; a shell that does not answer is asked again after
// pauses that double up to a minute; an answer, or an error of the core's own, ends the pause.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_GLOBAL, type ShellBridge } from '../../contract/bridge';
import {
  FIRST_PAUSE_MS,
  LONGEST_PAUSE_MS,
  NOT_ANSWERING_TEXT,
  OLD_WINDOW_TEXT,
  isOldWindow,
  watchOldWindow,
} from '../../src/shell/bridgeBackoff';
import { rejectionText, shellCall, shellInvoke } from '../../src/shell/bridge';
import { subscribeEvent } from '../../src/shell/events';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

const POLL_MS = 2_500;
const STALE = 'bridge request refused: unknown token';

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 2, 1), toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  shell = installFakeShell({ get_snapshot: { reply: { ok: true } }, 'app:version': { reply: '1.0.0' } });
});
afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const outcome = (call: Promise<unknown>) =>
  call.then(
    () => 'answered',
    (err: unknown) => rejectionText(err),
  );

// Polls like a page does for `span` ms and records the times at which a call reached the shell.
async function poll(span: number): Promise<{ reached: number[]; said: Set<string> }> {
  const reached: number[] = [];
  const said = new Set<string>();
  const start = Date.now();
  for (let t = 0; t <= span; t += POLL_MS) {
    const before = shell.calls.length;
    said.add(await outcome(shellInvoke('get_snapshot', {})));
    if (shell.calls.length > before) reached.push(Date.now() - start);
    await vi.advanceTimersByTimeAsync(POLL_MS);
  }
  return { reached, said };
}

describe('a window of an earlier run', () => {
  it('stops every call, operation and listener at the first refusal and says so in one sentence', async () => {
    shell.answers.set('get_snapshot', { reject: STALE });
    const told = vi.fn();
    const unwatch = watchOldWindow(told);
    expect(await outcome(shellInvoke('get_snapshot', {}))).toBe(OLD_WINDOW_TEXT);
    expect(isOldWindow()).toBe(true);
    expect(told).toHaveBeenCalledTimes(1);

    const { reached, said } = await poll(10 * 60_000);
    expect(reached).toEqual([]);
    expect([...said]).toEqual([OLD_WINDOW_TEXT]);
    expect(await outcome(shellCall('app:version'))).toBe(OLD_WINDOW_TEXT);
    subscribeEvent('app-state', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls).toHaveLength(1);
    expect(shell.ops).toEqual([]);
    expect(shell.listeners('app-state')).toBe(0);
    expect(told).toHaveBeenCalledTimes(1);
    unwatch();
  });

  it('a refused listener marks the window as old too', async () => {
    const bridge = (globalThis as unknown as Record<string, ShellBridge>)[BRIDGE_GLOBAL];
    (globalThis as unknown as Record<string, ShellBridge>)[BRIDGE_GLOBAL] = { ...bridge, listen: () => Promise.reject(STALE) };
    subscribeEvent('app-state', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(isOldWindow()).toBe(true);
    expect(await outcome(shellInvoke('get_snapshot', {}))).toBe(OLD_WINDOW_TEXT);
    expect(shell.calls).toEqual([]);
  });
});

describe('a shell that does not answer', () => {
  it('is asked again after pauses that double up to a minute, and as often as asked once it answers', async () => {
    shell.answers.set('get_snapshot', { reject: 'Failed to fetch' });
    const { reached, said } = await poll(10 * 60_000);
    expect([...said]).toEqual([NOT_ANSWERING_TEXT]);
    const gaps = reached.slice(1).map((t, i) => t - reached[i]);
    // Each pause is at least the one the back-off set, and never more than a poll beyond it.
    gaps.forEach((gap, i) => {
      const pause = Math.min(FIRST_PAUSE_MS * 2 ** i, LONGEST_PAUSE_MS);
      expect(gap).toBeGreaterThanOrEqual(pause);
      expect(gap).toBeLessThanOrEqual(pause + POLL_MS);
    });
    expect(Math.max(...gaps)).toBeGreaterThanOrEqual(LONGEST_PAUSE_MS);
    // Ten minutes of polling every 2.5 s: a few calls instead of 240.
    expect(reached.length).toBeLessThan(20);
    expect(isOldWindow()).toBe(false);

    shell.answers.set('get_snapshot', { reply: { ok: true } });
    await vi.advanceTimersByTimeAsync(LONGEST_PAUSE_MS);
    const back = await poll(10 * POLL_MS);
    expect([...back.said]).toEqual(['answered']);
    expect(back.reached).toHaveLength(11);
  });

  it('lets one call through to find out, not every caller at once', async () => {
    shell.answers.set('get_snapshot', { reject: 'Failed to fetch' });
    await outcome(shellInvoke('get_snapshot', {}));
    await vi.advanceTimersByTimeAsync(FIRST_PAUSE_MS);
    const round = await Promise.all([1, 2, 3].map(() => outcome(shellInvoke('get_snapshot', {}))));
    expect(round).toEqual([NOT_ANSWERING_TEXT, NOT_ANSWERING_TEXT, NOT_ANSWERING_TEXT]);
    expect(shell.calls).toHaveLength(2);
  });
});

describe('calls out together', () => {
  it('that fail together set one pause, not one each', async () => {
    shell.answers.set('get_snapshot', { reject: 'Failed to fetch' });
    await Promise.all([1, 2, 3, 4, 5].map(() => outcome(shellInvoke('get_snapshot', {}))));
    expect(shell.calls).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(FIRST_PAUSE_MS);
    shell.answers.set('get_snapshot', { reply: { ok: true } });
    expect(await outcome(shellInvoke('get_snapshot', {}))).toBe('answered');
  });
});

describe('an error of the core', () => {
  it('is an answer: it passes unchanged and holds nothing back', async () => {
    shell.answers.set('get_snapshot', { reject: 'failed to read the history' });
    const { reached, said } = await poll(10 * POLL_MS);
    expect([...said]).toEqual(['failed to read the history']);
    expect(reached).toHaveLength(11);
  });
});
