// The browser cases' `test` and `expect`: Playwright's, with one fixture of ours. Cases reuse one
// browser context and page per worker (playwright.config.ts), and the runner's reset between
// cases leaves two things behind, which this fixture puts right at the end of every case, before
// the context is handed on:
// - a page clock still paused, which the runner resumes itself without waiting, so that late
//   resume can land in the next case's pages as a script error;
// - a modifier key still held (a case that ends holding Alt), which would turn the next case's
//   clicks into Alt-clicks.
import { test as base } from '@playwright/test';
import { takePausedClocks } from './fakeBridge';

const MODIFIERS = ['Alt', 'Control', 'Meta', 'Shift'];

export const test = base.extend<{ caseEndTidied: void }>({
  caseEndTidied: [
    // Set up after the context, so it is torn down before the context is handed on.
    async ({ context }, use) => {
      await use();
      for (const page of takePausedClocks()) {
        if (!page.isClosed()) await page.clock.resume();
      }
      for (const page of context.pages()) {
        for (const key of MODIFIERS) await page.keyboard.up(key);
      }
    },
    { auto: true },
  ],
});

export { expect } from '@playwright/test';
