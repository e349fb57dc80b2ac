// The set-up flow as a new user meets it: the six steps against the fake core and the fake
// workspace server, a reload in the middle, an expired session after set-up, and the keyboard.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { CLOUD_POLICY, HINGLISH_FILE, coreState, openFreshMain, snapshotOf } from './harness/onboardingCore';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, workspace } from './harness/workspaceServer';

const flow = (page: Page) => page.locator('[data-screen="onboarding"]');
const mainLayout = (page: Page) => page.locator('[data-screen="main-layout"]');
const title = (page: Page) => page.locator('#onb-title');
const atStep = (page: Page, step: string) => expect(flow(page)).toHaveAttribute('data-onboarding-step', step);
const progress = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('hesk:onboarding-progress') ?? 'null'));

// Presses Tab until the target has the focus; fails when it is not reached within a screenful.
async function tabTo(page: Page, target: ReturnType<Page['locator']>) {
  for (let i = 0; i < 20; i++) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  await expect(target).toBeFocused();
}

test.beforeEach(async () => {
  await workspace.reset();
});

test('a new user walks from welcome to the main layout', async ({ page }) => {
  const core = coreState();
  const { bridge, clock } = await openFreshMain(page, core);
  const calls = async (name: string) => (await bridge.invoked()).filter((c) => c.name === name);

  // Welcome: no counter and no Back, the platform note in the footer.
  await atStep(page, 'welcome');
  await expect(title(page)).toHaveText('Welcome to Tolvane.');
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);
  await expect(page.locator('.onb-footer')).toHaveText('Linux desktop');
  await page.getByRole('button', { name: 'Get started' }).click();

  // Account: a short password is refused, a server error is shown and the form stays filled.
  await atStep(page, 'account');
  await expect(title(page)).toHaveText('Create your account.');
  await expect(page.locator('.onb-count')).toHaveText('2 of 6');
  await page.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
  await page.getByLabel('Password').fill('short');
  await expect(page.getByRole('button', { name: 'Create account' })).toBeDisabled();
  await page.getByLabel('Password').press('Enter');
  await expect(page.getByRole('alert')).toHaveText('Enter a valid email and an 8+ character password.');
  await page.getByLabel('Password').fill('long enough password');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('alert')).toHaveText('An account with that email already exists');
  await expect(page.getByLabel('Email')).toHaveValue(WORKSPACE_ACCOUNT.email);
  await expect(page.getByLabel('Password')).toHaveValue('long enough password');
  await page.getByLabel('Email').fill('grace@example.test');
  await page.getByRole('button', { name: 'Create account' }).click();

  // Linux permissions: polled every 3 s until the microphone is found, then 700 ms to move on.
  await atStep(page, 'permissions');
  await expect(title(page)).toHaveText('What Tolvane needs here.');
  await expect(page.locator('[data-permission="Microphone"]')).toContainText(
    'No microphone found: check that PulseAudio or PipeWire is running and a microphone is connected.',
  );
  await expect(page.getByRole('button', { name: 'Continue without a microphone' })).toBeEnabled();
  const signUp = (await workspace.requests()).filter((r) => r.path === '/v1/auth/desktop-email').at(-1)!;
  expect(JSON.parse(signUp.body)).toEqual({ email: 'grace@example.test', password: 'long enough password', signup: true });
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('hesk:enterprise')!).serverUrl)).toBe('https://workspace.tolvane.app');

  const before = (await calls('get_snapshot')).length;
  await clock.runFor(2_999);
  expect((await calls('get_snapshot')).length).toBe(before);
  await clock.runFor(1);
  await expect.poll(async () => (await calls('get_snapshot')).length).toBe(before + 1);
  core.microphone = true;
  await clock.runFor(3_000);
  await expect(page.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'true');
  await expect(page.getByRole('button', { name: 'Continue' })).toBeEnabled();
  await clock.runFor(690);
  await atStep(page, 'permissions');
  await clock.runFor(20);
  await atStep(page, 'keys');

  // Back to permissions: granted, but reached by hand, so it stays.
  await page.getByRole('button', { name: 'Back' }).click();
  await atStep(page, 'permissions');
  await clock.runFor(5_000);
  await atStep(page, 'permissions');
  await page.getByRole('button', { name: 'Continue' }).click();

  // Speech model: download with progress, a silent cancel, then a finished download.
  await atStep(page, 'keys');
  await expect(title(page)).toHaveText('Installing your local speech model.');
  // One action: the main button downloads, and the card offers no second Download of its own.
  const next = page.getByRole('button', { name: 'Download Oriserve Hinglish · ~148 MB' });
  await expect(page.getByTestId('local-model-card').getByRole('button', { name: 'Download' })).toHaveCount(0);
  await next.click();
  await expect.poll(() => core.download !== null).toBe(true);
  await bridge.fire('meeting-model-download', { name: HINGLISH_FILE, status: 'downloading', received: 0, total: 0 });
  await bridge.fire('meeting-model-download', { name: 'other-model.bin', status: 'downloading', received: 9, total: 10 });
  await expect(page.getByRole('progressbar')).toHaveCount(0);
  await bridge.fire('meeting-model-download', { name: HINGLISH_FILE, status: 'downloading', received: 37, total: 100 });
  await expect(page.locator('.onb-progress-text')).toHaveText('Downloading 37%');
  await expect(page.getByRole('button', { name: 'Downloading Oriserve Hinglish…' })).toBeDisabled();
  await expect(page.locator('.onb-progress-fill')).toHaveAttribute('style', 'width: 37%;');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await expect.poll(async () => (await calls('meeting_cancel_model_download')).map((c) => c.args)).toEqual([{ name: HINGLISH_FILE }]);
  await expect(page.getByRole('progressbar')).toHaveCount(0);
  await expect(next).toBeEnabled();
  await expect(page.getByTestId('local-model-card').getByRole('alert')).toHaveCount(0);

  await next.click();
  await expect.poll(() => core.download !== null).toBe(true);
  await bridge.fire('meeting-model-download', { name: HINGLISH_FILE, status: 'downloading', received: 2, total: 100 });
  await expect(page.locator('.onb-progress-fill')).toHaveAttribute('style', 'width: 4%;');
  core.download!.resolve();
  await expect(title(page)).toHaveText('Local speech model is ready.');
  await expect(page.getByTestId('local-model-card')).toContainText('Oriserve Hinglish · 148 MB');
  await expect(page.getByTestId('local-model-card')).toContainText('Installed');
  expect((await calls('choose_installed_local_model')).map((c) => c.args)).toEqual([{ model: 'oriserve' }]);
  await page.getByRole('button', { name: 'Continue', exact: true }).click();

  // Hotkey: a failed change keeps the key; a good one patches record_hotkey and relabels.
  await atStep(page, 'hotkey');
  await expect(page.locator('.onb-footer')).toHaveText('Hold Caps Lock anywhere to dictate, once setup is done');
  core.hotkeyFails = true;
  await page.getByTitle('Right Alt').click();
  await expect.poll(async () => (await calls('patch_preferences')).length).toBe(1);
  await expect(page.getByTitle('Caps Lock')).toHaveAttribute('aria-pressed', 'true');
  await expect(page.locator('.onb-footer')).toHaveText('Hold Caps Lock anywhere to dictate, once setup is done');
  core.hotkeyFails = false;
  await page.getByTitle('Right Ctrl').click();
  await expect(page.locator('.onb-footer')).toHaveText('Hold Right Ctrl anywhere to dictate, once setup is done');
  expect((await calls('patch_preferences')).at(-1)!.args).toEqual({ update: { record_hotkey: 'right_control' } });

  // A reload in the middle resumes at the same step.
  await page.reload();
  await atStep(page, 'hotkey');
  await expect.poll(() => progress(page)).toMatchObject({ currentStep: 'hotkey', maxStepIndex: 4 });
  await page.getByRole('button', { name: 'Continue' }).click();

  // Practice: recording focuses the box, the words land 250 ms after the result.
  await atStep(page, 'test');
  const box = page.getByRole('textbox', { name: 'Your first dictation' });
  await expect(box).toBeFocused();
  await expect(box).toHaveAttribute('placeholder', 'Hold Right Ctrl and speak — your polished words appear here…');
  await expect(page.getByRole('button', { name: 'Waiting for your first words…' })).toBeDisabled();
  await page.locator('.onb-title').focus();
  await bridge.fire('app-state', snapshotOf(core, { state: 'recording' }));
  await expect(box).toBeFocused();
  await expect(page.locator('.onb-try-hint')).toHaveText('Listening… keep speaking.');
  await bridge.fire('app-state', snapshotOf(core, { state: 'processing' }));
  await expect(page.locator('.onb-try-hint')).toHaveText('Polishing your words…');
  await bridge.fire('voice-done', { polished: 'Kal ka demo ready hai — let’s ship it.' });
  await clock.runFor(240);
  await expect(box).toHaveValue('');
  await clock.runFor(10);
  await expect(box).toHaveValue('Kal ka demo ready hai — let’s ship it.');
  await page.getByRole('button', { name: 'Perfect — finish setup' }).click();

  await expect(mainLayout(page)).toBeVisible();
  expect(await page.evaluate(() => [localStorage.getItem('hesk:onboarding-complete'), localStorage.getItem('hesk:onboarding-progress'), localStorage.getItem('hesk:migration-done')])).toEqual(['true', null, '7']);
});

