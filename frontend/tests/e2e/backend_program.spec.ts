// The real desktop program with the fake backend service as its backend, as a new user meets it:
// the set-up flow past the speech model step, the Vocabulary page, the speech settings, the
// correction queues and the local preferences file. Every command these screens call must be
// answered by its body, never by the "not available" refusal.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DesktopProgram } from './harness/desktopProgram';
import { routeCloudServer } from './harness/onboardingCore';
import { PulseServer, pulseUnavailableReason } from './harness/pulseServer';
import { workspace } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

const NOT_AVAILABLE = 'This command is not available in this version yet.';
const CLOUD_ROUTE = 'cloud-deepinfra-whisper-v3-turbo';

let program: DesktopProgram;
// A private sound server, so the program finds a microphone; none where pulseaudio is missing.
let pulse: PulseServer | null = null;
let context: BrowserContext;
let main: Page;
// Every command the pages sent that was refused as not available.
const refusedAsMissing: string[] = [];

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

function watchRefusals(page: Page): void {
  page.on('response', async (response) => {
    if (!response.url().includes('/__bridge/invoke')) return;
    const body = await response.text().catch(() => '');
    if (!body.includes(NOT_AVAILABLE)) return;
    const sent = response.request().postData() ?? '';
    refusedAsMissing.push((JSON.parse(sent) as { command?: string }).command ?? sent);
  });
}

const prefsFile = () => join(program.home, '.local/share/Glossmere/desktop_prefs.json');
const readPrefsFile = () => (existsSync(prefsFile()) ? readFileSync(prefsFile(), 'utf8') : '');
const card = (term: string) => main.locator(`.vx-card[data-term="${term}"]`);
const openView = (name: string) => main.locator('.sb-root').getByRole('button', { name, exact: true }).click();

test.beforeAll(async ({ browser }) => {
  await workspace.reset();
  if (pulseUnavailableReason() === null) pulse = await PulseServer.start();
  program = await DesktopProgram.start({ backend: true, env: pulse ? { PULSE_SERVER: pulse.address } : {} });
  context = await browser.newContext();
  main = await context.newPage();
  watchRefusals(main);
  await routeCloudServer(main);
  await main.goto(program.addresses.main);
  // The program starts its backend on its own; the pages wait for it as a user would.
  await expect.poll(async () => (await command('get_backend_endpoint')).ok ?? null, { timeout: 20_000 }).not.toBeNull();
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
  await pulse?.stop();
});

test('the set-up flow checks this PC and goes on past the speech model step', async () => {
  test.skip(pulse === null, pulseUnavailableReason() ?? '');
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  await main.getByLabel('Email').fill('first.run@example.test');
  await main.getByLabel('Password').fill('a long password');
  await main.getByRole('button', { name: 'Create account' }).click();

  // The sound server has a microphone, so the permission step is already done.
  const snapshot = (await command('get_snapshot')).ok as Record<string, unknown>;
  expect(snapshot.microphone_granted).toBe(true);
  await expect(flow).toHaveAttribute('data-onboarding-step', 'keys');
  const policy = (await command('get_stt_setup_policy')).ok as Record<string, unknown>;
  expect(policy).toMatchObject({ platform: 'linux', setup_kind: 'cloud_locked', local_model: null });
  await expect(main.locator('[data-model-state]')).toHaveAttribute('data-model-state', 'cloud');
  // This program has no DeepInfra key, and the step says so instead of "ready".
  await expect(main.locator('[data-model-state]')).toHaveAttribute('data-cloud-readiness', 'no-key');
  await expect(main.getByRole('alert')).toContainText('No DeepInfra key is set');
  await main.getByRole('button', { name: 'Continue', exact: true }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'hotkey');
});

test('the Vocabulary page lists the backend’s words and fixes, and adding, pinning and deleting reach it', async () => {
  // The rest of the set-up flow is the practice dictation, which needs a microphone.
  await main.evaluate(() => localStorage.setItem('hesk:onboarding-complete', 'true'));
  await main.reload();
  // The layout waits for the real program's first snapshot, which a loaded machine can hold up
  // well past the usual guard.
  await expect(main.locator('[data-screen="main-layout"]')).toBeVisible({ timeout: 30_000 });
  // A new install is told once which speech route the policy chose.
  const notice = main.getByRole('dialog', { name: 'Cloud Whisper is enabled.' });
  await notice.getByRole('button', { name: 'Continue' }).click();
  await expect(notice).toHaveCount(0);
  await expect(main.getByRole('alertdialog', { name: 'Backend unavailable' })).toHaveCount(0);
  await openView('Vocabulary');
  await expect(card('Tolvane')).toBeVisible();
  await expect(main.getByTestId('vocabulary-summary')).toHaveText('1 of 1 actively correcting · 1 learned fix');

  await main.getByLabel('Add a word').fill('Glossmere');
  await main.getByLabel('Add a word').press('Enter');
  await expect(card('Glossmere')).toBeVisible();
  await card('Glossmere').getByRole('button', { name: 'Pin', exact: true }).click();
  await expect(card('Glossmere')).toHaveAttribute('data-status', 'starred');

  // What the page shows after a reload is what the backend keeps.
  await main.reload();
  await expect(main.locator('[data-screen="main-layout"]')).toBeVisible({ timeout: 30_000 });
  await openView('Vocabulary');
  await expect(card('Glossmere')).toHaveAttribute('data-status', 'starred');
  await expect(card('Tolvane')).toBeVisible();

  await card('Glossmere').getByRole('button', { name: 'Delete term' }).click();
  await expect(card('Glossmere')).toHaveCount(0);
  // Leaving the page commits a deletion still waiting for its undo.
  await openView('History');
  await expect
    .poll(async () => ((await command('list_vocabulary')).ok as { terms: { term: string }[] }).terms.map((t) => t.term))
    .toEqual(['Tolvane']);
  await openView('Vocabulary');
  await expect(card('Tolvane')).toBeVisible();
  await expect(card('Glossmere')).toHaveCount(0);
});

