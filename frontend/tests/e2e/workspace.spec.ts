import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, origin } from './harness/fakeBridge';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';
import { CLOUD_SERVER, routeCloudServer } from './harness/onboardingCore';

const snapshot = idleSnapshot();

const mainLayout = (page: Page) => page.locator('[data-screen="main-layout"]');
const signIn = (page: Page) => page.locator('[data-screen="onboarding"][data-onboarding-step="account"]');

test.beforeEach(async () => {
  await workspace.reset();
});

test('an e-mail sign-in against the workspace server reaches the main layout', async ({ page }) => {
  const stored: unknown[] = [];
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: snapshot },
      get_enterprise_status: { reply: { connected: false } },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      kelo_set_credentials: { reply: null },
      store_enterprise_auth: (args) => {
        stored.push(args);
        return null;
      },
    },
  });
  await routeCloudServer(page);
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(signIn(page)).toBeVisible();

  await page.getByRole('button', { name: 'Already have an account? Log in' }).click();
  await page.getByLabel('Email').fill(WORKSPACE_ACCOUNT.email);
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(signIn(page).getByRole('alert')).toHaveText('Wrong email or password');

  await page.getByLabel('Password').fill(WORKSPACE_ACCOUNT.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(mainLayout(page)).toBeVisible();
  await expect(page.getByTestId('dictation-state')).toHaveText('idle');

  expect(stored).toEqual([{ token: WORKSPACE_TOKEN, email: WORKSPACE_ACCOUNT.email, serverUrl: CLOUD_SERVER, orgName: 'Glossmere Labs' }]);
  const record = await page.evaluate(() => localStorage.getItem('hesk:enterprise'));
  expect(JSON.parse(record!)).toMatchObject({ serverUrl: CLOUD_SERVER, accountId: WORKSPACE_ACCOUNT.id, authSource: 'email' });
  expect(record).not.toContain(WORKSPACE_TOKEN);

  await expect
    .poll(async () => (await workspace.requests()).filter((r) => r.path === '/v1/clients/register').length)
    .toBeGreaterThan(0);
  const register = (await workspace.requests()).find((r) => r.path === '/v1/clients/register')!;
  expect(register.authorization).toBe(`Bearer ${WORKSPACE_TOKEN}`);
  expect(JSON.parse(register.body)).toMatchObject({ device_id: 'device-e2e', hostname: 'desk-e2e', app_version: '2.4.4' });
  await expect
    .poll(async () => (await bridge.invoked()).filter((c) => c.name === 'kelo_set_credentials').at(-1)?.args)
    .toEqual({ serverUrl: CLOUD_SERVER, token: WORKSPACE_TOKEN });
});

for (const c of [
  { status: 401, screen: 'sign-in', kept: false },
  { status: 500, screen: 'main layout', kept: true },
]) {
  test(`a stored session whose account check answers ${c.status} shows the ${c.screen}`, async ({ page }) => {
    await workspace.script('GET', '/v1/auth/me', c.status, { error: 'scripted' });
    await storeConnection(page);
    await FakeBridge.install(page, {
      commands: {
        bootstrap: { reply: snapshot },
        get_enterprise_status: { reply: enterpriseStatus() },
        kelo_set_credentials: { reply: null },
      },
    });
    await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
    await expect.poll(async () => (await workspace.requests()).filter((r) => r.path === '/v1/auth/me').length).toBe(1);
    const me = (await workspace.requests()).find((r) => r.path === '/v1/auth/me')!;
    expect(me.authorization).toBe(`Bearer ${WORKSPACE_TOKEN}`);
    if (c.kept) {
      await expect(mainLayout(page)).toHaveAttribute('data-workspace-check', 'done');
      await expect(page.getByTestId('dictation-state')).toHaveText('idle');
      expect(await page.evaluate(() => localStorage.getItem('hesk:enterprise'))).not.toBeNull();
    } else {
      await expect(signIn(page)).toBeVisible();
      expect(await page.evaluate(() => localStorage.getItem('hesk:enterprise'))).toBeNull();
    }
  });
}
