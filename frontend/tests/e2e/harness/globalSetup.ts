// Starts the program's asset server over its embedded table, so the browser loads exactly the
// bytes the program carries, and the fake workspace server the sign-in tests talk to. Both end
// when their standard input closes, that is with us.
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

export default async function globalSetup(): Promise<() => Promise<void>> {
  if (!existsSync(assetServerPath)) {
    throw new Error(`no asset server at ${assetServerPath}: build hesk_asset_server first (or set TOLVANE_BUILD_DIR)`);
  }
  if (!existsSync(workspaceServerPath)) {
    throw new Error(`no fake workspace server at ${workspaceServerPath}: build fake-workspace-server first`);
  }
  if (!existsSync(distDir)) throw new Error(`no front-end build at ${distDir}`);
  const assets = await startServer(assetServerPath, 'asset server');
  const workspace = await startServer(workspaceServerPath, 'fake workspace server').catch(async (err) => {
    await stopServer(assets);
    throw err;
  });
  process.env.TOLVANE_ASSET_ORIGIN = assets.origin;
  process.env.TOLVANE_WORKSPACE_ORIGIN = workspace.origin;
  return async () => {
    await Promise.all([stopServer(assets), stopServer(workspace)]);
  };
}
