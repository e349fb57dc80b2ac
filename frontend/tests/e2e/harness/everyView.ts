// The walks that pass through every view of the main window and every set-up step, each state
// drawn over the fixtures the views' own tests use, so checks that look at a whole page (contrast,
// accessibility) see the texts and controls that only show with data.
import type { Page } from '@playwright/test';
import { expect } from './test';
import { walkMainWindow } from './listPages';
import type { Answer, Json } from './fakeBridge';
import { CLOUD_POLICY, HINGLISH_FILE, coreState, openOnboardingAt, snapshotOf, type CoreState } from './onboardingCore';
import { nemotronModel, nemotronRecommendedInventory, oriserveModel } from './speechModels';
import { chunk, openLive, transcript } from '../livePage';
import { CLOCK_START, DAY_MS, HOUR_MS } from '../meetingsPage';

const TERMS: Json[] = [
  { term: 'Kubernetes', weight: 1, use_count: 14, last_used: CLOCK_START - 3 * HOUR_MS, source: 'auto', meaning: null, term_type: 'proper_noun', example_context: null },
  { term: 'OKR', weight: 1.5, use_count: 2, last_used: CLOCK_START - 2 * DAY_MS, source: 'manual', meaning: 'objectives and key results', term_type: 'acronym', example_context: 'our Q3 OKR review' },
];
const ALIASES: Json[] = [{ correct_form: 'Kubernetes', transcript_form: 'cooper netties', use_count: 9, active: true }];
const HISTORY: Json[] = [
  { id: 'notes', timestamp_ms: CLOCK_START - 30 * 60_000, polished: 'Send the quarterly report to Priya before Thursday.', transcript: 'send the quarterly report', target_app: 'com.apple.Notes', model_used: 'whisper-large-v3-turbo', word_count: 9, recording_seconds: 6.4, audio_id: 'a-notes' },
  { id: 'slack', timestamp_ms: CLOCK_START - 2 * HOUR_MS, polished: 'Standup moved to ten.', target_app: 'com.slack.Slack', word_count: 4, recording_seconds: 3 },
];
const DIGESTS: Json[] = [{ id: 'dg-1', title: 'Launch week digest', date_range: 'Feb 28 – Mar 1, 2025', meeting_count: 2, created_at: CLOCK_START - 2 * HOUR_MS }];
const LIVE_TRANSCRIPT = transcript([
  chunk(0, 'mic', 'You', 4, 'Let us start with the launch date.'),
  chunk(1, 'system', 'Priya', 12, 'June works for marketing.', 'system'),
]);

export const EVERY_VIEW_COMMANDS: Record<string, Answer> = {
  list_vocabulary: { reply: { terms: TERMS, total: TERMS.length } },
  list_vocabulary_aliases: { reply: { aliases: ALIASES } },
  get_history: { reply: HISTORY },
  get_app_icon: { reply: null },
  get_app_identity: { reply: null },
  meeting_engine_list_digests: { reply: DIGESTS },
  meeting_engine_get_live_transcript: { reply: LIVE_TRANSCRIPT },
  get_desktop_prefs: { reply: { dictation_stt: 'local', local_stt_model: 'oriserve' } },
  // Installed models, so the models section's clean-up controls are live and measured.
  local_model_inventory: { reply: nemotronRecommendedInventory([oriserveModel({ installed: true, active_for_dictation: true }), nemotronModel({ installed: true })]) as unknown as Json },
};

// The live meeting, the library, a meeting's tabs, the digest, then the main window's views and
// settings sections: `visit` is called on each with its name, once it is drawn.
// A `size` other than the meetings page's own is set once the page is open.
export async function walkEveryView(
  page: Page,
  theme: 'light' | 'dark',
  visit: (view: string) => Promise<void>,
  size?: { width: number; height: number },
): Promise<void> {
  const { clock, bridge } = await openLive(page, EVERY_VIEW_COMMANDS, { theme });
  if (size) await page.setViewportSize(size);
  const live = page.locator('.meeting-live');
  await expect(live.locator('.meeting-live-text')).toHaveCount(2);
  await visit('live meeting');
  await live.locator('.meeting-live-hangup').click();
  await clock.runFor(1_500);
  const card = page.locator('.meeting-modal-card');
  await expect(card).toBeVisible();
  // The card hears Escape once it has the focus; painted alone, it may not listen yet.
  await expect(page.locator('.meeting-modal-card:focus-within')).toHaveCount(1);
  await page.keyboard.press('Escape');
  await expect(card).toHaveCount(0);
  await visit('meetings');

  await page.locator('.meeting-row[data-meeting-id="m-plan"]').click();
  await expect(card.locator('.meeting-ai-lead')).toBeVisible();
  await visit('meeting summary');
  for (const tab of ['My Notes', 'Transcript', /Actions & Decisions/, 'AI Chat'] as const) {
    await card.getByRole('tab', { name: tab }).click();
    await expect(card.getByRole('tab', { name: tab })).toHaveAttribute('aria-selected', 'true');
    await visit(`meeting ${String(tab)}`);
  }
  await page.keyboard.press('Escape');
  await expect(card).toHaveCount(0);
  await page.getByRole('group', { name: 'Meetings sections' }).getByRole('button', { name: 'Digest' }).click();
  await expect(page.locator('.meeting-digest')).toBeVisible();
  await visit('digest');

  await walkMainWindow(page, bridge, visit);}

