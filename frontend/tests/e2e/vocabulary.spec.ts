import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { errorText } from '../../src/shell/errors';
import type { Json } from './harness/fakeBridge';
import { CLOCK_START, DAY_MS, HOUR_MS, navigateTo, openListPage } from './harness/listPages';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

type Term = Record<string, Json>;

const TERMS: Term[] = [
  { term: 'Kubernetes', weight: 1, use_count: 14, last_used: CLOCK_START - 3 * HOUR_MS, source: 'auto', meaning: null, term_type: 'proper_noun', example_context: null },
  { term: 'Glossmere', weight: 3, use_count: 0, last_used: 0, source: 'starred', meaning: null, term_type: null, example_context: null },
  { term: 'OKR', weight: 1.5, use_count: 2, last_used: CLOCK_START - 2 * DAY_MS, source: 'manual', meaning: 'objectives and key results', term_type: 'acronym', example_context: 'our Q3 OKR review' },
  { term: 'Priya', weight: 1, use_count: 1, last_used: CLOCK_START - DAY_MS - HOUR_MS, source: 'auto', meaning: null, term_type: null, example_context: null },
  { term: 'all', weight: 1.5, use_count: 0, last_used: 0, source: 'manual', meaning: null, term_type: null, example_context: null },
];

const ALIASES: Json[] = [
  { correct_form: 'kubernetes', transcript_form: 'cooper netties', use_count: 9, active: true },
  { correct_form: 'Kubernetes', transcript_form: 'cube readies', use_count: 2, active: true },
  { correct_form: 'priya', transcript_form: 'pre ya', use_count: 1, active: false },
];

interface Served {
  terms: Term[];
  aliases: Json[];
}

async function openVocabulary(page: Page, commands: Record<string, Json | ((args: Record<string, unknown>) => Json)> = {}, served?: Served, theme: 'dark' | 'light' = 'dark') {
  const data: Served = served ?? { terms: TERMS.map((t) => ({ ...t })), aliases: ALIASES };
  const answers = Object.fromEntries(
    Object.entries(commands).map(([name, answer]) => [name, typeof answer === 'function' ? answer : { reply: answer }]),
  );
  const opened = await openListPage(
    page,
    'Vocabulary',
    {
      list_vocabulary: () => ({ terms: data.terms, total: data.terms.length }),
      list_vocabulary_aliases: () => ({ aliases: data.aliases }),
      ...answers,
    },
    theme,
  );
  return { ...opened, data };
}

const refuse = (text: string) => () => {
  throw new Error(text);
};

