// The real desktop program telling the truth about this desktop: without a sound server, an
// accessibility bus or a display the set-up step and Settings → Permissions say what is missing
// and what to do; with a sound server the microphone is found. The cloud speech card says the
// key is missing, and an update check says this build does not update itself.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';
import { routeCloudServer } from './harness/onboardingCore';
import { PulseServer, pulseUnavailableReason } from './harness/pulseServer';
import { workspace } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

const NO_MICROPHONE = 'No microphone found: check that PulseAudio or PipeWire is running and a microphone is connected.';
const NO_SELF_UPDATE = 'This build does not update itself: install a newer build of Tolvane to update.';

// None of the desktop's parts: a sound server, a session bus and a display that are not there.
const BARE_DESKTOP = {
  PULSE_SERVER: 'unix:/nonexistent-tolvane-e2e/pulse/native',
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent-tolvane-e2e/bus',
  DISPLAY: '',
  DEEPINFRA_API_KEY: '',
  // No diagnostics address: nothing would be sent.
  TOLVANE_DIAGNOSTICS_URL: '',
};

let program: DesktopProgram | undefined;
let pulse: PulseServer | undefined;
let context: BrowserContext;
let main: Page;

async function command(name: string): Promise<Record<string, unknown>> {
  return main.evaluate(async (name) => {
    const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } }).__TOLVANE_BRIDGE__;
    return (await bridge.invoke(name, {})) as Record<string, unknown>;
  }, name);
}

async function startOn(env: Record<string, string>): Promise<void> {
  await workspace.reset();
  program = await DesktopProgram.start({ env });
  main = await context.newPage();
  await routeCloudServer(main);
  await main.goto(program.addresses.main);
}

async function signUp(email: string): Promise<void> {
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  await main.getByLabel('Email').fill(email);
  await main.getByLabel('Password').fill('a long password');
  await main.getByRole('button', { name: 'Create account' }).click();
}

// From the speech step on: past the key, the record key and the practice take, to the main window.
async function passSpeechKeyAndPractice(): Promise<void> {
  const flow = main.locator('[data-screen="onboarding"]');
  await main.getByRole('button', { name: 'Continue', exact: true }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'hotkey');
  await main.getByRole('button', { name: 'Continue', exact: true }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'test');
  await main.getByRole('button', { name: 'Skip for now' }).click();
  await expect(main.locator('[data-screen="main-layout"]')).toBeVisible({ timeout: 30_000 });
}

async function openSettings(section: string) {
  await main.locator('.sb-root').getByRole('button', { name: 'Settings' }).click();
  const dialog = main.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('navigation').getByRole('button', { name: section, exact: true }).click();
  return dialog;
}

test.beforeAll(async ({ browser }) => {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
});

test.afterEach(async () => {
  await main?.close();
  await program?.stop();
  program = undefined;
});

test.afterAll(async () => {
  await context?.close();
  await pulse?.stop();
});

test('a bare desktop: the set-up step says what is missing and waits for a microphone', async () => {
  await startOn(BARE_DESKTOP);
  await signUp('bare.desktop@example.test');
  const flow = main.locator('[data-screen="onboarding"]');
  // The program's own answer: nothing was found, so the step waits instead of being passed over.
  expect(await command('get_snapshot')).toMatchObject({ microphone_granted: false, accessibility_granted: false, input_monitoring_granted: false });
  await expect(flow).toHaveAttribute('data-onboarding-step', 'permissions');
  await expect(main.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'false');
  await expect(main.locator('[data-permission="Microphone"]')).toContainText(NO_MICROPHONE);
  await expect(main.locator('[data-permission="Accessibility"]')).toContainText('The accessibility bus does not answer');
  await expect(main.locator('[data-permission="Record key"]')).toContainText('Tolvane needs an X display (DISPLAY set)');
  await expect(main.getByRole('button', { name: 'Continue without a microphone' })).toBeEnabled();
  await expect(main.getByText('asks for microphone access the first time you record')).toHaveCount(0);
  // Checking again asks the program afresh, and it still finds nothing.
  await main.getByRole('button', { name: 'Check again: Microphone' }).click();
  await expect(main.locator('[data-permission="Microphone"]')).toHaveAttribute('data-granted', 'false');
});

