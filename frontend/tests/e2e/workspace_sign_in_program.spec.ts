// Set-up through "Connect a workspace" against the fake workspace server, with the real program and
// its backend stand-in, on a machine where xdg-open finds no browser: the page opens the sign-in
// page in a tab of its own browser, or, where the tab is blocked too, says so and shows the
// address; the user signs in on the server's page, and its return to the program's loopback
// listener finishes set-up. The sign-in then outlives a restart of the
// program, because the backend service keeps it.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';
import { routeCloudServer } from './harness/onboardingCore';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, workspace, workspaceOrigin } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

let home: string;
let program: DesktopProgram | undefined;
let context: BrowserContext;
let main: Page;

// The program's PATH starts with a folder holding xdg-open as it ends without a browser: code 3.
function startProgram(): Promise<DesktopProgram> {
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  chmodSync(join(bin, 'xdg-open'), 0o700);
  return DesktopProgram.start({ backend: true, home, env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
}

async function openMain(): Promise<void> {
  main = await context.newPage();
  await routeCloudServer(main);
  await main.goto(program!.addresses.main);
}

async function command(name: string): Promise<unknown> {
  return main.evaluate(async (name) => {
    const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } }).__TOLVANE_BRIDGE__;
    return bridge.invoke(name, {});
  }, name);
}

test.beforeAll(async ({ browser }) => {
  await workspace.reset();
  home = mkdtempSync(join(tmpdir(), 'tolvane-e2e-sign-in-'));
  program = await startProgram();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await openMain();
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('set-up connects a workspace on another server through its sign-in page in a browser', async () => {
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  const chooseServer = async () => {
    await main.getByRole('button', { name: /Connect a workspace/ }).click();
    await main.getByRole('button', { name: /Use custom URL/ }).click();
    await main.getByLabel('Server URL').fill(workspaceOrigin());
    await main.getByRole('button', { name: 'Connect workspace' }).click();
  };
  await chooseServer();
  const form = main.getByTestId('workspace-connect-form');

  // The program started no browser, so the page opens the sign-in page in a tab of its own.
  const [tab] = await Promise.all([context.waitForEvent('page'), main.getByRole('button', { name: 'Continue with Lark' }).click()]);
  await expect(tab.getByRole('heading', { name: 'Sign in to the workspace' })).toBeVisible();
  expect(tab.url().startsWith(`${workspaceOrigin()}/auth/lark?callback_port=`)).toBe(true);
  await expect(form).toHaveAttribute('data-sign-in', 'waiting');
  await tab.close();
  await main.getByRole('button', { name: 'Cancel' }).click();

  // Where the browser blocks that tab too, the page says so instead of waiting, and shows the
  // address.
  await main.evaluate(() => {
    window.open = () => null;
  });
  await chooseServer();
  await main.getByRole('button', { name: 'Continue with Lark' }).click();
  await expect(form).toHaveAttribute('data-sign-in', 'error');
  await expect(form.getByRole('alert')).toHaveText('Couldn’t open your browser. Try again or paste the token manually.');
  await expect(form.getByLabel('Session token (fallback)')).toBeVisible();
  const address = await form.getByLabel('Address to open in your browser').inputValue();
  expect(address.startsWith(`${workspaceOrigin()}/auth/lark?callback_port=`)).toBe(true);
  expect(new URL(address).searchParams.get('state')).toMatch(/.+/);

  // The user opens it in a browser and signs in on the server's page, which sends the browser
  // back to the program.
  const signIn = await context.newPage();
  await signIn.goto(address);
  await signIn.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
  await signIn.getByLabel('Password').fill('not the password');
  await signIn.getByRole('button', { name: 'Sign in' }).click();
  await expect(signIn.getByRole('alert')).toHaveText('Wrong email or password');
  await signIn.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
  await signIn.getByLabel('Password').fill(WORKSPACE_ACCOUNT.password);
  await signIn.getByRole('button', { name: 'Sign in' }).click();
  await expect(signIn.getByRole('heading', { name: 'Connected to Tolvane' })).toBeVisible();
  await signIn.close();

  const connected = main.getByTestId('workspace-connected');
  await expect(connected).toContainText(WORKSPACE_ACCOUNT.email);
  await expect(connected).toContainText(workspaceOrigin());
  await main.getByRole('button', { name: 'Continue setup' }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', /^(permissions|keys)$/);
  // The page handed the sign-in to the backend service, which keeps it.
  expect(await command('get_enterprise_status')).toMatchObject({ token: WORKSPACE_TOKEN, server_url: workspaceOrigin() });
});

test('the sign-in outlives a restart of the program: the backend service keeps it', async () => {
  // The rest of set-up needs a microphone; a signed-in user comes back to the main window.
  await main.evaluate(() => localStorage.setItem('hesk:onboarding-complete', 'true'));
  await main.close();
  expect(await program!.stop()).toBe(0);
  program = undefined;

  program = await startProgram();
  await openMain();
  // The workspace check ends with the user still signed in: the main window stays, instead of
  // the set-up flow asking for a sign-in again.
  const layout = main.locator('[data-screen="main-layout"]');
  await expect(layout).toHaveAttribute('data-workspace-check', 'done', { timeout: 30_000 });
  await expect(main.locator('[data-screen="onboarding"]')).toHaveCount(0);
  expect(await command('get_enterprise_status')).toMatchObject({ token: WORKSPACE_TOKEN, email: WORKSPACE_ACCOUNT.email });
  // The service keeps it in a file of its private folder, the user's alone.
  const kept = statSync(join(home, '.local/share/tolvane-backend/sign-in.json'));
  expect(kept.mode & 0o777).toBe(0o600);
});
