// Starts the real desktop program (hesk_desktop from the build folder) the way a user starts it
// without a display, and reads the window addresses it prints: one line "<label> <address>" per
// window. Stopping sends SIGTERM, as a service manager or Ctrl-C would, and gives the exit code.
// With a backend, the fake backend service waits where the program looks for its backend (the
// working folder's release build), so the program starts it as it would start the real one.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { Readable } from 'node:stream';
import { WINDOW_LABELS, type WindowLabel } from '../../../contract/bridge';
import { buildDir, fakeBackendPath } from './paths';

export const desktopProgramPath = process.env.TOLVANE_DESKTOP ?? resolve(buildDir, 'bin/hesk_desktop');

// A failure guard for lines the program prints as soon as it has started, not a pause.
const START_BOUND_MS = 15_000;
const STOP_BOUND_MS = 15_000;

export interface StartOptions {
  // Start the fake backend service as the program's backend.
  backend?: boolean;
  // A home an earlier run used, for a restart: the caller owns it and removes it. None: a fresh
  // home of the program's own, removed when it exits.
  home?: string;
  // Variables set for the program over the test's own environment (a sound server, a tool).
  env?: Record<string, string>;
}

// The windows are served on a name of the installation's own under localhost.
const ADDRESS_LINE = /^(main|status-bar|meeting-pill) (http:\/\/t-[0-9a-f]{16}\.localhost:\d+)(\/\S+)$/;

export class DesktopProgram {
  private constructor(
    private readonly child: ChildProcessByStdio<null, Readable, Readable>,
    // The program's home: its app data and configuration live under it.
    readonly home: string,
    readonly origin: string,
    // The printed address of each window; its launch code opens the window once.
    readonly addresses: Record<WindowLabel, string>,
    // What it wrote to its standard error so far, line by line (the log, also passed through).
    readonly logLines: string[],
  ) {}

  static async start(options: StartOptions = {}): Promise<DesktopProgram> {
    if (!existsSync(desktopProgramPath)) {
      throw new Error(`no desktop program at ${desktopProgramPath}: build hesk_desktop first (or set TOLVANE_BUILD_DIR)`);
    }
    // A machine the program has never run on: a home of its own, so nothing of the user's is read
    // and programs started side by side are separate instances, not hand-overs to one another.
    const home = options.home ?? mkdtempSync(join(tmpdir(), 'tolvane-e2e-home-'));
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) delete env[name];
    Object.assign(env, options.env);
    let cwd: string | undefined;
    if (options.backend) {
      if (!existsSync(fakeBackendPath)) throw new Error(`no fake backend service at ${fakeBackendPath}: build fake-backend-service first`);
      cwd = join(home, 'work');
      const release = join(cwd, 'target', 'release');
      mkdirSync(release, { recursive: true, mode: 0o755 });
      copyFileSync(fakeBackendPath, join(release, 'tolvane-backend'));
      chmodSync(join(release, 'tolvane-backend'), 0o700);
    }
    const child = spawn(desktopProgramPath, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'], env, cwd });
    if (!options.home) child.once('exit', () => rmSync(home, { recursive: true, force: true }));
    const logLines: string[] = [];
    child.stderr.on('data', (chunk: Buffer) => process.stderr.write(chunk));
    createInterface({ input: child.stderr }).on('line', (line) => logLines.push(line));
    const lines = createInterface({ input: child.stdout });
    const found: Partial<Record<WindowLabel, string>> = {};
    const origin = await new Promise<string>((resolveOrigin, reject) => {
      const guard = setTimeout(() => reject(new Error('the desktop program printed no addresses')), START_BOUND_MS);
      child.once('exit', (code) => reject(new Error(`the desktop program exited early (${code})`)));
      let seenOrigin = '';
      lines.on('line', (line) => {
        const match = ADDRESS_LINE.exec(line);
        if (!match) return;
        found[match[1] as WindowLabel] = match[2] + match[3];
        seenOrigin = match[2];
        if (WINDOW_LABELS.every((label) => found[label])) {
          clearTimeout(guard);
          resolveOrigin(seenOrigin);
        }
      });
    });
    return new DesktopProgram(child, home, origin, found as Record<WindowLabel, string>, logLines);
  }

  // Sends SIGTERM and gives the exit code (null when a signal ended it instead).
  async stop(): Promise<number | null> {
    if (this.child.exitCode !== null) return this.child.exitCode;
    const exited = new Promise<number | null>((resolveExit, reject) => {
      const guard = setTimeout(() => reject(new Error('the desktop program did not end on SIGTERM')), STOP_BOUND_MS);
      this.child.once('exit', (code) => {
        clearTimeout(guard);
        resolveExit(code);
      });
    });
    this.child.kill('SIGTERM');
    return exited;
  }

  // Ends it with SIGKILL, as a crash or `kill -9` would: nothing of its own runs on the way out.
  async kill(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolveExit) => this.child.once('exit', resolveExit));
    this.child.kill('SIGKILL');
    await exited;
  }
}
