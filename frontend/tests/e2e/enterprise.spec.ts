// The settings window's Enterprise section: the sign-in form against the fake workspace server,
// the browser sign-in through the loopback callback, the connected panel and the server chooser.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { WORKSPACE_TOKEN, enterpriseStatus, storeConnection, workspace, workspaceOrigin } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';

const snapshot: Json = idleSnapshot();

const INSECURE = 'This workspace server address uses plain http, so your sign-in would travel unencrypted. Use its https address instead.';

interface Options {
  // Signed in on the panel (true), or the record dropped before the section opens.
  connected?: boolean;
  theme?: 'dark' | 'light';
  commands?: Record<string, Answer>;
  clock?: boolean;
  record?: Record<string, string>;
  recent?: string[];
}

interface Opened {
  bridge: FakeBridge;
  clock: Page['clock'] | null;
  opened: string[];
}

async function openEnterprise(page: Page, options: Options = {}): Promise<Opened> {
  await page.setViewportSize({ width: 1100, height: 760 });
  const clock = options.clock ? await controlClock(page) : null;
  await storeConnection(page, options.record);
  await page.addInitScript(
    ({ recent, theme }) => {
      if (sessionStorage.getItem('test:seeded')) return;
      sessionStorage.setItem('test:seeded', '1');
      localStorage.setItem('zq-theme', theme);
      localStorage.setItem('hesk:enterprise-recent-urls', JSON.stringify(recent));
      localStorage.removeItem('hesk:enterprise-pending-url');
    },
    { recent: options.recent ?? [], theme: options.theme ?? 'dark' },
  );
  const opened: string[] = [];
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: snapshot },
      get_snapshot: { reply: snapshot },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_history: { reply: [] },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      store_enterprise_auth: { reply: null },
      clear_enterprise_auth: { reply: null },
      start_enterprise_oauth_listener: { reply: { port: 4100, state: 'e2e-state' } },
      stop_enterprise_oauth_listener: { reply: null },
      list_workspaces: { reply: { orgs: [], personal_mode: true } },
      open_external: (args) => {
        opened.push(String(args.url));
        return null;
      },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  const layout = page.locator('[data-screen="main-layout"]');
  await expect(layout).toHaveAttribute('data-workspace-check', 'done');
  // The connection went away while the window stayed open: the section offers the form.
  if (options.connected === false) await page.evaluate(() => localStorage.removeItem('hesk:enterprise'));
  await expect.poll(() => bridge.fire('nav-settings', { section: 'enterprise' })).toBeGreaterThan(0);
  await expect(panel(page)).toBeVisible();
  return { bridge, clock, opened };
}