test('the practice step warns 3.5 s after an empty result and shows a failed dictation', async ({ page }) => {
  const core = coreState({ microphone: true, installed: true, token: WORKSPACE_TOKEN });
  const { bridge, clock } = await openFreshMain(page, core, {
    seed: {
      'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' }),
      'hesk:onboarding-progress': JSON.stringify({ version: 1, currentStep: 'test', maxStepIndex: 5, stepStatus: { welcome: 'done', account: 'done', permissions: 'done', keys: 'done', hotkey: 'done' } }),
    },
  });
  await atStep(page, 'test');
  // The box takes the focus in the same pass that starts the step's listeners.
  await expect(page.getByRole('textbox', { name: 'Your first dictation' })).toBeFocused();
  await bridge.fire('voice-done', { polished: '   ' });
  await clock.runFor(3_499);
  await expect(page.locator('.onb-try-warn')).toHaveCount(0);
  await clock.runFor(1);
  await expect(page.locator('.onb-try-warn')).toHaveText('Didn’t catch anything — click into the box above, then hold the key and speak a little louder.');
  await expect(page.getByRole('textbox', { name: 'Your first dictation' })).toHaveValue('');

  await bridge.fire('voice-error', { message: '' });
  await expect(page.locator('.onb-try-warn')).toHaveCount(0);
  await expect(page.locator('.err-notice')).toHaveText('That didn’t go through. Try again.');
  await bridge.fire('app-state', snapshotOf(core, { state: 'recording' }));
  await expect(page.locator('.err-notice')).toHaveCount(0);

  // A failed practice take with its reason: the step shows it, and it ends with the set-up.
  await bridge.fire('voice-error', { message: 'Speech service unavailable', audio_id: 'aud-practice' });
  await page.getByRole('button', { name: 'Skip for now' }).click();
  await expect(mainLayout(page)).toBeVisible();
  await expect(page.getByTestId('recording-failed')).toHaveCount(0);
  await expect(page.getByTestId('error-toast')).toHaveCount(0);
  // A failure after set-up still shows.
  await bridge.fire('voice-error', { message: 'Speech service unavailable', audio_id: 'aud-later' });
  await expect(page.getByTestId('recording-failed')).toContainText('Speech service unavailable');
});

