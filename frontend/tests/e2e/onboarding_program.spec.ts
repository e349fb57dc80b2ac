// The set-up flow against the real desktop program through its loopback bridge: a fresh home, the
// personal sign-up handed to the fake workspace server, and the steps the program's own answers lead to.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';
import { routeCloudServer } from './harness/onboardingCore';
import { workspace } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

let program: DesktopProgram;
let context: BrowserContext;
let main: Page;

async function command(name: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; rejected?: string }> {
  return main.evaluate(
    async ({ name, args }) => {
      const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } }).__TOLVANE_BRIDGE__;
      try {
        return { ok: await bridge.invoke(name, args) };
      } catch (err) {
        return { rejected: typeof err === 'string' ? err : String(err) };
      }
    },
    { name, args },
  );
}

test.beforeAll(async ({ browser }) => {
  await workspace.reset();
  program = await DesktopProgram.start();
  context = await browser.newContext();
  main = await context.newPage();
  await routeCloudServer(main);
  await main.goto(program.addresses.main);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
});

test('a fresh install starts at the welcome step and signs up through the account step', async () => {
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  const snapshot = (await command('get_snapshot')).ok as Record<string, unknown>;
  await expect(main.locator('.onb-footer')).toHaveText(snapshot.platform === 'linux' ? 'Linux desktop' : snapshot.platform === 'macos' ? 'macOS 14+' : 'Windows 10/11');
  await main.getByRole('button', { name: 'Get started' }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'account');
  await main.getByLabel('Email').fill('first.run@example.test');
  await main.getByLabel('Password').fill('a long password');
  await main.getByRole('button', { name: 'Create account' }).click();

  // The account is done; which step follows is the program's own answer about the microphone.
  const next = snapshot.microphone_granted === true ? 'keys' : 'permissions';
  await expect(flow).toHaveAttribute('data-onboarding-step', next);
  const record = await main.evaluate(() => JSON.parse(localStorage.getItem('hesk:enterprise') ?? 'null'));
  expect(record).toMatchObject({ serverUrl: 'https://workspace.tolvane.app', email: 'first.run@example.test', authSource: 'email' });
  const signUp = (await workspace.requests()).find((r) => r.path === '/v1/auth/desktop-email')!;
  expect(JSON.parse(signUp.body)).toMatchObject({ email: 'first.run@example.test', signup: true });
});

test('the speech model step shows what the program decided for this machine', async () => {
  const flow = main.locator('[data-screen="onboarding"]');
  if ((await flow.getAttribute('data-onboarding-step')) === 'permissions') {
    await expect(main.getByRole('button', { name: 'Continue without a microphone' })).toBeEnabled();
    return;
  }
  const answer = await command('get_stt_setup_policy');
  const state = main.locator('[data-model-state]');
  if (answer.rejected !== undefined) {
    // A program without the speech policy yet: the step says it could not check and offers a retry.
    await expect(state).toHaveAttribute('data-model-state', 'failed');
    await expect(main.locator('#onb-title')).toHaveText(/^Couldn’t check this (PC|Mac)\.$/);
    await expect(main.getByRole('alert')).toHaveText(answer.rejected);
    await main.getByRole('button', { name: 'Try again' }).click();
    await expect(state).toHaveAttribute('data-model-state', 'failed');
    return;
  }
  const policy = answer.ok as Record<string, unknown>;
  await expect(state).toHaveAttribute('data-model-state', policy.setup_kind === 'cloud_locked' ? 'cloud' : /ready|not-ready/);
});