const settings = (page: Page) => page.getByRole('dialog', { name: 'Settings' });
const panel = (page: Page) => settings(page).getByTestId('enterprise-panel');
const form = (page: Page) => panel(page).getByTestId('workspace-connect-form');
const address = (page: Page) => form(page).getByLabel('Server URL');
const calls = async (bridge: FakeBridge, name: string) => (await bridge.invoked()).filter((c) => c.name === name);
const requests = async (path: string) => (await workspace.requests()).filter((r) => r.path === path);

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('the sign-in form', () => {
  test('checks a server: good, bad, unreachable, plain http; Enter submits the field it is in', async ({ page }) => {
    await openEnterprise(page, { connected: false });
    await expect(form(page)).toHaveAttribute('data-verified', 'false');
    await expect(panel(page)).toHaveScreenshot('enterprise-form-address-dark.png');

    await workspace.script('GET', '/v1/health', 500, { ok: false }, 1);
    await address(page).fill(`${workspaceOrigin()}/`);
    await form(page).getByRole('button', { name: 'Connect', exact: true }).click();
    await expect(form(page).getByRole('alert')).toHaveText('Server did not respond with a valid health check.');
    await expect(form(page).getByTestId('lark-card')).toHaveCount(0);

    // Nothing listens on port 1 of this machine.
    await address(page).fill('http://127.0.0.1:1');
    await address(page).press('Enter');
    await expect(form(page).getByRole('alert')).toHaveText('Server did not respond with a valid health check.');

    await address(page).fill('http://workspace.example.test');
    await address(page).press('Enter');
    await expect(form(page).getByRole('alert')).toHaveText(INSECURE);
    expect((await requests('/v1/health')).length).toBe(1);

    await address(page).fill(`${workspaceOrigin()}//`);
    await address(page).press('Enter');
    await expect(form(page).getByTestId('lark-card')).toBeVisible();
    await expect(form(page).getByRole('alert')).toHaveCount(0);
    expect((await requests('/v1/health')).length).toBe(2);
  });

  test('a silent server fails its check after the time-out', async ({ page }) => {
    const { clock } = await openEnterprise(page, { connected: false, clock: true });
    let held = 0;
    await page.route(`${workspaceOrigin()}/v1/health`, () => {
      held += 1;
    });
    await address(page).fill(workspaceOrigin());
    await form(page).getByRole('button', { name: 'Connect', exact: true }).click();
    await expect(form(page).getByRole('button', { name: 'Verifying…' })).toBeDisabled();
    await expect.poll(() => held).toBe(1);
    await expect(panel(page)).toHaveScreenshot('enterprise-form-verifying-dark.png', { mask: [address(page)], maskColor: '#2a2a31' });
    await clock!.runFor(8_000);
    await expect(form(page).getByRole('alert')).toHaveText('Server did not respond with a valid health check.');
  });

  test('recent servers are picked and removed', async ({ page }) => {
    const other = 'https://other.example.test';
    await openEnterprise(page, { connected: false, recent: [workspaceOrigin(), other] });
    const recent = form(page).locator('.ws-recent');
    await expect(recent.getByText('Recent workspaces')).toBeVisible();
    // With no pending address, the form starts from the newest server.
    await expect(address(page)).toHaveValue(workspaceOrigin());
    await recent.getByRole('button', { name: other, exact: true }).click();
    await expect(address(page)).toHaveValue(other);
    await expect(recent.getByRole('button', { name: other, exact: true })).toHaveAttribute('aria-current', 'true');
    await expect(recent.getByRole('button', { name: workspaceOrigin(), exact: true })).not.toHaveAttribute('aria-current', 'true');
    await recent.getByRole('button', { name: other, exact: true }).hover();
    await recent.getByRole('button', { name: `Remove ${other}` }).click();
    await expect(recent.getByRole('button', { name: other, exact: true })).toHaveCount(0);
    expect(await page.evaluate(() => localStorage.getItem('hesk:enterprise-recent-urls'))).toBe(JSON.stringify([workspaceOrigin()]));
  });

  test('the form is reached from the keyboard in visual order', async ({ page }) => {
    const other = 'https://other.example.test';
    await openEnterprise(page, { connected: false, recent: [workspaceOrigin(), other] });
    const recent = form(page).locator('.ws-recent');
    await address(page).focus();
    const order = [
      form(page).getByRole('button', { name: 'Connect', exact: true }),
      recent.getByRole('button', { name: workspaceOrigin(), exact: true }),
      recent.getByRole('button', { name: `Remove ${workspaceOrigin()}` }),
      recent.getByRole('button', { name: other, exact: true }),
      recent.getByRole('button', { name: `Remove ${other}` }),
    ];
    for (const next of order) {
      await page.keyboard.press('Tab');
      await expect(next).toBeFocused();
    }
    await address(page).focus();
    await page.keyboard.press('Enter');
    const lark = form(page).getByRole('button', { name: 'Continue with Lark' });
    await expect(lark).toBeVisible();
    await address(page).focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await expect(lark).toBeFocused();
  });

  test('the browser sign-in: a token event while idle is ignored, one while waiting signs in', async ({ page }) => {
    const { bridge, opened } = await openEnterprise(page, { connected: false });
    await address(page).fill(`${workspaceOrigin()}///`);
    await address(page).press('Enter');
    await expect(form(page).getByTestId('lark-card')).toBeVisible();
    await expect(panel(page)).toHaveScreenshot('enterprise-form-lark-card-dark.png', { mask: [address(page)], maskColor: '#2a2a31' });

    // Another page firing the callback before any sign-in started signs nobody in.
    expect(await bridge.fire('enterprise-oauth-token', { token: WORKSPACE_TOKEN })).toBeGreaterThan(0);
    await expect(form(page)).toHaveAttribute('data-sign-in', 'idle');
    await expect(panel(page)).toHaveAttribute('data-connected', 'false');

    await form(page).getByRole('button', { name: 'Continue with Lark' }).click();
    await expect(form(page)).toHaveAttribute('data-sign-in', 'waiting');
    expect(opened).toEqual([`${workspaceOrigin()}/auth/lark?callback_port=4100&state=e2e-state`]);
    await expect(form(page).getByText('Waiting for browser sign-in…')).toBeVisible();
    await expect(form(page).getByRole('button', { name: 'Reopen' })).toHaveAttribute('title', opened[0]);
    await expect(panel(page)).toHaveScreenshot('enterprise-form-waiting-dark.png', { mask: [address(page)], maskColor: '#2a2a31' });
    await form(page).getByRole('button', { name: 'Reopen' }).click();
    expect(opened).toEqual([opened[0], opened[0]]);

    await bridge.fire('enterprise-oauth-token', { token: WORKSPACE_TOKEN });
    await expect(panel(page)).toHaveAttribute('data-connected', 'true');
    await expect(panel(page).getByText('Glossmere Labs')).toBeVisible();
    expect((await calls(bridge, 'store_enterprise_auth')).map((c) => c.args)).toEqual([
      { token: WORKSPACE_TOKEN, email: 'ada@example.test', serverUrl: workspaceOrigin(), orgName: 'Glossmere Labs' },
    ]);
    await expect.poll(async () => (await calls(bridge, 'stop_enterprise_oauth_listener')).length).toBeGreaterThan(0);
  });

  test('without a listener the address has no query; a browser that does not open asks for the token', async ({ page }) => {
    let browserFails = false;
    const opened: string[] = [];
    await openEnterprise(page, {
      connected: false,
      commands: {
        start_enterprise_oauth_listener: { reject: 'address in use' },
        open_external: (args) => {
          if (browserFails) throw new Error('no browser');
          opened.push(String(args.url));
          return null;
        },
      },
    });
    await address(page).fill(workspaceOrigin());
    await address(page).press('Enter');
    await form(page).getByRole('button', { name: 'Continue with Lark' }).click();
    expect(opened).toEqual([`${workspaceOrigin()}/auth/lark`]);
    await expect(form(page)).toHaveAttribute('data-sign-in', 'waiting');
    await form(page).getByRole('button', { name: 'Start over' }).click();
    await expect(form(page)).toHaveAttribute('data-sign-in', 'idle');

    // The core refuses to open the browser and no tab can be opened either.
    browserFails = true;
    await page.evaluate(() => {
      window.open = () => null;
    });
    await form(page).getByRole('button', { name: 'Continue with Lark' }).click();
    await expect(form(page)).toHaveAttribute('data-sign-in', 'error');
    await expect(form(page).getByRole('alert')).toHaveText('Couldn’t open your browser. Try again or paste the token manually.');
    const token = form(page).getByLabel('Session token (fallback)');
    await expect(token).toBeVisible();

    const checksBefore = (await requests('/v1/auth/me')).length;
    await token.press('Enter');
    await expect(form(page).getByRole('alert').first()).toHaveText('Paste the token from the browser or click Open Tolvane.');
    expect((await requests('/v1/auth/me')).length).toBe(checksBefore);

    await token.fill('not-a-token');
    await token.press('Enter');
    await expect(form(page).getByRole('alert')).toHaveText('Invalid or expired token');
    await expect(panel(page)).toHaveScreenshot('enterprise-form-token-error-dark.png', { mask: [address(page)], maskColor: '#2a2a31' });

    await token.fill(`  ${WORKSPACE_TOKEN} `);
    await form(page).locator('.ws-token').getByRole('button', { name: 'Connect', exact: true }).click();
    await expect(panel(page)).toHaveAttribute('data-connected', 'true');
    expect((await requests('/v1/auth/me')).map((r) => r.authorization).slice(checksBefore)).toEqual(['Bearer not-a-token', `Bearer ${WORKSPACE_TOKEN}`]);
  });

  test('waiting ends after five minutes and closes the listener', async ({ page }) => {
    const { bridge, clock } = await openEnterprise(page, { connected: false, clock: true });
    await address(page).fill(workspaceOrigin());
    await address(page).press('Enter');
    await form(page).getByRole('button', { name: 'Continue with Lark' }).click();
    await expect(form(page)).toHaveAttribute('data-sign-in', 'waiting');
    const stopsBefore = (await calls(bridge, 'stop_enterprise_oauth_listener')).length;
    await clock!.runFor(299_000);
    await expect(form(page)).toHaveAttribute('data-sign-in', 'waiting');
    await clock!.runFor(1_000);
    await expect(form(page).getByRole('alert')).toHaveText('Sign-in timed out after 5 minutes. Try again.');
    await expect.poll(async () => (await calls(bridge, 'stop_enterprise_oauth_listener')).length).toBe(stopsBefore + 1);
    // A token that comes after the time-out is no longer awaited.
    await bridge.fire('enterprise-oauth-token', { token: WORKSPACE_TOKEN });
    await expect(form(page)).toHaveAttribute('data-sign-in', 'error');
    await expect(panel(page)).toHaveAttribute('data-connected', 'false');

    await form(page).getByRole('button', { name: 'Try again' }).click();
    await expect(form(page)).toHaveAttribute('data-sign-in', 'waiting');
  });
});

