// Starts the program's bridge over its embedded pages with a scripted core (hesk_bridge_server),
// so a test opens printed window addresses in the browser as a user would. The server ends when
// its standard input closes.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { Readable, Writable } from 'node:stream';
import { buildDir } from './paths';

export const bridgeServerPath =
  process.env.TOLVANE_BRIDGE_SERVER ?? resolve(buildDir, 'desktop/bridge/hesk_bridge_server');

// A failure guard for a line the server prints at once, not a pause.
const LINE_BOUND_MS = 15_000;

export interface PageEvent {
  event: string;
  payload: unknown;
  sender: string;
  target: string | null;
}

export class BridgeServer {
  readonly pageEvents: PageEvent[] = [];
  private readonly waiting: { match: (line: string) => boolean; done: (line: string) => void }[] = [];
  private readonly seen: string[] = [];

  private constructor(
    private readonly child: ChildProcessByStdio<Writable, Readable, null>,
    readonly origin: string,
  ) {}

  static async start(): Promise<BridgeServer> {
    if (!existsSync(bridgeServerPath)) {
      throw new Error(`no bridge server at ${bridgeServerPath}: build hesk_bridge_server first (or set TOLVANE_BUILD_DIR)`);
    }
    const child = spawn(bridgeServerPath, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout });
    let server: BridgeServer | null = null;
    const early: string[] = [];
    const origin = await new Promise<string>((resolveOrigin, reject) => {
      const guard = setTimeout(() => reject(new Error('the bridge server did not start')), LINE_BOUND_MS);
      child.once('exit', (code) => reject(new Error(`the bridge server exited early (${code})`)));
      lines.on('line', (line) => {
        if (server) return server.take(line);
        const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
        if (match) {
          clearTimeout(guard);
          resolveOrigin(match[1]);
        } else {
          early.push(line);
        }
      });
    });
    server = new BridgeServer(child, origin);
    for (const line of early) server.take(line);
    return server;
  }

  private take(line: string): void {
    if (line.startsWith('page-event ')) this.pageEvents.push(JSON.parse(line.slice('page-event '.length)) as PageEvent);
    const at = this.waiting.findIndex((w) => w.match(line));
    if (at >= 0) this.waiting.splice(at, 1)[0].done(line);
    else this.seen.push(line);
  }

  private nextLine(match: (line: string) => boolean): Promise<string> {
    const at = this.seen.findIndex(match);
    if (at >= 0) return Promise.resolve(this.seen.splice(at, 1)[0]);
    return new Promise((resolveLine, reject) => {
      const guard = setTimeout(() => reject(new Error('the bridge server did not answer')), LINE_BOUND_MS);
      this.waiting.push({
        match,
        done: (line) => {
          clearTimeout(guard);
          resolveLine(line);
        },
      });
    });
  }

  // A fresh printed address of the window `label`, with its one-use launch code.
  async address(label: string): Promise<string> {
    this.child.stdin.write(`address ${label}\n`);
    const line = await this.nextLine((l) => l.startsWith(`window ${label} `) || l.startsWith('error '));
    if (line.startsWith('error ')) throw new Error(line);
    return line.slice(`window ${label} `.length);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await exited;
  }
}