for (const soundSettings of [null, 'gnome-control-center']) {
  const offered = soundSettings !== null;
  test(`on Linux a failed practice take says what the desktop lacks, ${offered ? 'with its sound settings' : 'with no button that would do nothing'}`, async ({ page }) => {
    const core = coreState({ microphone: true, installed: true, token: WORKSPACE_TOKEN, soundSettings });
    const { bridge } = await openFreshMain(page, core, {
      seed: {
        'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' }),
        'hesk:onboarding-progress': JSON.stringify({ version: 1, currentStep: 'test', maxStepIndex: 5, stepStatus: { welcome: 'done', account: 'done', permissions: 'done', keys: 'done', hotkey: 'done' } }),
      },
    });
    await atStep(page, 'test');
    const notice = page.locator('.err-notice');
    for (const [raw, shown] of [
      // What the core says for a take without an input device, and for a sound server that is not there.
      ['No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.', 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.'],
      ['No sound server — start PulseAudio or PipeWire, then try again.', 'Tolvane can’t reach a sound server — start PulseAudio or PipeWire, then try again.'],
    ] as const) {
      await bridge.fire('app-state', snapshotOf(core, { state: 'recording' }));
      await expect(notice).toHaveCount(0);
      await bridge.fire('voice-error', { message: raw });
      await expect(notice).toHaveText(offered ? `${shown}Open Sound settings` : shown);
      await expect(notice.getByRole('button')).toHaveCount(offered ? 1 : 0);
    }
    if (offered) {
      const opened = async () => (await bridge.invoked()).filter((c) => c.name === 'open_microphone_settings').length;
      await notice.getByRole('button', { name: 'Open Sound settings' }).click();
      await expect.poll(opened).toBe(1);
      await expect(notice).toBeVisible();
    }
  });
}

