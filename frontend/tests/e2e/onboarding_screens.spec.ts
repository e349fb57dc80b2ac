// Reference images of every set-up screen and form, each with its texts' contrast measured. The
// flow is dark in both themes; the wave is shot under reduced motion, where it keeps its envelope
// still, so every frame is the same.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { lowContrastTexts } from './harness/contrast';
import { CLOUD_POLICY, HINGLISH_FILE, coreState, openOnboardingAt as openAt, snapshotOf } from './harness/onboardingCore';
import { workspace } from './harness/workspaceServer';

const shot = async (page: Page, name: string) => {
  expect(await lowContrastTexts(page), name).toEqual([]);
  await expect(page).toHaveScreenshot(`onboarding-${name}.png`);
};

test.beforeEach(async () => {
  await workspace.reset();
});

test('welcome and both account forms', async ({ page }) => {
  await openAt(page, 'welcome', coreState());
  await shot(page, 'welcome');
  await page.getByRole('button', { name: 'Get started' }).click();
  await expect(page.getByLabel('Email')).toBeVisible();
  await page.getByLabel('Email').fill('grace@example.test');
  await shot(page, 'account-personal');
  await page.getByRole('button', { name: /Connect a workspace/ }).click();
  await expect(page.getByTestId('lark-card')).toBeVisible();
  await shot(page, 'account-workspace');
});

for (const c of [
  { name: 'permissions-waiting', core: { microphone: false } },
  { name: 'permissions-granted', core: { microphone: true } },
]) {
  test(`the ${c.name} screen`, async ({ page }) => {
    const core = coreState(c.core);
    await openAt(page, 'permissions', core);
    await expect(page.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', String(c.core.microphone));
    await shot(page, c.name);
  });
}

for (const c of [
  { name: 'model-checking', core: { policy: null }, state: 'checking' },
  { name: 'model-failed', core: { policy: new Error('Device details are unavailable.') }, state: 'failed' },
  { name: 'model-cloud', core: { policy: CLOUD_POLICY }, state: 'cloud' },
  { name: 'model-not-ready', core: {}, state: 'not-ready' },
  { name: 'model-ready', core: { installed: true }, state: 'ready' },
]) {
  test(`the ${c.name} screen`, async ({ page }) => {
    await openAt(page, 'keys', coreState({ microphone: true, ...c.core }));
    await expect(page.locator('[data-model-state]')).toHaveAttribute('data-model-state', c.state);
    if (c.state === 'cloud') await expect(page.locator('[data-model-state]')).toHaveAttribute('data-cloud-readiness', 'ready');
    await shot(page, c.name);
  });
}

test('the model download in progress', async ({ page }) => {
  const core = coreState({ microphone: true });
  const { bridge } = await openAt(page, 'keys', core);
  await page.getByRole('button', { name: /^Download Oriserve Hinglish/ }).click();
  await expect.poll(() => core.download !== null).toBe(true);
  await bridge.fire('meeting-model-download', { name: HINGLISH_FILE, status: 'downloading', received: 61, total: 100 });
  await expect(page.locator('.onb-progress-text')).toHaveText('Downloading 61%');
  await shot(page, 'model-downloading');
});

test('the hotkey and practice screens', async ({ page }) => {
  const core = coreState({ microphone: true, installed: true });
  const { bridge, clock } = await openAt(page, 'hotkey', core);
  await expect(page.getByTitle('Caps Lock')).toHaveAttribute('aria-pressed', 'true');
  await shot(page, 'hotkey');
  await page.getByRole('button', { name: 'Continue' }).click();
  const box = page.getByRole('textbox', { name: 'Your first dictation' });
  await expect(box).toBeFocused();
  await shot(page, 'practice-idle');
  await bridge.fire('app-state', snapshotOf(core, { state: 'recording' }));
  await expect(page.locator('[data-practice]')).toHaveAttribute('data-practice', 'recording');
  await shot(page, 'practice-recording');
  await bridge.fire('voice-done', { polished: 'Kal ka demo ready hai — let’s ship it.' });
  await clock.runFor(250);
  await expect(box).toHaveValue('Kal ka demo ready hai — let’s ship it.');
  await shot(page, 'practice-words');
});

test('the wave under reduced motion', async ({ page }) => {
  await openAt(page, 'welcome', coreState());
  const bars = page.locator('.onb-wave-bar');
  await expect(bars).toHaveCount(52);
  await expect(bars.nth(0)).toHaveAttribute('style', 'height: 6px;');
  await expect(bars.nth(26)).toHaveAttribute('style', /^height: 8[34](\.\d)?px;$/);
  await expect(page.locator('.onb-brand')).toHaveScreenshot('onboarding-wave-reduced-motion.png');
});
