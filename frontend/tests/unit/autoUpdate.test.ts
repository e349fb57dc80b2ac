import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_GLOBAL, type ShellBridge } from '../../contract/bridge';
import * as au from '../../src/statusbar/autoUpdate';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';
import { installStorage, removeStorage } from './memoryStorage';

const HOUR = 3_600_000;
const START = Date.UTC(2025, 2, 1, 9, 0, 0);

// A scripted self-update facility: what check offers, and a log of what was done.
class FakeUpdater implements au.UpdaterShell {
  offer: string | null = null;
  running: string | null = '2.4.4';
  failCheck: string | null = null;
  failInstall: string | null = null;
  progress: au.DownloadEvent[] = [];
  log: string[] = [];

  async check() {
    this.log.push('check');
    if (this.failCheck) throw new Error(this.failCheck);
    const version = this.offer;
    if (!version) return null;
    return {
      version,
      download: async (onEvent?: (e: au.DownloadEvent) => void) => {
        this.log.push(`download ${version}`);
        for (const e of this.progress) onEvent?.(e);
      },
      install: async () => {
        this.log.push(`install ${version}`);
        if (this.failInstall) throw new Error(this.failInstall);
      },
    };
  }
  async restart() {
    this.log.push('restart');
  }
  async appVersion() {
    return this.running;
  }
}

let storage: Storage;
let updater: FakeUpdater;
let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ now: START });
  storage = installStorage();
  updater = new FakeUpdater();
  au.setUpdaterShell(updater);
  shell = installFakeShell();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  au.setUpdaterShell(null);
  removeFakeShell();
  removeStorage();
  vi.useRealTimers();
});

const announced = () => shell.emitted.filter((e) => e.event === au.UPDATE_READY_EVENT).map((e) => e.payload);

describe("the shell's self-update facility", () => {
  const RID = 7;

  // The shell as it behaves: progress events follow the download request at once.
  function shellThatReportsAtOnce(): ShellBridge {
    shell.answers.set('updater:check', { reply: { rid: RID, version: '2.5.0' } });
    shell.answers.set('updater:download', { reply: null });
    const bridge = (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] as ShellBridge;
    const call = bridge.call;
    bridge.call = (operation, args) => {
      if (operation === 'updater:download') {
        shell.fire(au.DOWNLOAD_PROGRESS_EVENT, { rid: RID, event: 'Started', contentLength: 100 });
        shell.fire(au.DOWNLOAD_PROGRESS_EVENT, { rid: RID + 1, event: 'Progress', chunkLength: 5 });
        shell.fire(au.DOWNLOAD_PROGRESS_EVENT, { rid: RID, event: 'Finished' });
      }
      return call(operation, args);
    };
    return bridge;
  }

  beforeEach(() => vi.useRealTimers());

  it('listens for progress before it asks for the download', async () => {
    shellThatReportsAtOnce();
    shell.holdRegistrations = true;
    const handle = await au.shellUpdater.check();
    const seen: string[] = [];
    const done = handle!.download((e) => seen.push(e.event));
    await shell.releaseRegistrations();
    await done;
    expect(seen).toEqual(['Started', 'Finished']);
    expect(shell.ops.map((o) => o.operation)).toEqual(['updater:check', 'updater:download']);
    expect(shell.listeners(au.DOWNLOAD_PROGRESS_EVENT)).toBe(0);
  });

  it('downloads all the same when the progress listener is refused', async () => {
    const bridge = shellThatReportsAtOnce();
    bridge.listen = () => Promise.reject(new Error('not allowed'));
    const handle = await au.shellUpdater.check();
    const seen: string[] = [];
    await handle!.download((e) => seen.push(e.event));
    expect(seen).toEqual([]);
    expect(shell.ops.map((o) => o.operation)).toEqual(['updater:check', 'updater:download']);
  });
});

describe('pending version', () => {
  it.each([
    { name: 'nothing stored', ready: null, running: '2.4.4', snooze: 0, pending: '', restored: '', cleared: false },
    { name: 'waiting update', ready: '2.5.0', running: '2.4.4', snooze: 0, pending: '2.5.0', restored: '2.5.0', cleared: false },
    { name: 'snoozed update', ready: '2.5.0', running: '2.4.4', snooze: START + HOUR, pending: '2.5.0', restored: '', cleared: false },
    { name: 'snooze in the past', ready: '2.5.0', running: '2.4.4', snooze: START - 1, pending: '2.5.0', restored: '2.5.0', cleared: false },
    { name: 'already installed', ready: '2.5.0', running: '2.5.0', snooze: START + HOUR, pending: '', restored: '', cleared: true },
    { name: 'running version unknown', ready: '2.5.0', running: null, snooze: 0, pending: '2.5.0', restored: '2.5.0', cleared: false },
  ])('$name', async ({ ready, running, snooze, pending, restored, cleared }) => {
    if (ready) storage.setItem(au.UPDATE_KEYS.readyVersion, ready);
    if (snooze) storage.setItem(au.UPDATE_KEYS.snoozeUntil, String(snooze));
    updater.running = running;
    expect(await au.restorePendingUpdate()).toBe(restored);
    expect(await au.pendingUpdateVersion()).toBe(pending);
    expect(storage.getItem(au.UPDATE_KEYS.readyVersion) === null).toBe(cleared || ready === null);
  });

  it('snoozes for a day by default', () => {
    au.snoozeUpdateReminder();
    expect(Number(storage.getItem(au.UPDATE_KEYS.snoozeUntil))).toBe(START + 24 * HOUR);
  });
});

