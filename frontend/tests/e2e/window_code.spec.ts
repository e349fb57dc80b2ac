// Each window fetches its own code: the pills open far more often than the main window and must
// not load its views. A text only the main window's views carry marks their code.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES, type WindowLabel } from '../../contract/bridge';
import { FakeBridge, origin } from './harness/fakeBridge';

const MAIN_VIEW_TEXT = 'Hold your hotkey and speak — your dictations will show up here.';

// The scripts a window's page fetched, as text, once its root has drawn.
async function scriptsOf(page: Page, label: WindowLabel): Promise<string[]> {
  const scripts: Promise<string>[] = [];
  page.on('response', (response) => {
    if (/javascript/.test(response.headers()['content-type'] ?? '')) scripts.push(response.text().catch(() => ''));
  });
  await FakeBridge.install(page, { label, commands: {} });
  await page.goto(`${origin()}/${WINDOW_PAGES[label]}`);
  await expect(page.locator(`[data-window="${label}"]`).first()).toBeAttached();
  return Promise.all(scripts);
}

for (const label of ['status-bar', 'meeting-pill'] as const) {
  test(`the ${label} window loads none of the main window's views`, async ({ page }) => {
    const scripts = await scriptsOf(page, label);
    expect(scripts.length).toBeGreaterThan(0);
    expect(scripts.some((text) => text.includes(MAIN_VIEW_TEXT))).toBe(false);
  });
}

test('the main window still carries its views', async ({ page }) => {
  const scripts = await scriptsOf(page, 'main');
  expect(scripts.some((text) => text.includes(MAIN_VIEW_TEXT))).toBe(true);
});
