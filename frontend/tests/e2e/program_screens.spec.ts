// The real desktop program on a machine without a sound server and without a backend: what its
// screens say about that. A meeting's start is refused, and the live view says why, labelled by
// the cause; the developer log says there is no backend log yet rather than a file error. Then
// every main view, in both themes and at the smallest and a common window size, keeps its texts
// readable and its controls whole, as the program answers them.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clippedControls } from './harness/clipping';
import { lowContrastTexts } from './harness/contrast';
import { DesktopProgram } from './harness/desktopProgram';
import { routeCloudServer } from './harness/onboardingCore';
import { fakeWhisperCliPath } from './harness/paths';
import { writeWhisperModelFile } from './harness/whisperModelFile';
import { workspace } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

// The library offers meetings only with the whole model in; a sparse file of that length is enough.
const MODEL_BYTES = 140_000_000;
const SIZES = [
  { width: 780, height: 580 },
  { width: 1280, height: 800 },
];

let program: DesktopProgram | undefined;
let home = '';
let context: BrowserContext;
let main: Page;

test.beforeAll(async ({ browser }) => {
  await workspace.reset();
  home = mkdtempSync(join(tmpdir(), 'tolvane-e2e-screens-'));
  const models = join(home, '.local', 'share', 'Glossmere', 'models');
  mkdirSync(models, { recursive: true, mode: 0o700 });
  writeWhisperModelFile(join(models, 'ggml-oriserve-hinglish-fp16.bin'), MODEL_BYTES);
  // A sound server address where none listens: the machine has no sound server.
  // The meeting's other needs are met (the scripted whisper tool, no voice-activity model to
  // fetch), so the missing sound server is what refuses it.
  if (!existsSync(fakeWhisperCliPath)) throw new Error(`no fake whisper tool at ${fakeWhisperCliPath}: build fake-whisper-cli first`);
  program = await DesktopProgram.start({
    home,
    env: { PULSE_SERVER: `unix:${join(home, 'no-pulse')}`, TOLVANE_MEETING_VAD: 'off', TOLVANE_WHISPER_CPP_BIN: fakeWhisperCliPath },
  });
  context = await browser.newContext({ viewport: SIZES[1] });
  main = await context.newPage();
  await routeCloudServer(main);
  await main.goto(program.addresses.main);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a new user walks the set-up flow to the main window', async () => {
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  await main.getByLabel('Email').fill('screens@example.test');
  await main.getByLabel('Password').fill('a long password');
  await main.getByRole('button', { name: 'Create account' }).click();
  await expect(flow).not.toHaveAttribute('data-onboarding-step', 'account');
  // The steps after the account, whichever this machine is asked: each is passed over.
  const onward = main.getByRole('button', { name: /^(Continue|Continue without a microphone|Skip for now|Skip)$/ });
  for (let step = 0; step < 8 && (await flow.count()) > 0; step++) {
    await onward.first().click();
    await expect(main.locator('[data-onboarding-step]').or(main.locator('[data-screen="main-layout"]')).first()).toBeVisible();
  }
  await expect(main.locator('[data-screen="main-layout"]')).toBeVisible();
});

test('a meeting refused for want of a sound server says so, labelled by the cause', async () => {
  await main.locator('.sb-root').getByRole('button', { name: 'Meetings', exact: true }).click();
  const start = main.getByRole('button', { name: 'New Meeting' });
  await expect(start).toBeEnabled();
  await start.click();
  const view = main.locator('.meeting-live');
  const refusal = view.getByTestId('meeting-start-refusal');
  await expect(refusal).toBeVisible({ timeout: 15_000 });
  await expect(refusal.locator('strong')).toHaveText(/Sound server unreachable|No microphone/);
  // The program's own reason, whole, beside its label.
  const reason = (await refusal.locator('span').textContent()) ?? '';
  expect(reason.length).toBeGreaterThan(10);
  await expect(view.locator('.meeting-live-chip')).toHaveText((await refusal.locator('strong').textContent()) ?? '');
  await view.getByRole('button', { name: 'End meeting now' }).click();
  await expect(view).toHaveCount(0, { timeout: 15_000 });
});

test('without a backend the developer log says there is no backend log yet', async () => {
  await main.keyboard.press('Escape');
  await main.locator('.sb-root').getByRole('button', { name: 'Settings', exact: true }).click();
  const settings = main.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('navigation').getByRole('button', { name: 'About', exact: true }).click();
  const devlog = settings.getByTestId('developer-log');
  await devlog.getByRole('button', { name: 'Refresh' }).click();
  await expect(devlog.locator('pre')).toHaveText('There is no backend log yet: the backend service writes one once it runs.');
  await expect(devlog).toContainText('backend.log');
  await main.keyboard.press('Escape');
  await expect(settings).toHaveCount(0);
});

test('every view keeps its texts readable and its controls whole, in both themes and sizes', async () => {
  test.setTimeout(120_000);
  const found: Record<string, string[]> = {};
  for (const theme of ['light', 'dark'] as const) {
    // The header's switch, as a user changes the theme (a reload would ask for the sign-in again
    // while no backend keeps it).
    if ((await main.locator('html').getAttribute('data-theme')) !== theme) await main.locator('.hdr-theme').click();
    await expect(main.locator('html')).toHaveAttribute('data-theme', theme);
    for (const size of SIZES) {
      await main.setViewportSize(size);
      for (const view of ['Dashboard', 'Insights', 'History', 'Vocabulary', 'Meetings']) {
        await main.locator('.sb-root').getByRole('button', { name: view, exact: true }).click();
        await expect(main.locator('[data-screen="main-layout"]')).toHaveAttribute('data-view', view.toLowerCase());
        // Past the loading placeholders, to what the program answered.
        await expect(main.locator('#main-content [aria-busy="true"]')).toHaveCount(0);
        const where = `${view} ${theme} ${size.width}x${size.height}`;
        const low = await lowContrastTexts(main);
        const cut = await clippedControls(main);
        const problems = [...low.map((l) => `${l.ratio} < ${l.floor}: "${l.text}" (${l.where})`), ...cut.map((c) => `${c.control}: ${c.problem}`)];
        if (problems.length > 0) found[where] = problems;
      }
      await main.locator('.sb-root').getByRole('button', { name: 'Settings', exact: true }).click();
      const settings = main.getByRole('dialog', { name: 'Settings' });
      for (const section of ['Appearance', 'Hotkeys', 'Models', 'Notifications', 'Permissions', 'Enterprise', 'About']) {
        await settings.getByRole('navigation').getByRole('button', { name: section, exact: true }).click();
        await expect(settings.locator('.st-main-title')).toHaveText(section);
        const where = `Settings ${section} ${theme} ${size.width}x${size.height}`;
        const low = await lowContrastTexts(main, '[role="dialog"]');
        const cut = await clippedControls(main, '[role="dialog"]');
        const problems = [...low.map((l) => `${l.ratio} < ${l.floor}: "${l.text}" (${l.where})`), ...cut.map((c) => `${c.control}: ${c.problem}`)];
        if (problems.length > 0) found[where] = problems;
      }
      await main.keyboard.press('Escape');
      await expect(settings).toHaveCount(0);
    }
  }
  expect(found).toEqual({});
});