describe('daily check', () => {
  it.each([
    { name: 'first run downloads and announces', last: null, offer: '2.5.0', checked: true, stamp: START, event: { version: '2.5.0', message: 'Update 2.5.0 downloaded. Restart Tolvane to use it.' } },
    { name: 'checked 23 hours ago: nothing', last: START - 23 * HOUR, offer: '2.5.0', checked: false, stamp: START - 23 * HOUR, event: null },
    { name: 'checked 25 hours ago: checks', last: START - 25 * HOUR, offer: null, checked: true, stamp: START, event: null },
    { name: 'unreadable stamp counts as never', last: 'soon', offer: null, checked: true, stamp: START, event: null },
  ])('$name', async ({ last, offer, checked, stamp, event }) => {
    if (last !== null) storage.setItem(au.UPDATE_KEYS.lastCheck, String(last));
    updater.offer = offer;
    await au.runDailyCheck();
    expect(updater.log.includes('check')).toBe(checked);
    expect(Number(storage.getItem(au.UPDATE_KEYS.lastCheck))).toBe(stamp);
    expect(announced()).toEqual(event ? [event] : []);
    if (event) expect(storage.getItem(au.UPDATE_KEYS.readyVersion)).toBe(event.version);
  });

  it('a failed check leaves the stamp, so the next tick tries again', async () => {
    storage.setItem(au.UPDATE_KEYS.lastCheck, String(START - 30 * HOUR));
    updater.failCheck = 'endpoint unreachable';
    await au.runDailyCheck();
    expect(Number(storage.getItem(au.UPDATE_KEYS.lastCheck))).toBe(START - 30 * HOUR);
    expect(console.warn).toHaveBeenCalledWith('[auto-update] daily check failed:', expect.any(Error));
    updater.failCheck = null;
    await au.runDailyCheck();
    expect(Number(storage.getItem(au.UPDATE_KEYS.lastCheck))).toBe(START);
  });

  it('a build without self-update is noted without a warning and not asked again', async () => {
    updater.failCheck = au.NO_SELF_UPDATE;
    expect(au.noSelfUpdateKnown()).toBe(false);
    await au.runDailyCheck();
    expect(au.noSelfUpdateKnown()).toBe(true);
    expect(console.warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30 * HOUR);
    await au.runDailyCheck();
    expect(updater.log).toEqual(['check']);
    expect(au.noteCheckFailure(new Error('endpoint unreachable'))).toBe(false);
  });

  it('a waiting update is announced again instead of a new check', async () => {
    storage.setItem(au.UPDATE_KEYS.readyVersion, '2.5.0');
    updater.offer = '2.6.0';
    await au.runDailyCheck();
    expect(updater.log).toEqual([]);
    expect(announced()).toEqual([{ version: '2.5.0', message: 'Update 2.5.0 is ready. Restart Tolvane to use it.' }]);
  });

  it('overlapping ticks run one check', async () => {
    updater.offer = '2.5.0';
    await Promise.all([au.runDailyCheck(), au.runDailyCheck(), au.runDailyCheck()]);
    expect(updater.log.filter((l) => l === 'check')).toHaveLength(1);
  });
});

