// Every text of every view against what is painted beneath it, in both themes: 4.5:1, large text
// 3:1. Each view is measured in one pass inside the page, over the fixtures the views' own tests
// use, so the texts that only show with data (counts, chips, speaker names) are measured too. The
// set-up flow keeps its dark colours whatever theme the user chose: its steps are measured here
// with dark chosen, and with the system's light where their reference images are taken
// (onboarding_screens), as are the two pill windows in every state they are pictured in
// (statusbar, meetings_pill).
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { lowContrastTexts } from './harness/contrast';
import { SETUP_WALKS, walkEveryView, walkSetup } from './harness/everyView';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

test.beforeEach(async () => {
  await workspace.reset();
});

for (const theme of ['light', 'dark'] as const) {
  test(`every view keeps its texts readable (${theme})`, async ({ page }) => {
    test.setTimeout(150_000);
    // Each view's low texts, gathered so one run names them all.
    const found: Record<string, string[]> = {};
    await walkEveryView(page, theme, async (view) => {
      const low = await lowContrastTexts(page);
      if (low.length > 0) found[view] = low.map((l) => `${l.ratio} < ${l.floor}: "${l.text}" (${l.where})`);
    });
    expect(found).toEqual({});
  });
}

// A set-up step's low texts, with the state they were measured in.
async function lowTexts(page: Page, state: string): Promise<string[]> {
  return (await lowContrastTexts(page)).map((l) => `${state}: ${l.ratio} < ${l.floor}: "${l.text}" (${l.where})`);
}

for (const c of SETUP_WALKS) {
  test(`set-up keeps its texts readable with the dark theme chosen: ${c.name}`, async ({ page }) => {
    const found: string[] = [];
    await walkSetup(page, c, 'dark', async (state) => void found.push(...(await lowTexts(page, state))));
    expect(found).toEqual([]);
  });
}