test.describe('the connected panel', () => {
  test('organisation chips, Personal and Disconnect', async ({ page }) => {
    let orgs = [
      { id: 'org-a', name: 'Glossmere Labs', is_active: true },
      { id: 'org-b', name: 'Harrow Works', is_active: false },
    ];
    let personal = false;
    let failNext = false;
    const { bridge } = await openEnterprise(page, {
      record: { larkName: 'Ada Quill', authSource: 'lark' },
      commands: {
        list_workspaces: () => ({ orgs, personal_mode: personal }),
        activate_workspace: (args) => {
          if (failNext) throw new Error('switch refused');
          orgs = orgs.map((o) => ({ ...o, is_active: o.id === args.orgId }));
          personal = false;
          return null;
        },
        deactivate_workspace: () => {
          orgs = orgs.map((o) => ({ ...o, is_active: false }));
          personal = true;
          return null;
        },
      },
    });
    const chips = panel(page).getByRole('group', { name: 'Active workspace' });
    const chip = (name: string) => chips.getByRole('button', { name, exact: true });
    await expect(chip('Glossmere Labs')).toHaveAttribute('aria-pressed', 'true');
    await expect(panel(page).getByText('Ada Quill · ada@example.test')).toBeVisible();
    await expect(panel(page).locator('.status-pill--ready')).toHaveText('Connected');
    await expect(panel(page)).toHaveScreenshot('enterprise-panel-orgs-dark.png', { mask: [panel(page).locator('.ws-server-url')], maskColor: '#2a2a31' });

    await chip('Harrow Works').click();
    await expect(chip('Harrow Works')).toHaveAttribute('aria-pressed', 'true');
    await expect(chip('Glossmere Labs')).toHaveAttribute('aria-pressed', 'false');
    expect((await calls(bridge, 'activate_workspace')).map((c) => c.args)).toEqual([{ orgId: 'org-b' }]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('hesk:enterprise')))!)).toMatchObject({ activeOrgId: 'org-b', orgName: 'Harrow Works' });

    failNext = true;
    await chip('Glossmere Labs').click();
    await expect.poll(async () => (await calls(bridge, 'activate_workspace')).length).toBe(2);
    await expect(chip('Glossmere Labs')).toBeEnabled();
    await expect(chip('Harrow Works')).toHaveAttribute('aria-pressed', 'true');
    await expect(chip('Glossmere Labs')).toHaveAttribute('aria-pressed', 'false');

    await chip('Personal').click();
    await expect(chip('Personal')).toHaveAttribute('aria-pressed', 'true');
    await expect(chip('Harrow Works')).toHaveAttribute('aria-pressed', 'false');

    await panel(page).getByRole('button', { name: 'Disconnect', exact: true }).click();
    // Asked first: nothing is signed out until the question is answered.
    const question = panel(page).getByRole('alertdialog', { name: 'Disconnect this workspace?' });
    await expect(question).toBeVisible();
    expect((await calls(bridge, 'clear_enterprise_auth')).length).toBe(0);
    await question.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await expect(page.locator('[data-screen="onboarding"]')).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('hesk:enterprise'))).toBeNull();
    expect((await calls(bridge, 'clear_enterprise_auth')).length).toBe(1);
  });

  test('an e-mail sign-in shows the "Email only" pill and no chips without organisations', async ({ page }) => {
    await openEnterprise(page, { theme: 'light' });
    await expect(panel(page).locator('.status-pill.chip-blue')).toHaveText('Email only');
    await expect(panel(page).getByRole('group', { name: 'Active workspace' })).toHaveCount(0);
    await expect(panel(page).locator('.ws-server-url')).toHaveText(workspaceOrigin());
    await expect(panel(page)).toHaveScreenshot('enterprise-panel-email-light.png', { mask: [panel(page).locator('.ws-server-url')], maskColor: '#d8d2c8' });
  });
});

