// The smallest main window (780×580) as a new user meets it: every set-up step, the dashboard and
// History while no backend runs. Each is kept as a reference image, and each must fit the window's
// width: nothing wider than the window, nothing to scroll sideways; what is taller scrolls.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { openDashboard } from './harness/dashboardFixtures';
import { openListPage } from './harness/listPages';
import { ONBOARDING_STEPS, coreState, openOnboardingAt } from './harness/onboardingCore';
import { workspace } from './harness/workspaceServer';

const SMALLEST = { width: 780, height: 580 };
// How the core answers a read that needs the backend before it has started.
const NO_BACKEND = () => {
  throw new Error('backend not yet started');
};

// Nothing reaches past the window's right edge unless a pane inside it clips it, and nothing scrolls
// sideways.
async function expectFitsTheWidth(page: Page) {
  const overflow = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    let widest = '';
    let right = 0;
    for (const element of document.body.querySelectorAll('*')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || box.right <= right) continue;
      // What a scrolling or clipping parent hides is not cut off from the user.
      let clipped = false;
      for (let parent = element.parentElement; parent && parent !== document.body; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.overflowX !== 'visible' && parent.getBoundingClientRect().right <= width) {
          clipped = true;
          break;
        }
      }
      if (clipped) continue;
      right = box.right;
      widest = `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`;
    }
    // Nor may anything inside scroll sideways: a scrolling pane is meant to scroll down only.
    const sideways = [...document.body.querySelectorAll('*')]
      .filter((element) => ['auto', 'scroll'].includes(getComputedStyle(element).overflowX) && element.scrollWidth > element.clientWidth + 1)
      .map((element) => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`);
    return { width, right: Math.ceil(right), widest, scroll: document.documentElement.scrollWidth - width, sideways };
  });
  expect(overflow.right, `${overflow.widest} reaches past the window`).toBeLessThanOrEqual(overflow.width);
  expect(overflow.scroll).toBe(0);
  expect(overflow.sideways, 'panes that scroll sideways').toEqual([]);
}

test.beforeEach(async () => {
  await workspace.reset();
});

for (const step of ONBOARDING_STEPS) {
  test(`the set-up step ${step} fits the smallest window`, async ({ page }) => {
    await openOnboardingAt(page, step, coreState({ microphone: true, installed: true }), { viewport: SMALLEST });
    await expectFitsTheWidth(page);
    await expect(page).toHaveScreenshot(`onboarding-${step}-780.png`);
    // A form taller than the window scrolls, and its way on can be scrolled to in full.
    const onward = page.locator('.onb-form .onb-primary').first();
    await onward.scrollIntoViewIfNeeded();
    await expect(onward).toBeInViewport({ ratio: 1 });
  });
}

test('the dashboard without a backend fits the smallest window', async ({ page }) => {
  await openDashboard(page, { ...SMALLEST, commands: { get_history: NO_BACKEND } });
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  await expectFitsTheWidth(page);
  await expect(page).toHaveScreenshot('dashboard-no-backend-780-dark.png');
});

test('History without a backend says why it is empty and fits the smallest window', async ({ page }) => {
  await openListPage(page, 'History', { get_history: NO_BACKEND });
  await page.setViewportSize(SMALLEST);
  const failure = page.locator('[data-view-page="history"] [data-state="failed"]');
  await expect(failure).toContainText('Backend service not running.');
  await expect(failure.getByRole('button', { name: 'Try again' })).toBeInViewport();
  await expectFitsTheWidth(page);
  await expect(page).toHaveScreenshot('history-no-backend-780-dark.png');
});
