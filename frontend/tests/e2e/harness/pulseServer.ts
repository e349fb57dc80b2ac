// A private PulseAudio server for a test of the real program: test-pulse-server starts one with a
// tone microphone and a sine playing into its null sink, prints its address, and ends it when its
// standard input closes, that is when `stop` is called or the test process dies.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Readable, Writable } from 'node:stream';
import { testPulseServerPath } from './paths';

// A failure guard for the server's first line, not a pause.
const START_BOUND_MS = 15_000;

// The reason to skip a test that needs a sound server: pulseaudio is not on PATH.
export function pulseUnavailableReason(): string | null {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    if (folder === '') continue;
    try {
      accessSync(join(folder, 'pulseaudio'), constants.X_OK);
      return null;
    } catch {
      // not in this folder
    }
  }
  return 'the pulseaudio program is not installed (scripts/install-deps installs it)';
}

export class PulseServer {
  private constructor(
    private readonly child: ChildProcessByStdio<Writable, Readable, null>,
    // "unix:<socket path>", as PULSE_SERVER takes it.
    readonly address: string,
  ) {}

  static async start(): Promise<PulseServer> {
    if (!existsSync(testPulseServerPath)) throw new Error(`no test sound server at ${testPulseServerPath}: build test-pulse-server first`);
    const child = spawn(testPulseServerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const address = await new Promise<string>((resolveAddress, reject) => {
      const guard = setTimeout(() => reject(new Error('the test sound server printed no address')), START_BOUND_MS);
      const early = (code: number | null) => {
        clearTimeout(guard);
        reject(new Error(`the test sound server exited early (${code})`));
      };
      child.once('exit', early);
      createInterface({ input: child.stdout }).on('line', (line) => {
        const match = /^PULSE_SERVER=(\S+)$/.exec(line);
        if (!match) return;
        clearTimeout(guard);
        child.removeListener('exit', early);
        resolveAddress(match[1]);
      });
    });
    return new PulseServer(child, address);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await exited;
  }
}