const card = (page: Page, term: string) => page.locator(`.vx-card[data-term="${term}"]`);
const cardTerms = (page: Page) => page.locator('.vx-card[data-term]').evaluateAll((els) => els.map((e) => e.getAttribute('data-term')));
const statusButton = (page: Page, name: string) => page.getByRole('group', { name: 'Status' }).getByRole('button', { name: new RegExp(`^${name}`) });
const toast = (page: Page, title: string) => page.locator('.vt-toast', { hasText: title });
const addField = (page: Page) => page.getByLabel('Add a word');
const calls = async (bridge: { invoked(): Promise<{ name: string; args: unknown }[]> }, name: string) =>
  (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('the list', () => {
  test('shows both sections, the header counts, fixes and filters', async ({ page }) => {
    await openVocabulary(page);
    await expect(page.getByTestId('vocabulary-summary')).toHaveText('1 of 5 actively correcting · 2 learned fixes');
    await expect(page.getByRole('region', { name: 'Correcting' }).locator('.vx-card')).toHaveCount(2);
    await expect(page.getByRole('region', { name: 'Not yet active' }).locator('.vx-card')).toHaveCount(3);
    await expect(card(page, 'Glossmere')).toHaveAttribute('data-status', 'starred');
    await expect(card(page, 'Glossmere').locator('.vx-status')).toHaveText('Pinned hint');
    await expect(card(page, 'Kubernetes').locator('.vx-card-sub')).toHaveText('Correcting2 fixesused 14×3h ago');
    await expect(card(page, 'Priya').locator('.vx-card-sub')).toHaveText('Idle1 pendingused 1×yesterday');
    await expect(card(page, 'OKR').locator('.vx-chip--type')).toHaveText('Acronym');

    await card(page, 'Kubernetes').getByRole('button', { name: '2 fixes' }).click();
    await expect(card(page, 'Kubernetes').locator('.vx-fix')).toHaveText(['cooper nettieskubernetes9×', 'cube readiesKubernetes2×']);

    await expect(page.getByRole('group', { name: 'Status' }).getByRole('button')).toHaveText(['All5', 'Correcting1', 'Idle2']);
    await page.getByLabel('Search words or mishearings').fill('PRE YA');
    expect(await cardTerms(page)).toEqual(['Priya']);
    await expect(page.getByRole('group', { name: 'Status' }).getByRole('button')).toHaveText(['All1', 'Idle1']);
    await page.getByLabel('Search words or mishearings').fill('nope');
    await expect(page.locator('[data-state="no-matches"]')).toContainText('Nothing matches “nope”.');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await statusButton(page, 'Idle').click();
    expect(await cardTerms(page)).toEqual(['Priya', 'all']);
  });

  test('a card is one Tab stop; its fixes toggle is reached with the arrow keys', async ({ page }) => {
    await openVocabulary(page);
    const main = card(page, 'Kubernetes').locator('.vx-card-main');
    await main.focus();
    await page.keyboard.press('Tab');
    await expect(card(page, 'Kubernetes').getByRole('button', { name: /^(Pin|Unpin)$/ })).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await expect(main).toBeFocused();
    await page.keyboard.press('ArrowRight');
    const toggle = card(page, 'Kubernetes').getByRole('button', { name: '2 fixes' });
    await expect(toggle).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await expect(card(page, 'Kubernetes').locator('.vx-fix')).toHaveCount(2);
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await page.keyboard.press('Escape');
    await expect(main).toBeFocused();
  });

  test('the sort menu works by keyboard and sorts', async ({ page }) => {
    await openVocabulary(page);
    await statusButton(page, 'Idle').click();
    const sort = page.getByRole('button', { name: 'Sort: Most fixes' });
    await sort.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Sort' });
    await expect(menu.getByRole('menuitemradio')).toHaveText(['Most fixes', 'Most used', 'Recently used', 'A–Z']);
    await expect(menu.getByRole('menuitemradio', { name: 'Most fixes' })).toBeFocused();
    await page.keyboard.press('ArrowUp');
    await expect(menu.getByRole('menuitemradio', { name: 'A–Z' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(sort).toBeFocused();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await expect(page.getByRole('button', { name: 'Sort: Most used' })).toBeVisible();
    expect(await cardTerms(page)).toEqual(['Priya', 'all']);
    await page.getByRole('button', { name: 'Sort: Most used' }).click();
    await page.getByRole('menuitemradio', { name: 'A–Z' }).click();
    expect(await cardTerms(page)).toEqual(['all', 'Priya']);
  });

  test('a word learned in the background appears after vocabulary-changed', async ({ page }) => {
    const { bridge, clock, data } = await openVocabulary(page);
    data.terms = [{ term: 'Tolvane', use_count: 0, last_used: CLOCK_START, source: 'auto', meaning: null }, ...data.terms];
    await bridge.fire('vocabulary-changed');
    await clock.runFor(99);
    await expect(card(page, 'Tolvane')).toHaveCount(0);
    await clock.runFor(1);
    await expect(card(page, 'Tolvane')).toBeVisible();
    await expect(card(page, 'Tolvane').locator('.vx-card-sub')).toContainText('just now');
  });
});

test.describe('a refused read', () => {
  test('says the vocabulary could not be read and why, and reads again on request', async ({ page }) => {
    let backend = false;
    const gate = (answer: () => Json) => () => {
      if (!backend) throw new Error('backend not yet started');
      return answer();
    };
    await openVocabulary(page, {
      list_vocabulary: gate(() => ({ terms: TERMS, total: TERMS.length })),
      list_vocabulary_aliases: gate(() => ({ aliases: ALIASES })),
    });
    const failure = page.locator('[data-state="failed"]');
    await expect(failure).toContainText('Couldn’t read your vocabulary');
    await expect(failure).toContainText('Backend service not running.');
    await expect(page.locator('[data-state="empty"]')).toHaveCount(0);
    backend = true;
    await failure.getByRole('button', { name: 'Try again' }).click();
    await expect(card(page, 'Kubernetes')).toBeVisible();
    await expect(failure).toHaveCount(0);
  });
});

test.describe('adding', () => {
  test('adds a word, flashes it, and Undo takes it back', async ({ page }) => {
    const { bridge, clock } = await openVocabulary(page, { add_vocabulary_term: null, delete_vocabulary_term: null });
    await addField(page).fill('  Tolvane ');
    await expect(page.locator('.vx-add-count')).toHaveText('7/64');
    await addField(page).press('Enter');
    await expect(card(page, 'Tolvane')).toHaveClass(/vx-card--flash/);
    await expect(page.getByRole('region', { name: 'Not yet active' }).locator('.vx-card[data-term="Tolvane"]')).toHaveCount(1);
    await expect(addField(page)).toHaveValue('');
    expect(await calls(bridge, 'add_vocabulary_term')).toEqual([{ term: 'Tolvane' }]);
    await expect(toast(page, 'Added “Tolvane”')).toContainText('It’ll hint the polish model now');
    await clock.runFor(1_600);
    await expect(card(page, 'Tolvane')).not.toHaveClass(/vx-card--flash/);
    await toast(page, 'Added “Tolvane”').getByRole('button', { name: 'Undo' }).click();
    await expect(card(page, 'Tolvane')).toHaveCount(0);
    expect(await calls(bridge, 'delete_vocabulary_term')).toEqual([{ term: 'Tolvane' }]);
  });

  test('a duplicate by case flashes the existing word; a too-long word is refused', async ({ page }) => {
    const { bridge } = await openVocabulary(page, { add_vocabulary_term: null });
    await statusButton(page, 'Idle').click();
    await page.getByLabel('Search words or mishearings').fill('okr');
    await addField(page).fill('kubernetes');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await expect(toast(page, '“Kubernetes” is already in your vocabulary')).toBeVisible();
    await expect(card(page, 'Kubernetes')).toHaveClass(/vx-card--flash/);
    await expect(page.getByLabel('Search words or mishearings')).toHaveValue('');
    await expect(statusButton(page, 'All')).toHaveAttribute('aria-pressed', 'true');

    await addField(page).fill('x'.repeat(65));
    await expect(page.locator('.vx-add-count')).toHaveText('65/64');
    await expect(page.locator('.vx-add-count')).toHaveClass(/vx-add-count--over/);
    await addField(page).press('Enter');
    await expect(toast(page, 'That word is too long')).toContainText('Keep it under 64 characters.');
    await addField(page).fill('y'.repeat(80));
    await expect(addField(page)).toHaveValue('y'.repeat(74));
    expect(await calls(bridge, 'add_vocabulary_term')).toEqual([]);
  });

  test('a refused add leaves the list alone', async ({ page }) => {
    await openVocabulary(page, { add_vocabulary_term: refuse('add vocab error 422: term rejected') });
    await addField(page).fill('Zed');
    await addField(page).press('Enter');
    await expect(toast(page, 'Couldn’t add that word')).toContainText(errorText('add vocab error 422: term rejected'));
    await expect(card(page, 'Zed')).toHaveCount(0);
    await expect(addField(page)).toHaveValue('Zed');
  });
});

test.describe('pinning', () => {
  test('pins at once and says so; a refused pin puts the word back', async ({ page }) => {
    let refusing = false;
    const { bridge } = await openVocabulary(page, {
      star_vocabulary_term: () => {
        if (refusing) throw new Error('star vocab failed: timed out');
        return { ok: true };
      },
    });
    await card(page, 'Priya').hover();
    await card(page, 'Priya').getByRole('button', { name: 'Pin', exact: true }).click();
    await expect(card(page, 'Priya')).toHaveAttribute('data-status', 'starred');
    await expect(toast(page, 'Pinned “Priya”')).toContainText('Kept prominent for local speech and polish hints.');
    await card(page, 'Glossmere').getByRole('button', { name: 'Unpin' }).click();
    await expect(card(page, 'Glossmere')).toHaveAttribute('data-status', 'idle');
    await expect(page.locator('.vt-toast', { hasText: 'Pinned “Glossmere”' })).toHaveCount(0);
    expect(await calls(bridge, 'star_vocabulary_term')).toEqual([{ term: 'Priya' }, { term: 'Glossmere' }]);

    refusing = true;
    await card(page, 'OKR').hover();
    await card(page, 'OKR').getByRole('button', { name: 'Pin', exact: true }).click();
    await expect(toast(page, 'Couldn’t update that word')).toContainText(errorText('star vocab failed: timed out'));
    await expect(card(page, 'OKR')).toHaveAttribute('data-status', 'glossary');
  });
});

test.describe('deleting', () => {
  test('Undo inside 5 s sends nothing; the window ending sends the delete', async ({ page }) => {
    const { bridge, clock } = await openVocabulary(page, { delete_vocabulary_term: null });
    await card(page, 'Kubernetes').hover();
    await card(page, 'Kubernetes').getByRole('button', { name: 'Delete term' }).click();
    await expect(card(page, 'Kubernetes')).toHaveCount(0);
    await expect(toast(page, 'Deleted “Kubernetes”')).toContainText('Also removes 2 learned fixes.');
    await clock.runFor(4_900);
    await toast(page, 'Deleted “Kubernetes”').getByRole('button', { name: 'Undo' }).click();
    await expect(card(page, 'Kubernetes')).toHaveCount(1);
    await clock.runFor(10_000);
    expect(await calls(bridge, 'delete_vocabulary_term')).toEqual([]);

    await card(page, 'Priya').hover();
    await card(page, 'Priya').getByRole('button', { name: 'Delete term' }).click();
    await expect(toast(page, 'Deleted “Priya”')).toContainText('Also removes 1 learned fix.');
    await clock.runFor(5_000);
    await expect.poll(() => calls(bridge, 'delete_vocabulary_term')).toEqual([{ term: 'Priya' }]);
  });

  test('leaving the page inside the window sends the delete at once', async ({ page }) => {
    const { bridge } = await openVocabulary(page, { delete_vocabulary_term: null });
    await card(page, 'OKR').hover();
    await card(page, 'OKR').getByRole('button', { name: 'Delete term' }).click();
    expect(await calls(bridge, 'delete_vocabulary_term')).toEqual([]);
    await navigateTo(page, 'History');
    await expect.poll(() => calls(bridge, 'delete_vocabulary_term')).toEqual([{ term: 'OKR' }]);
  });

  test('the word "all" cannot be deleted on its own: it comes back with the reason', async ({ page }) => {
    const reason =
      'delete vocab failed: the term "all" cannot be deleted on its own: the backend reads that request as resetting the whole vocabulary';
    const { clock } = await openVocabulary(page, { delete_vocabulary_term: refuse(reason) });
    await card(page, 'all').hover();
    await card(page, 'all').getByRole('button', { name: 'Delete term' }).click();
    await clock.runFor(5_000);
    await expect(toast(page, 'Couldn’t delete “all”')).toContainText(errorText(reason));
    await expect(card(page, 'all')).toHaveCount(1);
  });

  test('a reset inside the window cancels the pending delete', async ({ page }) => {
    const { bridge, clock, data } = await openVocabulary(page, { delete_vocabulary_term: null, reset_all_vocabulary: null });
    await card(page, 'Priya').hover();
    await card(page, 'Priya').getByRole('button', { name: 'Delete term' }).click();
    await page.getByRole('button', { name: 'Reset learning' }).click();
    await expect(page.getByRole('alertdialog')).toContainText('This permanently deletes all 4 terms, every learned fix');
    data.terms = [];
    data.aliases = [];
    await page.getByRole('button', { name: 'Yes, reset everything' }).click();
    await expect(toast(page, 'Learning reset')).toContainText('Vocabulary, learned fixes and preferences were cleared.');
    await expect(page.locator('[data-state="empty"]')).toContainText('Nothing learned yet');
    await clock.runFor(10_000);
    expect(await calls(bridge, 'reset_all_vocabulary')).toEqual([{}]);
    expect(await calls(bridge, 'delete_vocabulary_term')).toEqual([]);
  });

  test('a refused reset keeps the confirmation open; Cancel closes it', async ({ page }) => {
    await openVocabulary(page, { reset_all_vocabulary: refuse('reset vocab error 500') });
    await page.getByRole('button', { name: 'Reset learning' }).click();
    const panel = page.getByRole('alertdialog', { name: 'Reset all learning data?' });
    await expect(panel).toContainText(
      'This permanently deletes all 5 terms, every learned fix, and learned preferences. Your API keys, settings, and recording history are not affected. This can’t be undone.',
    );
    await page.getByRole('button', { name: 'Yes, reset everything' }).click();
    await expect(toast(page, 'Couldn’t reset learning')).toContainText(errorText('reset vocab error 500'));
    await expect(panel).toBeVisible();
    await expect(page.locator('.vx-card[data-term]')).toHaveCount(5);
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await expect(panel).toHaveCount(0);
  });
});

test.describe('the editor', () => {
  test('opens on Meaning, keeps the focus inside, saves with Ctrl+Enter', async ({ page }) => {
    const { bridge } = await openVocabulary(page, { patch_vocabulary_term: null });
    await card(page, 'Kubernetes').locator('.vx-card-main').click();
    const dialog = page.getByRole('dialog', { name: 'Edit Kubernetes' });
    await expect(dialog).toContainText('Auto-fixes STT mishearings in your dictation.');
    await expect(dialog).toContainText('Learned fixes · 2 active');
    const meaning = dialog.getByPlaceholder('What this term means — helps the polish model use it in context');
    await expect(meaning).toBeFocused();
    await expect(dialog.getByRole('button', { name: 'Save' })).toBeDisabled();
    await expect(dialog.getByRole('button', { name: 'Save' })).toHaveAttribute('title', 'No changes');

    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press('Shift+Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);

    await meaning.fill('  container orchestration  ');
    await dialog.getByRole('combobox').selectOption('brand');
    await expect(dialog.getByRole('button', { name: 'Save' })).toHaveAttribute('title', 'Save (⌘↵)');
    await meaning.press('Control+Enter');
    await expect(dialog).toHaveCount(0);
    await expect(toast(page, 'Saved')).toBeVisible();
    expect(await calls(bridge, 'patch_vocabulary_term')).toEqual([
      { term: 'Kubernetes', meaning: 'container orchestration', termType: 'brand', exampleContext: '' },
    ]);
  });

  test('unchanged closes without a call; Escape and the backdrop close', async ({ page }) => {
    const { bridge } = await openVocabulary(page, { patch_vocabulary_term: null });
    await card(page, 'OKR').hover();
    await card(page, 'OKR').getByRole('button', { name: 'Edit details' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit OKR' });
    await expect(dialog.getByRole('combobox')).toHaveValue('acronym');
    await dialog.getByPlaceholder('What this term means — helps the polish model use it in context').fill('objectives and key results  ');
    await page.keyboard.press('Control+Enter');
    await expect(dialog).toHaveCount(0);
    expect(await calls(bridge, 'patch_vocabulary_term')).toEqual([]);

    await card(page, 'OKR').locator('.vx-card-main').click();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await card(page, 'OKR').locator('.vx-card-main').focus();
    await page.keyboard.press('Enter');
    await expect(dialog).toBeVisible();
    await page.mouse.click(10, 10);
    await expect(dialog).toHaveCount(0);
  });

  test('a refused save keeps the dialog open with its edits; pin and delete from the footer', async ({ page }) => {
    const { bridge, clock } = await openVocabulary(page, {
      patch_vocabulary_term: refuse('patch vocab failed: connection refused'),
      star_vocabulary_term: { ok: true },
      delete_vocabulary_term: null,
    });
    await card(page, 'Priya').locator('.vx-card-main').click();
    const dialog = page.getByRole('dialog', { name: 'Edit Priya' });
    await expect(dialog).toContainText('Learned fixes · pending approval');
    await dialog.getByPlaceholder('A sentence where you use this term').fill('Ask Priya about it');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(toast(page, 'Couldn’t save')).toContainText(errorText('patch vocab failed: connection refused'));
    await expect(dialog.getByPlaceholder('A sentence where you use this term')).toHaveValue('Ask Priya about it');

    await dialog.getByRole('button', { name: 'Pin', exact: true }).click();
    await expect(dialog.locator('.vx-status')).toHaveText('Pinned hint');
    await expect(dialog.getByRole('button', { name: 'Unpin' })).toHaveAttribute('title', 'Unpin');
    await dialog.getByRole('button', { name: 'Delete term' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(card(page, 'Priya')).toHaveCount(0);
    await clock.runFor(5_000);
    await expect.poll(() => calls(bridge, 'delete_vocabulary_term')).toEqual([{ term: 'Priya' }]);
  });
});

for (const theme of ['dark', 'light'] as const) {
  test.describe(`screenshots, ${theme}`, () => {
    test('empty', async ({ page }) => {
      await openVocabulary(page, {}, { terms: [], aliases: [] }, theme);
      await expect(page.locator('[data-state="empty"]')).toBeVisible();
      await expect(page).toHaveScreenshot(`vocabulary-empty-${theme}.png`);
    });

    test('sections, expanded fixes, the editor and the reset confirmation', async ({ page }) => {
      await openVocabulary(page, {}, undefined, theme);
      await card(page, 'Kubernetes').getByRole('button', { name: '2 fixes' }).click();
      await page.mouse.move(0, 0);
      await expect(page).toHaveScreenshot(`vocabulary-sections-${theme}.png`);
      await expect(card(page, 'Kubernetes')).toHaveScreenshot(`vocabulary-fixes-${theme}.png`);

      await card(page, 'OKR').locator('.vx-card-main').click();
      await expect(page.getByRole('dialog')).toBeVisible();
      await expect(page).toHaveScreenshot(`vocabulary-editor-${theme}.png`);
      await page.keyboard.press('Escape');

      await page.getByRole('button', { name: 'Reset learning' }).click();
      await page.mouse.move(0, 0);
      await expect(page.getByRole('alertdialog')).toHaveScreenshot(`vocabulary-reset-${theme}.png`);
    });
  });
}
