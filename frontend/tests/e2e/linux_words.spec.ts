// Every screen a Linux user meets, read for words of other systems that are false there: Windows
// and macOS places, keys, permissions and audio calls, and "PC" for the machine. The texts read
// are what a person sees and what a screen reader says (visible text, titles, labels, placeholders).
import type { Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { expect, test } from './harness/test';
import { origin, type Answer, type Json } from './harness/fakeBridge';
import { CLOUD_POLICY, coreState, openOnboardingAt, snapshotOf, type CoreState } from './harness/onboardingCore';
import { nemotronModel, nemotronRecommendedInventory, oriserveModel } from './harness/speechModels';
import { navigateTo, openListPage, walkMainWindow } from './harness/listPages';
import { CLOCK_START, HOUR_MS } from './harness/listPages';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const FOREIGN =
  /\bWindows\b|\bmacOS\b|\bMac\b|\bthis PC\b|\bThis PC\b|WASAPI|GetDefaultAudioEndpoint|WH_KEYBOARD_LL|SendInput|UI Automation|System Settings|Input Monitoring|Start menu|\bCmd\b|⌘|⌥|Fn \/ Globe/;

// Texts given for every platform alike, which stay as they are: the dark theme's description
// names the glass it imitates.
const EVERY_PLATFORM = ['Near-black floor, periwinkle accent, deep macOS glass.'];

// The texts of the page (or of one part of it) holding a word of another system, each once.
async function foreignTexts(page: Page, where: string): Promise<string[]> {
  const texts = await page.evaluate(() => {
    const found: string[] = [];
    // Each element's rendered text, so a sentence split over inline elements is read whole; the
    // large containers repeat their children and are left out.
    for (const element of document.body.querySelectorAll<HTMLElement>('*')) {
      if (element.closest('script, style, [aria-hidden="true"]')) continue;
      const text = (element.innerText ?? '').trim();
      if (text && text.length <= 300) found.push(text);
    }
    for (const element of document.body.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
      for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
        const value = element.getAttribute(name);
        if (value) found.push(value);
      }
    }
    return found;
  });
  const hits = new Set<string>();
  for (const text of texts) {
    if (!FOREIGN.test(text)) continue;
    if (!FOREIGN.test(EVERY_PLATFORM.reduce((rest, given) => rest.replaceAll(given, ''), text))) continue;
    hits.add(`${where}: ${text.replace(/\s+/g, ' ').slice(0, 200)}`);
  }
  return [...hits];
}

const COMMANDS: Record<string, Answer> = {
  list_vocabulary: { reply: { terms: [{ term: 'Kubernetes', weight: 1, use_count: 14, last_used: CLOCK_START - 3 * HOUR_MS, source: 'auto' }], total: 1 } },
  list_vocabulary_aliases: { reply: { aliases: [] } },
  get_history: {
    reply: [{ id: 'notes', timestamp_ms: CLOCK_START - 30 * 60_000, polished: 'Send the report.', target_app: 'org.gnome.TextEditor', word_count: 3, recording_seconds: 2 }],
  },
  get_app_icon: { reply: null },
  get_app_identity: { reply: null },
  get_desktop_prefs: { reply: { dictation_stt: 'local', local_stt_model: 'oriserve' } },
  local_model_inventory: { reply: nemotronRecommendedInventory([oriserveModel({ installed: true, active_for_dictation: true }), nemotronModel({ installed: false })]) as unknown as Json },
};

test.beforeEach(async () => {
  await workspace.reset();
});

test('the main window, its views, the account and every settings section speak of Linux only', async ({ page }) => {
  test.setTimeout(120_000);
  const found: string[] = [];
  const read = async (where: string) => void found.push(...(await foreignTexts(page, where)));
  const { bridge } = await openListPage(page, 'History', COMMANDS);
  await navigateTo(page, 'Meetings');
  await expect(page.getByRole('region', { name: 'Meetings' })).toBeVisible();
  await read('Meetings');
  await walkMainWindow(page, bridge, read);
  expect(found).toEqual([]);
});

interface SetupCase {
  step: string;
  core: Partial<CoreState>;
  walk?: (page: Page, read: (where: string) => Promise<void>) => Promise<void>;
}

const SETUP: SetupCase[] = [
  {
    step: 'welcome',
    core: {},
    walk: async (page, read) => {
      await page.getByRole('button', { name: 'Get started' }).click();
      await expect(page.getByLabel('Email')).toBeVisible();
      await read('account personal');
      await page.getByRole('button', { name: /Connect a workspace/ }).click();
      await expect(page.getByTestId('lark-card')).toBeVisible();
      await read('account workspace');
    },
  },
  // Nothing found on a bare desktop: every row says what is missing.
  { step: 'permissions', core: { microphone: false } },
  { step: 'keys', core: { microphone: true, policy: new Error('Device details are unavailable.') } },
  { step: 'keys', core: { microphone: true, policy: CLOUD_POLICY } },
  { step: 'keys', core: { microphone: true } },
  { step: 'keys', core: { microphone: true, installed: true } },
  {
    step: 'hotkey',
    core: { microphone: true, installed: true },
    walk: async (page, read) => {
      await page.getByRole('button', { name: 'Continue' }).click();
      await expect(page.getByRole('textbox', { name: 'Your first dictation' })).toBeFocused();
      await read('practice');
    },
  },
];

for (const [index, c] of SETUP.entries()) {
  test(`set-up speaks of Linux only: ${c.step} ${index}`, async ({ page }) => {
    const found: string[] = [];
    const read = async (where: string) => void found.push(...(await foreignTexts(page, where)));
    const core = coreState(c.core);
    const { bridge } = await openOnboardingAt(page, c.step, core);
    await expect(page.locator('[data-screen="onboarding"]')).toHaveAttribute('data-onboarding-step', c.step === 'keys' ? /keys/ : c.step);
    await bridge.fire('app-state', snapshotOf(core));
    await read(c.step);
    if (c.walk) await c.walk(page, read);
    expect(found).toEqual([]);
  });
}

// A page reloaded without its launch code has no core to ask: it still speaks as this build.
test('the set-up flow without the program speaks of Linux only', async ({ page }) => {
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(page.locator('[data-screen="onboarding"]')).toHaveAttribute('data-onboarding-step', 'welcome');
  const found = await foreignTexts(page, 'welcome without the program');
  await page.getByRole('button', { name: 'Get started' }).click();
  await expect(page.getByRole('heading', { name: 'Create your account.' })).toBeVisible();
  found.push(...(await foreignTexts(page, 'account without the program')));
  expect(found).toEqual([]);
});