test('the speech settings show the fixed cloud route, and that it has no key here', async () => {
  await main.locator('.sb-root').getByRole('button', { name: 'Settings' }).click();
  const dialog = main.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('navigation').getByRole('button', { name: 'Models', exact: true }).click();
  await expect(dialog.getByTestId('speech-panel')).toHaveAttribute('data-loaded', 'true');
  const fixed = dialog.getByTestId('cloud-locked');
  await expect(fixed).toContainText('Cloud Whisper');
  // The program starts without a DeepInfra key, and its speech runtime says so.
  const runtime = (await command('get_stt_runtime')).ok as Record<string, unknown>;
  expect(runtime).toMatchObject({ dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: false });
  await expect(fixed).toHaveAttribute('data-cloud-readiness', 'no-key');
  await expect(fixed).toContainText('No DeepInfra key is set: add DEEPINFRA_API_KEY');
  await expect(fixed).toContainText('Key missing');
  await main.keyboard.press('Escape');
});

test('the status bar fetches the waiting edit review and Skip sends it back', async () => {
  const session = (await command('get_next_edit_review_session')).ok as Record<string, unknown>;
  expect(session).toMatchObject({ id: 'rev-1', review_candidates: [{ original: 'Jon', corrected: 'John' }] });
  const bar = await context.newPage();
  watchRefusals(bar);
  await bar.goto(program.addresses['status-bar']);
  // The pill looks for a waiting review shortly after it starts, then opens its card.
  const card = bar.getByRole('group', { name: 'Tolvane review' });
  await expect(card).toContainText('1 detected · 1 learnable');
  await expect(card).toContainText('John');
  await card.getByRole('button', { name: 'Skip' }).click();
  await expect(card).toHaveCount(0);
  expect(await command('get_next_edit_review_session')).toEqual({ ok: null });
  await bar.close();
});

test('a pending edit is resolved and dismissed', async () => {

  const pending = (await command('get_pending_edits')).ok as { edits: { id: string }[]; total: number };
  expect(pending.edits.map((e) => e.id)).toEqual(['pe-1']);
  expect(await command('resolve_pending_edit', { id: 'pe-1', action: 'approve' })).toEqual({ ok: null });
  expect(await command('dismiss_pending_edit', { id: 'pe-1' })).toEqual({ ok: null });
  expect(await command('get_pending_edits')).toEqual({ ok: { edits: [], total: 0 } });
  expect((await command('resolve_pending_edit', { id: 'pe-1' })).rejected).toMatch(/^invalid args `action` for command `resolve_pending_edit`: /);
});

test('the preferences file holds the normalised record and refuses a malformed one', async () => {
  expect(await command('set_desktop_prefs', { prefs: {} })).toEqual({ ok: null });
  const defaults = {
    sentry_disabled: false,
    update_channel: 'stable',
    message_polish_mode: false,
    launch_at_login: false,
    beta_mode: false,
    browser_context_enabled: false,
    dictation_stt: CLOUD_ROUTE,
    local_stt_model: 'oriserve',
    local_stt_compat_override: null,
  };
  expect(JSON.parse(readPrefsFile())).toEqual(defaults);
  expect(await command('get_desktop_prefs')).toEqual({ ok: defaults });

  const before = readPrefsFile();
  const ten = [false, 'stable', false, false, true, false, 'local', 'oriserve', null, 'extra'];
  expect((await command('set_desktop_prefs', { prefs: ten })).rejected).toMatch(/^invalid args `prefs` for command `set_desktop_prefs`: /);
  expect(readPrefsFile()).toBe(before);

  // Without a display the program keeps start at login itself, so only the saved record shows it.
  expect(await command('set_desktop_prefs', { prefs: { ...defaults, launch_at_login: true, beta_mode: true } })).toEqual({ ok: null });
  expect(JSON.parse(readPrefsFile())).toMatchObject({ launch_at_login: true, beta_mode: true });
  expect(((await command('get_desktop_prefs')).ok as Record<string, unknown>).launch_at_login).toBe(true);
});

test('no command these screens called was refused as not available', async () => {
  expect(refusedAsMissing).toEqual([]);
});