type OpenedSetup = Awaited<ReturnType<typeof openOnboardingAt>>;

export interface SetupCase {
  name: string;
  step: string;
  core: Partial<CoreState>;
  // Moves the step through the states it shows, measuring each with `measure`.
  walk: (page: Page, measure: (state: string) => Promise<void>, opened: OpenedSetup, core: CoreState) => Promise<void>;
}

export const SETUP_WALKS: SetupCase[] = [
  {
    name: 'welcome and both account forms',
    step: 'welcome',
    core: {},
    walk: async (page, measure) => {
      await measure('welcome');
      await page.getByRole('button', { name: 'Get started' }).click();
      await expect(page.getByLabel('Email')).toBeVisible();
      await page.getByLabel('Email').fill('grace@example.test');
      await measure('account personal');
      await page.getByRole('button', { name: /Connect a workspace/ }).click();
      await expect(page.getByTestId('lark-card')).toBeVisible();
      await measure('account workspace');
    },
  },
  {
    name: 'permissions waiting and granted',
    step: 'permissions',
    core: { microphone: false },
    walk: async (page, measure, { bridge }, core) => {
      await expect(page.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'false');
      await measure('permissions waiting');
      core.microphone = true;
      await bridge.fire('app-state', snapshotOf(core));
      await expect(page.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'true');
      await measure('permissions granted');
    },
  },
  ...(
    [
      ['checking', { policy: null }],
      ['failed', { policy: new Error('Device details are unavailable.') }],
      ['cloud', { policy: CLOUD_POLICY }],
      ['ready', { installed: true }],
    ] as const
  ).map(
    ([state, core]): SetupCase => ({
      name: `the model step ${state}`,
      step: 'keys',
      core: { microphone: true, ...core },
      walk: async (page, measure) => {
        await expect(page.locator('[data-model-state]')).toHaveAttribute('data-model-state', state);
        if (state === 'cloud') await expect(page.locator('[data-model-state]')).toHaveAttribute('data-cloud-readiness', 'ready');
        await measure(`model ${state}`);
      },
    }),
  ),
  {
    name: 'the model step not ready, then downloading',
    step: 'keys',
    core: { microphone: true },
    walk: async (page, measure, { bridge }, core) => {
      await expect(page.locator('[data-model-state]')).toHaveAttribute('data-model-state', 'not-ready');
      await measure('model not ready');
      await page.getByRole('button', { name: /^Download Oriserve Hinglish/ }).click();
      await expect.poll(() => core.download !== null).toBe(true);
      await bridge.fire('meeting-model-download', { name: HINGLISH_FILE, status: 'downloading', received: 61, total: 100 });
      await expect(page.locator('.onb-progress-text')).toHaveText('Downloading 61%');
      await measure('model downloading');
    },
  },
  {
    name: 'the hotkey and practice steps',
    step: 'hotkey',
    core: { microphone: true, installed: true },
    walk: async (page, measure, { bridge, clock }, core) => {
      await expect(page.getByTitle('Caps Lock')).toHaveAttribute('aria-pressed', 'true');
      await measure('hotkey');
      await page.getByRole('button', { name: 'Continue' }).click();
      const box = page.getByRole('textbox', { name: 'Your first dictation' });
      await expect(box).toBeFocused();
      await measure('practice idle');
      await bridge.fire('app-state', snapshotOf(core, { state: 'recording' }));
      await expect(page.locator('[data-practice]')).toHaveAttribute('data-practice', 'recording');
      await measure('practice recording');
      await bridge.fire('voice-done', { polished: 'Kal ka demo ready hai — let’s ship it.' });
      await clock.runFor(250);
      await expect(box).toHaveValue('Kal ka demo ready hai — let’s ship it.');
      await measure('practice words');
    },
  },
];

// Opens a set-up walk's step on its core state and moves it through its states.
export async function walkSetup(page: Page, c: SetupCase, theme: 'light' | 'dark', visit: (state: string) => Promise<void>): Promise<void> {
  const core = coreState(c.core);
  const opened = await openOnboardingAt(page, c.step, core, { theme });
  await c.walk(page, visit, opened, core);
}