describe('scheduler', () => {
  function targets() {
    return { window: new EventTarget(), document: new EventTarget() };
  }

  it('first ticks at 10 s, then hourly and on window events, and announces a waiting update each time', async () => {
    storage.setItem(au.UPDATE_KEYS.readyVersion, '2.5.0');
    const t = targets();
    const stop = au.startAutoUpdateScheduler(t);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(announced()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(announced()).toHaveLength(1);
    t.window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    t.document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    t.window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    t.window.dispatchEvent(new Event('pageshow'));
    await vi.advanceTimersByTimeAsync(0);
    expect(announced()).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(announced()).toHaveLength(6);

    // "Later" in the pill: ticks go on, announcements stop for a day.
    au.snoozeUpdateReminder();
    await vi.advanceTimersByTimeAsync(23 * HOUR);
    expect(announced()).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(2 * HOUR);
    expect(announced()).toHaveLength(7);

    stop();
    t.window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(2 * HOUR);
    expect(announced()).toHaveLength(7);
    expect(shell.listeners(au.APPLY_UPDATE_EVENT)).toBe(0);
  });

  it('an apply request installs the kept download and restarts', async () => {
    updater.offer = '2.5.0';
    const stop = au.startAutoUpdateScheduler(targets());
    await vi.advanceTimersByTimeAsync(10_000);
    shell.fire(au.APPLY_UPDATE_EVENT, { requestedAt: START });
    await vi.advanceTimersByTimeAsync(0);
    expect(updater.log).toEqual(['check', 'download 2.5.0', 'install 2.5.0', 'restart']);
    expect(storage.getItem(au.UPDATE_KEYS.readyVersion)).toBeNull();
    stop();
  });

  it('an apply failure is sent back to the pill', async () => {
    updater.offer = '2.5.0';
    updater.failInstall = 'signature mismatch';
    const stop = au.startAutoUpdateScheduler(targets());
    shell.fire(au.APPLY_UPDATE_EVENT, { requestedAt: START });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.emitted.filter((e) => e.event === au.APPLY_FAILED_EVENT)).toEqual([
      { event: au.APPLY_FAILED_EVENT, payload: { message: 'signature mismatch' } },
    ]);
    stop();
  });
});

describe('applying', () => {
  it('after a reload downloads again before installing', async () => {
    storage.setItem(au.UPDATE_KEYS.readyVersion, '2.5.0');
    updater.offer = '2.5.0';
    await au.applyDownloadedUpdate();
    expect(updater.log).toEqual(['check', 'download 2.5.0', 'install 2.5.0', 'restart']);
  });

  it('without any update clears the reminders and says so', async () => {
    storage.setItem(au.UPDATE_KEYS.readyVersion, '2.5.0');
    storage.setItem(au.UPDATE_KEYS.snoozeUntil, String(START + HOUR));
    await expect(au.applyDownloadedUpdate()).rejects.toThrow(au.NO_UPDATE_TO_APPLY);
    expect(storage.getItem(au.UPDATE_KEYS.readyVersion)).toBeNull();
    expect(storage.getItem(au.UPDATE_KEYS.snoozeUntil)).toBeNull();
    expect(updater.log).toEqual(['check']);
  });

  it('requestUpdateApply asks with the time', () => {
    au.requestUpdateApply();
    expect(shell.emitted).toEqual([{ event: au.APPLY_UPDATE_EVENT, payload: { requestedAt: START } }]);
  });
});

describe('software update row', () => {
  it.each([
    { name: 'with a content length', events: [{ event: 'Started', contentLength: 200 }, { event: 'Progress', chunkLength: 50 }, { event: 'Progress', chunkLength: 51 }], percent: 51 },
    { name: 'finished', events: [{ event: 'Started', contentLength: 200 }, { event: 'Progress', chunkLength: 50 }, { event: 'Finished' }], percent: 100 },
    { name: 'without a content length', events: [{ event: 'Started', contentLength: null }, { event: 'Progress', chunkLength: 500 }], percent: 0 },
    { name: 'without a length, finished', events: [{ event: 'Started' }, { event: 'Progress', chunkLength: 500 }, { event: 'Finished' }], percent: 100 },
  ] as { name: string; events: au.DownloadEvent[]; percent: number }[])('download progress $name', ({ events, percent }) => {
    expect(events.reduce(au.afterDownloadEvent, au.startProgress).percent).toBe(percent);
  });

  it.each([
    { status: 'idle', text: 'Check for available updates', action: 'Check' },
    { status: 'checking', text: 'Checking for updates…', action: null },
    { status: 'available', text: 'Version 2.5.0 is available', action: 'Install Update' },
    { status: 'downloading', text: 'Downloading update… 42%', action: null },
    { status: 'ready', text: 'Update downloaded — relaunch to finish', action: 'Relaunch' },
    { status: 'applying', text: 'Applying update…', action: null },
    { status: 'up-to-date', text: "You're on the latest version", action: 'Check' },
    { status: 'no-self-update', text: au.NO_SELF_UPDATE, action: null },
  ] as { status: au.UpdateRowStatus; text: string; action: string | null }[])('$status', ({ status, text, action }) => {
    expect(au.updateRowText(status, '2.5.0', 42, '')).toBe(text);
    expect(au.updateRowAction(status)).toBe(action);
  });

  it('shows the error text, or a default when it is empty', () => {
    expect(au.updateRowText('error', '', 0, 'disk full')).toBe('disk full');
    expect(au.updateRowText('error', '', 0, '')).toBe('Update check failed');
    expect(au.updateRowAction('error')).toBe('Check');
  });
});
