// Every view and every set-up step under all of axe-core's rules, at the window's usual size and at
// the smallest it may be dragged to: landmarks, headings, names, roles and scrolling regions a
// keyboard can reach.
import { expect, test } from './harness/test';
import { axeViolations } from './harness/axe';
import { SETUP_WALKS, walkEveryView, walkSetup } from './harness/everyView';
import { navigateTo } from './harness/listPages';
import { workspace } from './harness/workspaceServer';
import { openMeetings } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

test.beforeEach(async () => {
  await workspace.reset();
});

const SIZES = [
  { name: 'usual', theme: 'light', size: { width: 1280, height: 800 } },
  { name: 'smallest', theme: 'dark', size: { width: 780, height: 580 } },
] as const;

for (const { name, theme, size } of SIZES) {
  test(`every view passes every accessibility rule (${name} window)`, async ({ page }) => {
    test.setTimeout(150_000);
    const found: Record<string, string[]> = {};
    await walkEveryView(
      page,
      theme,
      async (view) => {
        const broken = await axeViolations(page);
        if (broken.length > 0) found[view] = broken;
      },
      size,
    );
    expect(found).toEqual({});
  });
}

for (const c of SETUP_WALKS) {
  test(`set-up passes every accessibility rule: ${c.name}`, async ({ page }) => {
    const found: string[] = [];
    await walkSetup(page, c, 'dark', async (state) => {
      for (const line of await axeViolations(page)) found.push(`${state}: ${line}`);
    });
    expect(found).toEqual([]);
  });
}

// What shows only while something is missing: no meeting model (New meeting disabled, its banner),
// no backend service (its notice over every view), and an empty Learnings page in the smallest
// window, whose scrolling region then holds nothing a keyboard can stop on.
test('the views that say what is missing pass every accessibility rule', async ({ page }) => {
  const found: Record<string, string[]> = {};
  const check = async (view: string) => {
    const broken = await axeViolations(page);
    if (broken.length > 0) found[view] = broken;
  };
  await openMeetings(page, {
    get_stt_setup_policy: { reply: { setup_kind: 'local_required' } },
    local_model_inventory: {
      reply: { recommended_model: 'nemotron-q4', models: [{ key: 'nemotron-q4', name: 'Nemotron Q4', size_hint: '700 MB', installed: false }] },
    },
    get_backend_endpoint: { reject: 'backend not yet started' },
  });
  await expect(page.locator('.meeting-new-btn')).toBeDisabled();
  await expect(page.getByTestId('backend-service-notice')).toBeVisible();
  await check('meetings without their model, no backend');
  await page.setViewportSize({ width: 780, height: 580 });
  await navigateTo(page, 'Learnings New');
  await expect(page.locator('.main-content').first()).toBeVisible();
  await check('learnings, smallest window');
  expect(found).toEqual({});
});
