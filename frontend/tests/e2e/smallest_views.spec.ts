// The views with the most controls at the smallest main window (780×580), in both themes: no
// control cut short, no label on a clipped second line, no placeholder that does not fit, and the
// digest's side pane wide enough to read its meeting titles.
import { expect, test } from './harness/test';
import { clippedControls } from './harness/clipping';
import type { Answer, Json } from './harness/fakeBridge';
import { chunk, openLive, transcript } from './livePage';
import { CLOCK_START, HOUR_MS } from './meetingsPage';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const SMALLEST = { width: 780, height: 580 };
// The digest's panes list meetings by title and date and show the report; narrower, a line keeps
// only a word or two.
const DIGEST_PANE_MIN_PX = 240;

const COMMANDS: Record<string, Answer> = {
  list_vocabulary: {
    reply: {
      terms: [{ term: 'Kubernetes', weight: 1, use_count: 14, last_used: CLOCK_START - 3 * HOUR_MS, source: 'auto', meaning: null, term_type: 'proper_noun', example_context: null }],
      total: 1,
    },
  },
  list_vocabulary_aliases: { reply: { aliases: [] } },
  meeting_engine_list_digests: { reply: [] as Json },
  meeting_engine_get_live_transcript: { reply: transcript([chunk(0, 'mic', 'You', 4, 'Let us start with the launch date.')]) },
};

test.beforeEach(async () => {
  await workspace.reset();
});

for (const theme of ['dark', 'light'] as const) {
  test(`the live meeting, meeting detail, digest and vocabulary lay out for the smallest window (${theme})`, async ({ page }) => {
    test.setTimeout(90_000);
    const found: Record<string, string[]> = {};
    const measure = async (view: string) => {
      const cut = await clippedControls(page);
      if (cut.length > 0) found[view] = cut.map((c) => `${c.control}: ${c.problem}`);
    };
    const { clock } = await openLive(page, COMMANDS, { theme });
    await page.setViewportSize(SMALLEST);
    await expect(page.locator('.meeting-live-text')).toHaveCount(1);
    await measure('live meeting');
    await page.locator('.meeting-live-hangup').click();
    await clock.runFor(1_500);
    const card = page.locator('.meeting-modal-card');
    // The card takes the focus in the same pass that starts its keys, so once it has the focus
    // its Escape is heard; a card merely painted may not listen yet.
    const cardListens = page.locator('.meeting-modal-card:focus-within');
    await expect(cardListens).toHaveCount(1);
    await page.keyboard.press('Escape');
    await expect(card).toHaveCount(0);
    await page.locator('.meeting-row[data-meeting-id="m-plan"]').click();
    await expect(card.locator('.meeting-ai-lead')).toBeVisible();
    await measure('meeting detail');
    await expect(cardListens).toHaveCount(1);
    await page.keyboard.press('Escape');
    await expect(card).toHaveCount(0);
    await page.getByRole('group', { name: 'Meetings sections' }).getByRole('button', { name: 'Digest' }).click();
    await expect(page.locator('.meeting-digest-side')).toBeVisible();
    await measure('digest');
    for (const pane of ['.meeting-digest-side', '.meeting-digest-report']) {
      const width = (await page.locator(pane).boundingBox())!.width;
      if (width < DIGEST_PANE_MIN_PX) found.digest = [...(found.digest ?? []), `${pane} ${Math.round(width)} px wide`];
    }
    await page.locator('.sb-root').getByRole('button', { name: 'Vocabulary', exact: true }).click();
    await expect(page.locator('.vx-card[data-term="Kubernetes"]')).toBeVisible();
    await measure('vocabulary');
    // Refresh stays on the row of the controls it belongs with.
    const sort = (await page.locator('.hx-toolbar').getByRole('button', { name: /Sort/ }).boundingBox())!;
    const refresh = (await page.locator('.hx-toolbar').getByRole('button', { name: 'Refresh' }).boundingBox())!;
    if (Math.abs(sort.y + sort.height / 2 - (refresh.y + refresh.height / 2)) > 4) found.vocabulary = [...(found.vocabulary ?? []), 'Refresh wraps away from Sort'];
    expect(found).toEqual({});
  });
}