test('a bare desktop past set-up: nothing says ready, and Settings offers nothing this build does not do', async () => {
  await startOn(BARE_DESKTOP);
  await signUp('bare.main@example.test');
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'permissions');
  await main.getByRole('button', { name: 'Continue without a microphone' }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'keys');
  await passSpeechKeyAndPractice();
  await main.getByTestId('backend-service-notice').getByRole('button', { name: 'Dismiss' }).click();

  // The sidebar card and the dashboard name the first thing missing: the microphone.
  const status = main.getByRole('region', { name: 'Dictation status' });
  await expect(status).toHaveAttribute('data-state', 'not ready');
  await expect(status).toContainText('NOT READY');
  await expect(status).toContainText('No microphone found');
  const dashboard = main.getByTestId('dashboard-editorial');
  await expect(dashboard.getByRole('heading', { level: 1 })).toHaveText('Not ready to dictate yet.');
  await expect(dashboard.getByTestId('dashboard-missing')).toHaveText(NO_MICROPHONE);

  // No backend service either: the account screen says the sign-in will not be kept, and what keeps one.
  await main.locator('.hdr-avatar-btn').click();
  const account = main.getByRole('dialog', { name: 'Account' });
  await expect(account.getByTestId('sign-in-not-kept')).toHaveText(
    'This sign-in is not kept: Tolvane’s backend service keeps sign-ins, and it is not running, so Tolvane asks you to sign in again when it next starts.',
  );
  await main.keyboard.press('Escape');
  await expect(account).toHaveCount(0);

  // No session bus, so no notification service: the row says so instead of "Granted".
  const dialog = await openSettings('Permissions');
  const notifications = dialog.getByTestId('permissions-section').getByTestId('perm-notifications');
  await expect(notifications).toHaveAttribute('data-granted', 'false');
  await expect(notifications).toContainText('Not available — no notification service answers on the session bus');

  // Diagnostics are not sent and the build does not update itself: no switch, no channel.
  await dialog.getByRole('navigation').getByRole('button', { name: 'About', exact: true }).click();
  const diagnostics = dialog.getByTestId('about-diagnostics');
  await expect(diagnostics).toContainText('Not available in this build — it has no diagnostics address');
  await expect(diagnostics.getByRole('switch')).toHaveCount(0);
  const channel = dialog.getByTestId('about-channel');
  await expect(channel).toContainText('Not available in this build — it does not update itself');
  await expect(channel.getByRole('radio')).toHaveCount(0);
});

test('with a sound server the microphone is found; the cloud key and the update check say what is so', async () => {
  const unavailable = pulseUnavailableReason();
  test.skip(unavailable !== null, unavailable ?? '');
  pulse = await PulseServer.start();
  await startOn({ ...BARE_DESKTOP, PULSE_SERVER: pulse.address });
  await signUp('sound.server@example.test');
  const flow = main.locator('[data-screen="onboarding"]');
  expect(await command('get_snapshot')).toMatchObject({ microphone_granted: true, accessibility_granted: false, input_monitoring_granted: false });
  // The microphone is found, so the step is passed over; the speech step says the key is missing.
  await expect(flow).toHaveAttribute('data-onboarding-step', 'keys');
  await expect(main.locator('[data-model-state]')).toHaveAttribute('data-cloud-readiness', 'no-key');
  await expect(main.locator('#onb-title')).toHaveText('Cloud Whisper needs a key.');
  expect(await command('get_stt_runtime')).toMatchObject({ dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: false });
  await passSpeechKeyAndPractice();
  // The set-up flow has already shown the speech route, so no speech-setup notice follows.
  await expect(main.getByRole('dialog', { name: 'Cloud Whisper is enabled.' })).toHaveCount(0);

  // No backend runs here; its notice is put away so it covers nothing.
  await main.getByTestId('backend-service-notice').getByRole('button', { name: 'Dismiss' }).click();

  // The dashboard's update card asks the program, which does not update itself.
  const card = main.locator('.dash-system-update').getByTestId('software-update');
  await card.getByRole('button', { name: 'Check' }).click();
  await expect(card).toHaveAttribute('data-status', 'no-self-update');
  await expect(card).toContainText(NO_SELF_UPDATE);
  await expect(card.getByRole('button')).toHaveCount(0);

  const dialog = await openSettings('Permissions');
  const permissions = dialog.getByTestId('permissions-section');
  await expect(permissions.getByTestId('perm-microphone')).toHaveAttribute('data-granted', 'true');
  await expect(permissions.getByTestId('perm-microphone')).toContainText('Found');
  await expect(permissions.getByTestId('perm-accessibility')).toHaveAttribute('data-granted', 'false');
  await expect(permissions.getByTestId('perm-input-monitoring')).toHaveAttribute('data-granted', 'false');
  await expect(permissions.getByTestId('perm-input-monitoring')).toContainText('Tolvane needs an X display (DISPLAY set)');

  await dialog.getByRole('navigation').getByRole('button', { name: 'Models', exact: true }).click();
  const fixed = dialog.getByTestId('cloud-locked');
  await expect(fixed).toHaveAttribute('data-cloud-readiness', 'no-key');
  await expect(fixed).toContainText('add DEEPINFRA_API_KEY');

  // About says it as soon as it opens, since the program has answered once.
  await dialog.getByRole('navigation').getByRole('button', { name: 'About', exact: true }).click();
  await expect(dialog.getByTestId('software-update')).toContainText(NO_SELF_UPDATE);

  // Nor do the notifications offer an alert this build never raises.
  await dialog.getByRole('navigation').getByRole('button', { name: 'Notifications', exact: true }).click();
  await expect(dialog.getByRole('switch', { name: 'Word learned' })).toBeVisible();
  await expect(dialog.getByRole('switch', { name: 'App update ready' })).toHaveCount(0);
});
