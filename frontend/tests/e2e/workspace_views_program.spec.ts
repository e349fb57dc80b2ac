// The real desktop program with the fake backend service, signed in to the fake workspace server:
// the Learnings and Buckets pages and the workspace chooser show the workspace's own answers, and
// the page's calls to the backend find every route they ask for (no 404, no CORS refusal).
import type { BrowserContext, ConsoleMessage, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';
import { PulseServer, pulseUnavailableReason } from './harness/pulseServer';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, storeConnection, workspace, workspaceOrigin } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

let program: DesktopProgram;
let pulse: PulseServer;
let context: BrowserContext;
let main: Page;
const consoleErrors: string[] = [];
// Requests the page made to the backend service that it does not serve.
const missingRoutes: string[] = [];

async function command(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return main.evaluate(
    async ({ name, args }) => {
      const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } }).__TOLVANE_BRIDGE__;
      return bridge.invoke(name, args);
    },
    { name, args },
  );
}

const openView = (name: string) => main.locator('.sb-root').getByRole('button', { name, exact: true }).click();

test.beforeAll(async ({ browser }) => {
  const unavailable = pulseUnavailableReason();
  test.skip(unavailable !== null, unavailable ?? '');
  await workspace.reset();
  // The main window is reached once a microphone is found.
  pulse = await PulseServer.start();
  program = await DesktopProgram.start({ backend: true, env: { PULSE_SERVER: pulse.address } });
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  main = await context.newPage();
  main.on('console', (message: ConsoleMessage) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  main.on('response', (response) => {
    const url = new URL(response.url());
    if (url.hostname === '127.0.0.1' && url.origin !== workspaceOrigin() && response.status() === 404) missingRoutes.push(url.pathname);
  });
  await storeConnection(main);
  await main.addInitScript(() => localStorage.setItem('hesk:onboarding-complete', 'true'));
  await main.goto(program.addresses.main);
  // The program keeps the workspace sign-in in its backend, which its workspace commands read.
  await expect.poll(async () => (await command('get_backend_endpoint').catch(() => null)) !== null, { timeout: 20_000 }).toBe(true);
  await command('store_enterprise_auth', { token: WORKSPACE_TOKEN, email: WORKSPACE_ACCOUNT.email, serverUrl: workspaceOrigin(), orgName: 'Glossmere Labs' });
  await main.reload();
  await expect(main.locator('[data-screen="main-layout"]')).toBeVisible({ timeout: 30_000 });
  // A new install is told once which speech route the policy chose, and that it has no key here.
  const notice = main.getByRole('dialog', { name: 'Cloud Whisper is enabled.' });
  await expect(notice.getByTestId('cloud-readiness')).toContainText('No DeepInfra key is set');
  await notice.getByRole('button', { name: 'Continue' }).click();
  await expect(notice).toHaveCount(0);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
  await pulse?.stop();
});

test('Learnings shows what the workspace learned', async () => {
  await openView('Learnings New');
  const panel = main.locator('[data-panel="knowledge"]');
  await expect(panel.locator('.lx-label')).toHaveText('3 runs');
  await expect(panel.locator('.lx-chip')).toHaveText(['Speech recognition', 'Desktop software', 'Release notes', 'Code review']);
  const boxes = main.locator('.lx-style-box');
  await expect(boxes.locator('h3')).toHaveText(['Coding', 'Messaging']);
  await expect(boxes.first().locator('li')).toHaveText(['Short imperative commit lines', 'Says “PR” for pull request']);
  const asked = (await workspace.requests()).filter((r) => r.path === '/v1/runtime/profile/insights');
  expect(asked.length).toBeGreaterThan(0);
  expect(asked[0].authorization).toBe(`Bearer ${WORKSPACE_TOKEN}`);
});

test('Buckets lists the workspace’s buckets and files an app through the program', async () => {
  await openView('Buckets');
  const board = main.getByTestId('buckets');
  const column = (label: string) => board.getByRole('region', { name: label, exact: true });
  await expect(column('Coding').locator('.bk-card')).toHaveCount(2);
  await expect(column('Messaging').locator('.bk-card')).toHaveCount(1);
  await expect(column('Formal Writing').locator('.bk-card')).toHaveCount(1);
  await expect(column('Work & Tasks')).toContainText('Drop apps here');
  const slack = board.locator('.bk-card[data-app="slack"]');
  await expect(slack).toContainText('18 dictations');
  await slack.getByRole('button', { name: /^Move .* to another bucket$/ }).click();
  await main.getByRole('menuitem', { name: 'Move to Work & Tasks' }).click();
  await expect(column('Work & Tasks').locator('.bk-card[data-app="slack"]')).toBeVisible();
  const filed = (await workspace.requests()).filter((r) => r.path === '/v1/runtime/profile/buckets/override');
  expect(filed.map((r) => JSON.parse(r.body))).toEqual([{ app_key: 'slack', bucket_key: 'work_tracker' }]);
});

test('the workspace chooser lists the organisations and switches between them', async () => {
  await main.locator('.sb-root').getByRole('button', { name: 'Settings' }).click();
  const dialog = main.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('navigation').getByRole('button', { name: 'Enterprise', exact: true }).click();
  const chips = dialog.getByRole('group', { name: 'Active workspace' });
  await expect(chips.getByRole('button')).toHaveText(['Personal', 'Glossmere Labs', 'Harbour Studio']);
  await expect(chips.getByRole('button', { name: 'Personal' })).toHaveAttribute('aria-pressed', 'true');
  await chips.getByRole('button', { name: 'Harbour Studio' }).click();
  await expect(chips.getByRole('button', { name: 'Harbour Studio' })).toHaveAttribute('aria-pressed', 'true');
  await expect(chips.getByRole('button', { name: 'Personal' })).toHaveAttribute('aria-pressed', 'false');
  expect((await workspace.requests()).some((r) => r.method === 'POST' && r.path === '/v1/orgs/org-harbour/activate')).toBe(true);
  // The choice is kept by the backend, and the next list is asked for under it.
  expect(await command('get_enterprise_status')).toMatchObject({ active_org_id: 'org-harbour' });
  await chips.getByRole('button', { name: 'Personal' }).click();
  await expect(chips.getByRole('button', { name: 'Personal' })).toHaveAttribute('aria-pressed', 'true');
  await main.keyboard.press('Escape');
});

test('the page found every backend route it asked for', async () => {
  expect(missingRoutes).toEqual([]);
  expect(consoleErrors.filter((text) => /CORS|Failed to load resource|net::ERR/.test(text))).toEqual([]);
});
