// The fake shell for browser tests. Installed before the page's scripts run, it answers `invoke`
// from a per-test table (a reply, a rejection, or a function that runs here in the test), keeps a
// log of every call, lets the test fire events into the page, and stubs the built-in operations
// (window, updater, notifications) and local-asset addresses. A built-in operation the program's
// capability table does not grant the window is refused with the shell's text, before any stub.
import type { Page } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { BRIDGE_GLOBAL, BRIDGE_META_GLOBAL, type WindowLabel } from '../../../contract/bridge';
import { capabilityTablePath } from './paths';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Answer = { reply: Json } | { reject: string } | ((args: Record<string, unknown>) => Json | Promise<Json>);

export type OperationAnswer = { reply: Json; events?: { event: string; payload: Json }[] } | { reject: string };

export interface FakeBridgeOptions {
  label?: WindowLabel;
  commands?: Record<string, Answer>;
  // Built-in operations ("window:outer_position"); defaults answer the common ones. An answer may
  // fire events into the page first, as the shell does with a download's progress.
  operations?: Record<string, OperationAnswer>;
  // Off: the main window finds no record of the speech set-up dialog and shows it. On (the
  // default), the page starts as for a user who has seen it, unless the test stored another value.
  speechSetupDone?: boolean;
  // Off: the main window finds no finished set-up and shows the set-up flow. On (the default), the
  // page starts as for a user who finished it once, unless the test stored another value.
  onboardingDone?: boolean;
}

export interface LoggedCall {
  kind: 'invoke' | 'call' | 'emit' | 'emitTo' | 'listen';
  name: string;
  args?: unknown;
  target?: string;
}

const DEFAULT_OPERATIONS: Record<string, OperationAnswer> = {
  'app:version': { reply: '2.4.4' },
  'window:scale_factor': { reply: 1 },
  'window:outer_position': { reply: { x: 0, y: 0 } },
  'window:inner_size': { reply: { width: 940, height: 680 } },
  'window:start_dragging': { reply: null },
  'updater:check': { reply: null },
  'notification:is_permission_granted': { reply: false },
  'notification:permission_state': { reply: 'prompt' },
  'notification:request_permission': { reply: 'denied' },
  'notification:notify': { reply: null },
};

interface PageSideConfig {
  label: string;
  token: string;
  bridgeGlobal: string;
  metaGlobal: string;
  table: Record<string, { reply: unknown } | { reject: string } | { fn: true }>;
  operations: Record<string, OperationAnswer>;
  granted: string[];
}

// The operations the program's capability table grants a window, read from the table the build
// writes, so the fake refuses exactly what the shell refuses.
export function grantedOperations(label: string, path = capabilityTablePath): string[] {
  let text: string;
  try {
    text = readFileSync(path, 'utf8');
  } catch {
    throw new Error(`no capability table at ${path}: build hesk_capability_table first (or set TOLVANE_BUILD_DIR)`);
  }
  const operations = (JSON.parse(text) as { operations?: Record<string, string[]> }).operations ?? {};
  return Object.entries(operations)
    .filter(([, labels]) => labels.includes(label))
    .map(([operation]) => operation);
}

// Runs inside the page; it may use only its argument.
function pageSide(config: PageSideConfig) {
  type Handler = (payload: unknown) => void;
  const w = window as unknown as Record<string, unknown>;
  const log: unknown[] = [];
  const listeners = new Map<string, Map<number, Handler>>();
  let nextId = 1;
  const granted = new Set(config.granted);
  const fire = (event: string, payload: unknown) => {
    const handlers = [...(listeners.get(event)?.values() ?? [])];
    for (const h of handlers) h(structuredClone(payload));
    return handlers.length;
  };
  const answer = (entry: { reply: unknown } | { reject: string } | { fn: true } | undefined, name: string, args: unknown) => {
    if (!entry) return Promise.reject(`fake bridge: no answer for ${name}`);
    if ('fn' in entry) {
      const run = w.__fakeBridgeRun as (name: string, args: unknown) => Promise<{ ok?: unknown; error?: string }>;
      return run(name, args).then((r) => ('error' in r ? Promise.reject(r.error) : r.ok));
    }
    return 'reply' in entry ? Promise.resolve(structuredClone(entry.reply)) : Promise.reject(entry.reject);
  };
  const bridge = Object.freeze({
    invoke(command: string, args: Record<string, unknown>) {
      log.push({ kind: 'invoke', name: command, args: structuredClone(args) });
      return answer(config.table[command], command, args);
    },
    call(operation: string, args: Record<string, unknown> = {}) {
      log.push({ kind: 'call', name: operation, args: structuredClone(args) });
      if (!granted.has(operation)) return Promise.reject(`Command ${operation} not allowed by ACL`);
      const entry = config.operations[operation];
      if (entry && 'events' in entry) for (const e of entry.events ?? []) fire(e.event, e.payload);
      return answer(entry, operation, args);
    },
    listen(event: string, handler: Handler) {
      log.push({ kind: 'listen', name: event });
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(id);
      });
    },
    emit(event: string, payload?: unknown) {
      log.push({ kind: 'emit', name: event, args: payload === undefined ? null : structuredClone(payload) });
      return Promise.resolve();
    },
    emitTo(target: string, event: string, payload?: unknown) {
      log.push({ kind: 'emitTo', name: event, target, args: payload === undefined ? null : structuredClone(payload) });
      return Promise.resolve();
    },
    convertFileSrc(path: string) {
      return `${location.origin}/__local-asset/${encodeURIComponent(path)}`;
    },
  });
  w[config.bridgeGlobal] = bridge;
  w[config.metaGlobal] = Object.freeze({ protocol: 1, label: config.label, token: config.token });
  w.__fakeBridgeLog = log;
  w.__fakeBridgeFire = fire;
}

