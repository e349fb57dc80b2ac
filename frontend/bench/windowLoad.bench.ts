// What each window loads before it can draw, against the program's own asset server in Debian's
// chromium: the time from a fresh page until its root is drawn (the bench figures), and the script
// and style bytes it fetched by then, as sent and gzipped (printed first). The status-bar pill opens most
// often, so its figures are the ones to watch: it should fetch its own code and not the main
// window's. Run with `TOLVANE_BUILD_DIR=<build folder> npm run bench -- windowLoad` after building
// hesk_asset_server; CI does not run it.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { resolve } from 'node:path';
import type { Readable, Writable } from 'node:stream';
import { gzipSync } from 'node:zlib';
import { chromium, type Browser } from '@playwright/test';
import { afterAll, beforeAll, bench, describe } from 'vitest';
import { WINDOW_PAGES, type WindowLabel } from '../contract/bridge';

const buildDir = resolve(process.env.TOLVANE_BUILD_DIR ?? resolve(import.meta.dirname, '../../build'));

let server: ChildProcessByStdio<Writable, Readable, null>;
let origin = '';
let browser: Browser;

function startAssetServer(): Promise<void> {
  server = spawn(resolve(buildDir, 'desktop/config/hesk_asset_server'), ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((done, fail) => {
    let seen = '';
    server.once('exit', (code) => fail(new Error(`the asset server exited (${code})`)));
    server.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (?:http:\/\/)?(127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        origin = `http://${match[1]}`;
        done();
      }
    });
  });
}

// One fresh page of the window: what it fetched and when it finished loading.
async function open(label: WindowLabel): Promise<{ files: number; bytes: number; gzipped: number }> {
  const context = await browser.newContext();
  const page = await context.newPage();
  const bodies: Promise<Buffer>[] = [];
  page.on('response', (response) => {
    if (/javascript|css/.test(response.headers()['content-type'] ?? '')) bodies.push(response.body().catch(() => Buffer.alloc(0)));
  });
  await page.goto(`${origin}/${WINDOW_PAGES[label]}`);
  // A window's own code arrives after the entry has run, so wait for its root, not the load event.
  await page.locator(`[data-window="${label}"]`).first().waitFor({ state: 'attached' });
  const fetched = await Promise.all(bodies);
  await context.close();
  return {
    files: fetched.length,
    bytes: fetched.reduce((sum, b) => sum + b.length, 0),
    gzipped: fetched.reduce((sum, b) => sum + gzipSync(b, { level: 9 }).length, 0),
  };
}

beforeAll(async () => {
  await startAssetServer();
  browser = await chromium.launch({ executablePath: process.env.TOLVANE_CHROMIUM ?? '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  for (const label of Object.keys(WINDOW_PAGES) as WindowLabel[]) {
    const load = await open(label);
    console.log(`${label}: ${load.files} script and style files, ${(load.bytes / 1000).toFixed(1)} kB (${(load.gzipped / 1000).toFixed(1)} kB gzipped)`);
  }
}, 120_000);

afterAll(async () => {
  await browser?.close();
  server?.stdin.end();
});

describe('window load', () => {
  for (const label of Object.keys(WINDOW_PAGES) as WindowLabel[]) {
    bench(`${label} page until its root is drawn`, async () => void (await open(label)), { iterations: 10, time: 0 });
  }
});