test('an expired session after set-up asks only for the account again', async ({ page }) => {
  await workspace.script('GET', '/v1/auth/me', 401, { error: 'Invalid or expired token' });
  const core = coreState({ microphone: true, token: 'stale-token' });
  await openFreshMain(page, core, {
    finished: true,
    seed: { 'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: 'a1', email: WORKSPACE_ACCOUNT.email, authSource: 'email' }) },
  });
  await atStep(page, 'account');
  await expect(flow(page)).toHaveAttribute('data-workspace-only', 'true');
  await page.getByRole('button', { name: 'Already have an account? Log in' }).click();
  await expect(title(page)).toHaveText('Welcome back.');
  await page.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
  await page.getByLabel('Password').fill(WORKSPACE_ACCOUNT.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(mainLayout(page)).toBeVisible();
});

test('the whole set-up runs from the keyboard alone', async ({ page }) => {
  const core = coreState({ microphone: true, policy: CLOUD_POLICY });
  await openFreshMain(page, core);
  await atStep(page, 'welcome');
  await expect(title(page)).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByRole('button', { name: 'Get started' })).toBeFocused();
  await page.keyboard.press('Enter');

  await atStep(page, 'account');
  await page.keyboard.press('Tab'); // the log-in switch
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Email')).toBeFocused();
  await page.keyboard.type('lin@example.test');
  await page.keyboard.press('Tab');
  await page.keyboard.type('correct horse battery');
  await page.keyboard.press('Enter');

  // The microphone is already granted: the permissions step is passed over.
  await atStep(page, 'keys');
  await expect(title(page)).toHaveText('Cloud Whisper is ready.');
  await page.keyboard.press('Tab');
  await expect(page.getByRole('button', { name: 'Continue' })).toBeFocused();
  await page.keyboard.press('Enter');

  await atStep(page, 'hotkey');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter'); // listen for a key
  await page.keyboard.press('AltRight');
  await expect(page.locator('.onb-footer')).toHaveText('Hold Right Alt anywhere to dictate, once setup is done');
  await tabTo(page, page.getByRole('button', { name: 'Continue' }));
  await page.keyboard.press('Enter');

  await atStep(page, 'test');
  await expect(page.getByRole('textbox', { name: 'Your first dictation' })).toBeFocused();
  await page.keyboard.type('typed by hand');
  await page.keyboard.press('Tab');
  await expect(page.getByRole('button', { name: 'Perfect — finish setup' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(mainLayout(page)).toBeVisible();
});

test('a cloud speech step without a key says so, and where the key is set', async ({ page }) => {
  const core = coreState({ microphone: true, policy: CLOUD_POLICY, cloudKey: false, token: WORKSPACE_TOKEN });
  await openFreshMain(page, core, {
    seed: {
      'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' }),
      'hesk:onboarding-progress': JSON.stringify({ version: 1, currentStep: 'keys', maxStepIndex: 3, stepStatus: { welcome: 'done', account: 'done', permissions: 'done' } }),
    },
  });
  await atStep(page, 'keys');
  await expect(page.locator('[data-model-state]')).toHaveAttribute('data-cloud-readiness', 'no-key');
  await expect(title(page)).toHaveText('Cloud Whisper needs a key.');
  await expect(page.getByRole('alert')).toHaveText(
    'No DeepInfra key is set: add DEEPINFRA_API_KEY to the environment Tolvane starts in, or to a .env file beside the program, then restart Tolvane.',
  );
});

test('on macOS the permissions step asks for three grants and offers the system settings', async ({ page }) => {
  const core = coreState({ platform: 'macos', microphone: true, token: WORKSPACE_TOKEN });
  const { bridge } = await openFreshMain(page, core, {
    seed: {
      'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' }),
      'hesk:onboarding-progress': JSON.stringify({ version: 1, currentStep: 'permissions', maxStepIndex: 2, stepStatus: { welcome: 'done', account: 'done' } }),
    },
  });
  await atStep(page, 'permissions');
  await expect(title(page)).toHaveText('A few system grants.');
  await expect(page.locator('[data-permission]')).toHaveCount(4);
  await expect(page.locator('[data-permission="Browser context (optional)"]')).toHaveAttribute('data-granted', 'false');
  await expect(page.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'true');
  const accessibility = page.locator('[data-permission="Accessibility"]');
  await expect(accessibility.getByRole('button', { name: 'Open System Settings' })).toBeVisible();
  await accessibility.getByRole('button', { name: 'Allow Accessibility' }).click();
  await accessibility.getByRole('button', { name: 'Didn’t work? Open System Settings' }).click();
  await expect.poll(async () => (await bridge.invoked()).map((c) => c.name).filter((n) => /accessibility/.test(n))).toEqual(['request_accessibility', 'open_accessibility_settings']);
  await expect(page.getByRole('button', { name: 'Waiting for grants…' })).toBeDisabled();
  core.accessibility = true;
  core.inputMonitoring = true;
  await bridge.fire('app-state', snapshotOf(core));
  await expect(page.getByRole('button', { name: 'Continue' })).toBeEnabled();
});

