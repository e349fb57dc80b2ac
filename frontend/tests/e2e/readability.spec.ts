// Small text against what is really behind it, in both themes, and the keyboard's way past the
// sidebar: what a user with weaker eyes or without a mouse meets first.
import type { Locator, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { navigateTo, openListPage } from './harness/listPages';
import { workspace } from './harness/workspaceServer';

test.beforeEach(async () => {
  await workspace.reset();
});

// The contrast ratio of an element's text over the colours painted beneath it, semi-transparent
// layers composited from the page's root down.
function contrastOf(element: Locator): Promise<number> {
  return element.evaluate((el) => {
    const parse = (text: string): [number, number, number, number] => {
      const parts = text.match(/[\d.]+/g)!.map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const over = (top: [number, number, number, number], under: [number, number, number]): [number, number, number] =>
      [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])) as [number, number, number];
    const layers: HTMLElement[] = [];
    for (let node: HTMLElement | null = el as HTMLElement; node; node = node.parentElement) layers.unshift(node);
    let behind: [number, number, number] = [255, 255, 255];
    for (const layer of layers) behind = over(parse(getComputedStyle(layer).backgroundColor), behind);
    const text = over(parse(getComputedStyle(el).color), behind);
    const luminance = (c: [number, number, number]) => {
      const [r, g, b] = c.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [a, b] = [luminance(text), luminance(behind)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

async function expectReadable(page: Page, selector: string) {
  const all = await page.locator(selector).all();
  expect(all.length, selector).toBeGreaterThan(0);
  for (const element of all) expect(await contrastOf(element), `${selector}: "${await element.textContent()}"`).toBeGreaterThanOrEqual(4.5);
}

const TERMS = {
  list_vocabulary: { reply: { terms: [{ term: 'Kubernetes', weight: 1, use_count: 3, last_used: 0, source: 'auto' }], total: 1 } },
  list_vocabulary_aliases: { reply: { aliases: [] } },
};

for (const theme of ['light', 'dark'] as const) {
  test(`section labels and vocabulary hints keep 4.5:1 (${theme})`, async ({ page }) => {
    await openListPage(page, 'Vocabulary', TERMS, theme);
    await expect(page.locator('.vx-card[data-term="Kubernetes"]')).toBeVisible();
    await expectReadable(page, '.vx-section-hint');
    await expectReadable(page, '.vx-add-hint');
    await navigateTo(page, 'Dashboard');
    await expect(page.getByRole('region', { name: 'This computer' })).toBeVisible();
    await expectReadable(page, '.main-content .section-label');
  });
}

test('the first Tab stop skips to the page content', async ({ page }) => {
  await openListPage(page, 'History', { get_history: { reply: [{ id: 'one', timestamp_ms: Date.parse('2025-03-01T08:00:00Z'), polished: 'A first dictation', word_count: 3 }] } });
  // A fresh page, so the keyboard starts from the top rather than from the button last clicked.
  await page.reload();
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  await page.keyboard.press('Tab');
  const skip = page.getByRole('link', { name: 'Skip to content' });
  await expect(skip).toBeFocused();
  await expect(skip).toBeInViewport();
  await page.keyboard.press('Enter');
  await expect(page.locator('#main-content')).toBeFocused();
  // The next Tab stop lies in the page, not in the sidebar.
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => !!document.activeElement?.closest('#main-content'))).toBe(true);
});