export class FakeBridge {
  private constructor(private readonly page: Page) {}

  static async install(page: Page, options: FakeBridgeOptions = {}): Promise<FakeBridge> {
    const table: PageSideConfig['table'] = {};
    const functions = new Map<string, (args: Record<string, unknown>) => Json | Promise<Json>>();
    for (const [name, entry] of Object.entries(options.commands ?? {})) {
      if (typeof entry === 'function') {
        functions.set(name, entry);
        table[name] = { fn: true };
      } else {
        table[name] = entry;
      }
    }
    if (functions.size > 0) {
      await page.exposeFunction('__fakeBridgeRun', async (name: string, args: Record<string, unknown>) => {
        try {
          return { ok: await functions.get(name)!(args) };
        } catch (err) {
          return { error: err instanceof Error ? err.message : String(err) };
        }
      });
    }
    const config: PageSideConfig = {
      label: options.label ?? 'main',
      token: 'e'.repeat(64),
      bridgeGlobal: BRIDGE_GLOBAL,
      metaGlobal: BRIDGE_META_GLOBAL,
      table,
      operations: { ...DEFAULT_OPERATIONS, ...(options.operations ?? {}) },
      granted: grantedOperations(options.label ?? 'main'),
    };
    if (options.speechSetupDone !== false) {
      await page.addInitScript(() => {
        if (localStorage.getItem('hesk:migration-done') === null) localStorage.setItem('hesk:migration-done', '7');
      });
    }
    if (options.onboardingDone !== false) {
      await page.addInitScript(() => {
        if (localStorage.getItem('hesk:onboarding-complete') === null) localStorage.setItem('hesk:onboarding-complete', 'true');
      });
    }
    await page.addInitScript(pageSide as (arg: unknown) => void, config as unknown);
    return new FakeBridge(page);
  }

  async log(): Promise<LoggedCall[]> {
    return this.page.evaluate(() => (window as unknown as { __fakeBridgeLog: LoggedCall[] }).__fakeBridgeLog);
  }

  async invoked(): Promise<{ name: string; args: unknown }[]> {
    return (await this.log()).filter((c) => c.kind === 'invoke').map(({ name, args }) => ({ name, args }));
  }

  async emitted(): Promise<{ name: string; args: unknown }[]> {
    return (await this.log()).filter((c) => c.kind === 'emit').map(({ name, args }) => ({ name, args }));
  }

  // Fires an event into the page as the core would; answers how many listeners received it.
  async fire(event: string, payload: Json = null): Promise<number> {
    const fired: { event: string; payload: unknown } = { event, payload };
    return this.page.evaluate(
      (f) => (window as unknown as { __fakeBridgeFire: (e: string, p: unknown) => number }).__fakeBridgeFire(f.event, f.payload),
      fired as { event: string; payload: never },
    );
  }
}

// Pages whose clock a case paused, for the case's end (harness/test.ts).
const pausedClocks = new Set<Page>();

export const isPaused = (page: Page): boolean => pausedClocks.has(page);

export function takePausedClocks(): Page[] {
  const pages = [...pausedClocks];
  pausedClocks.clear();
  return pages;
}

// The page's clock under the test's control: install before the page loads, then run it forward.
export async function controlClock(page: Page): Promise<Page['clock']> {
  const start = new Date('2025-03-01T09:00:00Z');
  // Installed a minute early: the installed clock runs until it is paused, and pausing may only
  // move it forward, so a slow machine must not carry it past the start before the pause.
  await page.clock.install({ time: new Date(start.getTime() - 60_000) });
  // Paused, time moves only when the test runs it forward.
  await page.clock.pauseAt(start);
  pausedClocks.add(page);
  return page.clock;
}

export function origin(): string {
  const value = process.env.TOLVANE_ASSET_ORIGIN;
  if (!value) throw new Error('the asset server is not running (global set-up)');
  return value;
}
