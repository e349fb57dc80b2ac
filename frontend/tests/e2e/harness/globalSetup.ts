// Starts the program's asset server over its embedded table, so the browser loads exactly the
// bytes the program carries, and the fake workspace servers the sign-in tests talk to: one per
// worker, since tests read back what their server received. All end when their standard input
// closes, that is with us.
import type { FullConfig } from '@playwright/test';
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import type { Readable, Writable } from 'node:stream';
import { existsSync } from 'node:fs';
import { assetServerPath, distDir, workspaceServerPath } from './paths';

// A failure guard for a server's first line, not a pause.
const START_BOUND_MS = 15_000;

interface Started {
  child: ChildProcessByStdio<Writable, Readable, null>;
  origin: string;
}

function startServer(path: string, what: string): Promise<Started> {
  const child = spawn(path, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise<Started>((resolveStarted, reject) => {
    const guard = setTimeout(() => reject(new Error(`the ${what} did not start`)), START_BOUND_MS);
    let seen = '';
    const early = (code: number | null) => {
      clearTimeout(guard);
      reject(new Error(`the ${what} exited early (${code})`));
    };
    child.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (?:http:\/\/)?(127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        clearTimeout(guard);
        child.removeListener('exit', early);
        resolveStarted({ child, origin: `http://${match[1]}` });
      }
    });
    child.on('exit', early);
  });
}

async function stopServer({ child }: Started): Promise<void> {
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.stdin.end();
  await exited;
}

export default async function globalSetup(config: FullConfig): Promise<() => Promise<void>> {
  if (!existsSync(assetServerPath)) {
    throw new Error(`no asset server at ${assetServerPath}: build hesk_asset_server first (or set TOLVANE_BUILD_DIR)`);
  }
  if (!existsSync(workspaceServerPath)) {
    throw new Error(`no fake workspace server at ${workspaceServerPath}: build fake-workspace-server first`);
  }
  if (!existsSync(distDir)) throw new Error(`no front-end build at ${distDir}`);
  const started: Started[] = [];
  const stopAll = () => Promise.all(started.map(stopServer));
  try {
    started.push(await startServer(assetServerPath, 'asset server'));
    for (let worker = 0; worker < Math.max(1, config.workers); worker++) {
      started.push(await startServer(workspaceServerPath, 'fake workspace server'));
    }
  } catch (err) {
    await stopAll();
    throw err;
  }
  const [assets, ...workspaces] = started;
  process.env.TOLVANE_ASSET_ORIGIN = assets.origin;
  process.env.TOLVANE_WORKSPACE_ORIGINS = workspaces.map((w) => w.origin).join(' ');
  return async () => {
    await stopAll();
  };
}
