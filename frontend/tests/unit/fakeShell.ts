// A stand-in for the shell's bridge in unit tests: answers commands from a table and records
// every call, and lets a test control when listener registrations complete.
import { BRIDGE_GLOBAL, BRIDGE_META_GLOBAL, type ShellBridge } from '../../contract/bridge';
import { resetBridgeBackoff } from '../../src/shell/bridgeBackoff';

export type Answer = { reply: unknown } | { reject: unknown };

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> }[];
  ops: { operation: string; args: Record<string, unknown> }[];
  emitted: { event: string; payload: unknown }[];
  answers: Map<string, Answer>;
  fire(event: string, payload?: unknown): void;
  listeners(event: string): number;
  // Registrations wait here until released (all at once) when `holdRegistrations` is on.
  holdRegistrations: boolean;
  releaseRegistrations(): Promise<void>;
}

export function installFakeShell(answers: Record<string, Answer> = {}): FakeShell {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const held: (() => void)[] = [];
  const shell: FakeShell = {
    calls: [],
    ops: [],
    emitted: [],
    answers: new Map(Object.entries(answers)),
    holdRegistrations: false,
    fire(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    listeners(event) {
      return handlers.get(event)?.size ?? 0;
    },
    async releaseRegistrations() {
      for (const release of held.splice(0)) release();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
  const answer = (key: string, log: () => void) => {
    log();
    const a = shell.answers.get(key);
    if (!a) return Promise.reject(`no answer for ${key}`);
    return 'reply' in a ? Promise.resolve(structuredClone(a.reply)) : Promise.reject(a.reject);
  };
  const bridge: ShellBridge = {
    invoke: (command, args) => answer(command, () => shell.calls.push({ command, args })),
    call: (operation, args = {}) => answer(operation, () => shell.ops.push({ operation, args })),
    listen(event, handler) {
      const register = () => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(handler);
        return () => handlers.get(event)?.delete(handler);
      };
      if (!shell.holdRegistrations) return Promise.resolve(register());
      return new Promise((resolve) => held.push(() => resolve(register())));
    },
    emit: async (event, payload) => {
      shell.emitted.push({ event, payload });
    },
    emitTo: async (_label, event, payload) => {
      shell.emitted.push({ event, payload });
    },
    convertFileSrc: (path) => `http://127.0.0.1:1/__local-asset/${encodeURIComponent(path)}`,
  };
  (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] = bridge;
  (globalThis as Record<string, unknown>)[BRIDGE_META_GLOBAL] = { protocol: 1, label: 'main', token: 'f'.repeat(64) };
  return shell;
}

// The window's back-off goes with its shell: the next test's window has seen no refusal.
export function removeFakeShell(): void {
  resetBridgeBackoff();
  delete (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL];
  delete (globalThis as Record<string, unknown>)[BRIDGE_META_GLOBAL];
}
