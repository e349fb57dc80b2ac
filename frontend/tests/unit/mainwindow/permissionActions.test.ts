import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPermissionActions } from '../../../src/shell/permissionActions';
import type { AppSnapshot } from '../../../src/shell/types';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';

const snap = (microphone: boolean) => ({ state: 'idle', platform: 'macos', microphone_granted: microphone }) as unknown as AppSnapshot;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

function setup(answers: Record<string, Answer>) {
  const shell = installFakeShell({ get_snapshot: { reply: snap(true) }, ...answers });
  const snapshots: AppSnapshot[] = [];
  const errors: string[] = [];
  const actions = createPermissionActions({ setSnapshot: (s) => snapshots.push(s), setErrorText: (t) => errors.push(t) });
  // When each snapshot read happened, in milliseconds after the request.
  const reads = () => shell.calls.filter((c) => c.command === 'get_snapshot').length;
  return { shell, snapshots, errors, actions, reads };
}

async function readTimes(run: () => Promise<void>, reads: () => number): Promise<number[]> {
  await run();
  const times: number[] = [];
  let seen = reads();
  for (let t = 1; t <= 6000; t += 1) {
    await vi.advanceTimersByTimeAsync(1);
    const now = reads();
    for (; seen < now; seen += 1) times.push(t);
  }
  return times;
}

describe('permission requests', () => {
  it.each([
    { action: 'onAccessibility', command: 'request_accessibility', times: [500, 1500, 3000, 5000] },
    { action: 'onMicrophone', command: 'request_microphone', times: [500, 1500, 3000, 5000] },
    { action: 'onInputMonitoring', command: 'request_input_monitoring', times: [500, 1000, 1500, 3000, 5000] },
    { action: 'onScreenRecording', command: 'request_screen_recording', times: [500, 1000, 1500, 3000, 5000] },
  ] as const)('$action asks $command, then reads the snapshot at $times ms', async ({ action, command, times }) => {
    const t = setup({ [command]: { reply: command.startsWith('request_screen') ? true : snap(false) } });
    expect(await readTimes(() => t.actions[action](), t.reads)).toEqual(times);
    expect(t.shell.calls[0]).toEqual({ command, args: {} });
    expect(t.errors).toEqual(['']);
    expect(t.snapshots.at(-1)).toEqual(snap(true));
  });

  it('a refused request reaches the error text and starts no burst', async () => {
    const t = setup({ request_microphone: { reject: 'microphone is blocked by policy' } });
    expect(await readTimes(() => t.actions.onMicrophone(), t.reads)).toEqual([]);
    expect(t.errors).toEqual(['', 'microphone is blocked by policy']);
  });

  it('refreshing has the core probe again and takes its answer', async () => {
    const t = setup({ get_snapshot: { reply: snap(false) } });
    await t.actions.onRefreshPermissions();
    expect(t.shell.calls).toEqual([{ command: 'get_snapshot', args: { probe: true } }]);
    expect(t.snapshots).toEqual([snap(false)]);
  });

  it('refreshing reads once and ignores a failure; dispose cancels pending reads', async () => {
    const t = setup({ get_snapshot: { reject: 'core busy' }, request_accessibility: { reply: snap(false) } });
    await t.actions.onRefreshPermissions();
    expect(t.reads()).toBe(1);
    expect(t.errors).toEqual([]);
    await t.actions.onAccessibility();
    t.actions.dispose();
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.reads()).toBe(1);
  });
});