test('the error card resumes from the stored step, or restarts set-up with the progress cleared', async ({ page }) => {
  // A policy answer the model step cannot draw: its model name is no text.
  const core = coreState({ microphone: true, token: WORKSPACE_TOKEN, policy: { setup_kind: 'local_required', local_model: 'oriserve', local_model_name: { broken: true } } });
  await openFreshMain(page, core, {
    seed: {
      'hesk:enterprise': JSON.stringify({ serverUrl: 'https://workspace.tolvane.app', accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' }),
      'hesk:onboarding-progress': JSON.stringify({ version: 1, currentStep: 'keys', maxStepIndex: 3, stepStatus: { welcome: 'done', account: 'done', permissions: 'done' } }),
    },
  });
  const card = page.locator('.onb-error-card');
  await expect(card).toContainText('Setup hit a snag');
  await card.getByRole('button', { name: 'Reload and continue' }).click();
  await expect(card).toBeVisible();
  await expect.poll(() => progress(page)).toMatchObject({ currentStep: 'keys' });

  await card.getByRole('button', { name: 'Restart setup from the beginning' }).click();
  await atStep(page, 'welcome');
  // Only what the account and the permissions settle again is done; the old steps are gone. The
  // page writes the progress after it has drawn the step, so the check waits for the write.
  await expect.poll(() => progress(page)).toMatchObject({
    currentStep: 'welcome',
    stepStatus: { welcome: 'pending', account: 'done', permissions: 'done', keys: 'pending', hotkey: 'pending', test: 'pending' },
  });
});

test('the backend notice keeps the dark set-up colours and clear of the form at 940×680', async ({ page }) => {
  await page.emulateMedia({ colorScheme: 'light' });
  await page.addInitScript(() => localStorage.setItem('zq-theme', 'light'));
  await openFreshMain(page, coreState({ backendDown: true }));
  await page.setViewportSize({ width: 940, height: 680 });
  await page.getByRole('button', { name: 'Get started' }).click();
  await atStep(page, 'account');
  const notice = page.getByTestId('backend-service-notice');
  await expect(notice).toBeVisible();
  // The notice's surface is the flow's own dark surface, not the light theme's.
  const [noticeBackground, flowSurface] = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.background = 'hsl(var(--surface-3))';
    document.querySelector('.onb-root')!.appendChild(probe);
    const surface = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return [getComputedStyle(document.querySelector('[data-testid="backend-service-notice"]')!).backgroundColor, surface];
  });
  expect(noticeBackground).toBe(flowSurface);
  const box = (await notice.boundingBox())!;
  for (const control of await page.locator('.onb-root').getByRole('button').all()) {
    const other = await control.boundingBox();
    if (!other) continue;
    const overlaps = box.x < other.x + other.width && other.x < box.x + box.width && box.y < other.y + other.height && other.y < box.y + box.height;
    expect(overlaps, `the notice covers "${await control.textContent()}"`).toBe(false);
  }
  await expect(page.getByRole('button', { name: /Connect a workspace/ })).toBeVisible();
});
