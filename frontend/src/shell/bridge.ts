// Access to the globals the shell installs (see contract/bridge.md).
import { BRIDGE_GLOBAL, BRIDGE_META_GLOBAL, type BridgeMeta, type ShellBridge } from '../../contract/bridge';
import { throughBackoff } from './bridgeBackoff';

type BridgeHost = Record<string, unknown>;

function host(): BridgeHost {
  return globalThis as unknown as BridgeHost;
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null;
}

export function isShellRuntime(): boolean {
  const h = host();
  return present(h[BRIDGE_GLOBAL]) || present(h[BRIDGE_META_GLOBAL]);
}

export function shellBridge(): ShellBridge | null {
  const bridge = host()[BRIDGE_GLOBAL];
  return present(bridge) ? (bridge as ShellBridge) : null;
}

export function bridgeMeta(): BridgeMeta | null {
  const meta = host()[BRIDGE_META_GLOBAL];
  return present(meta) ? (meta as BridgeMeta) : null;
}

export const MISSING_BRIDGE_ERROR = 'the shell bridge is not installed in this window';

// The shell's own command call. Without the bridge it fails the way the shell's call would.
export function shellInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new Error(MISSING_BRIDGE_ERROR));
  return throughBackoff(() => bridge.invoke(command, args));
}

// A built-in shell operation ("area:name"), checked by the shell against the capability table.
export function shellCall(operation: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new Error(MISSING_BRIDGE_ERROR));
  return throughBackoff(() => bridge.call(operation, args));
}

// The message of an error object, else the text itself.
export function rejectionText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
