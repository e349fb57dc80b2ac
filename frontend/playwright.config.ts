import { defineConfig } from '@playwright/test';
import { availableParallelism } from 'node:os';
import { buildDir } from './tests/e2e/harness/paths';

// Debian's chromium headless shell, with a fresh profile per run; the pages come from the program's own
// asset server (started by the global set-up on 127.0.0.1 with a free port).
export default defineConfig({
  testDir: 'tests/e2e',
  testMatch: '**/*.spec.ts',
  // Traces and failure pages go to the build folder, never into the source tree.
  outputDir: `${buildDir}/frontend/playwright-results`,
  globalSetup: './tests/e2e/harness/globalSetup.ts',
  fullyParallel: false,
  // Each worker drives a browser whose renderer, compositor and browser processes keep about two
  // cores busy, so one worker per two cores this run may use (taskset and container limits count),
  // and never fewer than two; each has its own fake workspace server. One per core starved every
  // page on eight cores and expectations ran out before the pages drew.
  workers: Math.max(2, Math.floor(availableParallelism() / 2)),
  retries: 0,
  // Failure guards, not waits: an expectation that holds returns at once. They are set for a loaded
  // machine, where a page's first draw or a reference screenshot can take several seconds.
  timeout: 60_000,
  reporter: [['list']],
  // The five slowest files close the report, so a slow one shows itself.
  reportSlowTests: { max: 5, threshold: 0 },
  // One folder of reference images for every screen; regenerate them with `npm run test:e2e:screenshots`
  // and look at each changed PNG before committing it. Animations and the caret are off, and the
  // small tolerance absorbs anti-aliasing, not layout.
  snapshotPathTemplate: '{testDir}/screenshots/{arg}{ext}',
  expect: {
    timeout: 10_000,
    toHaveScreenshot: { animations: 'disabled', caret: 'hide', maxDiffPixelRatio: 0.01, threshold: 0.2 },
  },
  use: {
    browserName: 'chromium',
    // One browser context and page per worker, reset by the runner between cases (storage, init
    // scripts, exposed functions, routes, clock, viewport, media) and navigated to about:blank:
    // a fresh page costs a renderer process of its own, about a core-second a case.
    reuseContext: true,
    headless: true,
    launchOptions: {
      // Debian's headless shell: the same engine without the full browser's window layer, which
      // costs about a fifth more CPU a case on this suite; TOLVANE_CHROMIUM names another build.
      executablePath: process.env.TOLVANE_CHROMIUM ?? '/usr/bin/chromium-headless-shell',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