test.describe('the server chooser', () => {
  test('Default while default does not reload; Custom then Done reloads on the new server', async ({ page }) => {
    await openEnterprise(page);
    const chooser = panel(page).getByTestId('workspace-server-chooser');
    await page.evaluate(() => {
      (window as unknown as { __sameDocument: boolean }).__sameDocument = true;
    });
    await expect(chooser.getByText('Active: https://workspace.tolvane.app · workspace.tolvane.app')).toBeVisible();
    await chooser.getByRole('button', { name: 'Default (prod Tolvane)' }).click();
    await expect(chooser.getByRole('button', { name: 'Default (prod Tolvane)' })).toHaveAttribute('aria-pressed', 'true');
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);

    await chooser.getByRole('button', { name: 'Custom' }).click();
    const field = chooser.getByLabel('Custom server address');
    await expect(chooser.getByRole('button', { name: 'Done' })).toBeDisabled();
    await field.fill('http://workspace.example.test');
    await field.press('Enter');
    await expect(chooser.getByRole('alert')).toHaveText(INSECURE);
    await field.fill('https://staging.example.test/');
    await expect(chooser).toHaveScreenshot('enterprise-chooser-custom-dark.png');

    await chooser.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBeUndefined();
    expect(await page.evaluate(() => [localStorage.getItem('hesk:server-url-mode'), localStorage.getItem('hesk:server-url-override')])).toEqual([
      'custom',
      'https://staging.example.test',
    ]);
  });
});
