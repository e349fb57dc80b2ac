// Starts the program's asset server over its embedded table, so the browser loads exactly the
// bytes the program carries. The server ends when its standard input closes, that is with us.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { assetServerPath, distDir } from './paths';

// A failure guard for the server's first line, not a pause.
const START_BOUND_MS = 15_000;

export default async function globalSetup(): Promise<() => Promise<void>> {
  if (!existsSync(assetServerPath)) {
    throw new Error(`no asset server at ${assetServerPath}: build hesk_asset_server first (or set TOLVANE_BUILD_DIR)`);
  }
  if (!existsSync(distDir)) throw new Error(`no front-end build at ${distDir}`);
  const child = spawn(assetServerPath, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const origin = await new Promise<string>((resolveOrigin, reject) => {
    const guard = setTimeout(() => reject(new Error('the asset server did not start')), START_BOUND_MS);
    let seen = '';
    child.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        clearTimeout(guard);
        resolveOrigin(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(guard);
      reject(new Error(`the asset server exited early (${code})`));
    });
  });
  child.removeAllListeners('exit');
  process.env.TOLVANE_ASSET_ORIGIN = origin;
  return async () => {
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.end();
    await exited;
  };
}
