import type { Page, Route } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';

// The backend's address is answered by the core; every request to it is answered here, so the
// browser never reaches it.
const BACKEND = 'http://127.0.0.1:9';

const idle = idleSnapshot();

interface OpenOptions {
  commands?: Record<string, Answer>;
  operations?: Record<string, { reply: Json }>;
  migration?: (Json | 'down')[];
  theme?: 'dark' | 'light';
}

// A signed-in main window on a paused clock; the backend answers the migration status from
// `migration` in turn (the last answer repeats) and a green ping.
async function openMain(page: Page, options: OpenOptions = {}) {
  await page.setViewportSize({ width: 940, height: 680 });
  const clock = await controlClock(page);
  await workspace.reset();
  await storeConnection(page);
  await page.addInitScript((theme) => localStorage.setItem('zq-theme', theme), options.theme ?? 'dark');
  const opened: string[] = [];
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: idle },
      get_snapshot: { reply: idle },
      get_backend_endpoint: { reply: { url: BACKEND, secret: 'backend-secret' } },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      open_external: (args) => {
        opened.push(String(args.url));
        return null;
      },
      ...(options.commands ?? {}),
    },
    operations: options.operations,
  });
  const migration = [...(options.migration ?? [{ status: 'completed', signed_in: true }])];
  const backend: { method: string; path: string }[] = [];
  await page.route(`${BACKEND}/**`, async (route: Route) => {
    const url = new URL(route.request().url());
    backend.push({ method: route.request().method(), path: url.pathname });
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' };
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const json = (body: Json) => route.fulfill({ status: 200, contentType: 'application/json', headers: cors, body: JSON.stringify(body) });
    if (url.pathname === '/v1/health/ping') return json({ level: 'green' });
    if (url.pathname === '/v1/server-migration/status') {
      const next = migration.length > 1 ? migration.shift()! : migration[0];
      if (next === 'down') return route.abort('connectionrefused');
      return json(next);
    }
    return json({});
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  return { bridge, clock, opened, backend };
}

const layout = (page: Page) => page.locator('[data-screen="main-layout"]');
const banner = (page: Page) => page.getByTestId('recording-failed');
const errorToast = (page: Page) => page.getByTestId('error-toast');
const vocabToast = (page: Page) => page.getByTestId('vocab-toast');

test.describe('recording failures', () => {
  test('a failure without audio: no Retry, History navigates, Tab reaches the buttons', async ({ page }) => {
    const { bridge } = await openMain(page);
    await expect(layout(page)).toBeVisible();
    await bridge.fire('voice-error', { message: 'The microphone went away', error_code: 'mic_lost' });
    await expect(banner(page)).toContainText('Recording failed');
    await expect(banner(page)).toContainText('The microphone went away');
    // Nothing saved to retry: no Retry that looks pressable or looks disabled.
    await expect(banner(page).getByRole('button', { name: 'Retry' })).toHaveCount(0);
    await expect(errorToast(page)).toHaveCount(0);

    const history = banner(page).getByRole('button', { name: 'History' });
    await history.focus();
    await page.keyboard.press('Tab');
    await expect(banner(page).getByRole('button', { name: 'Dismiss' })).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await expect(history).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(banner(page)).toHaveCount(0);
    await expect(layout(page)).toHaveAttribute('data-view', 'history');
    expect((await bridge.invoked()).filter((c) => c.name === 'retry_recording')).toEqual([]);
  });

  test('a failure with saved audio retries it, and a refused retry lands in the error toast', async ({ page }) => {
    const { bridge } = await openMain(page, { commands: { retry_recording: { reject: 'audio file is gone' } } });
    await expect(layout(page)).toBeVisible();
    await bridge.fire('voice-error', { message: 'Polish failed', audio_id: 'aud-7', owned_by_tolvane: true });
    await expect(banner(page)).toContainText('Audio saved. Processing failed.');
    const retry = banner(page).getByRole('button', { name: 'Retry' });
    await expect(retry).toHaveAttribute('title', 'Retry the recording');
    await expect(retry).toBeEnabled();
    // It reads as a button that acts: fully opaque.
    expect(await retry.evaluate((el) => getComputedStyle(el).opacity)).toBe('1');
    await retry.focus();
    await page.keyboard.press('Enter');
    await expect(banner(page)).toHaveCount(0);
    await expect(errorToast(page)).toContainText('audio file is gone');
    expect((await bridge.invoked()).filter((c) => c.name === 'retry_recording')).toEqual([{ name: 'retry_recording', args: { audioId: 'aud-7' } }]);
    await errorToast(page).getByRole('button', { name: 'Close' }).click();
    await expect(errorToast(page)).toHaveCount(0);
  });

  test('missing service keys show only the error toast, saying where to set them', async ({ page }) => {
    const { bridge } = await openMain(page);
    await expect(layout(page)).toBeVisible();
    await bridge.fire('voice-error', { message: 'no keys', error_code: 'missing_api_keys', audio_id: 'aud-1' });
    await expect(errorToast(page)).toContainText('not configured');
    // No settings page holds the keys: the text names the places the program reads them from.
    await expect(errorToast(page)).toContainText('in the environment or in a .env file');
    await expect(errorToast(page)).not.toContainText('Settings → Models');
    await expect(banner(page)).toHaveCount(0);
  });
});

test.describe('vocabulary toast', () => {
  test('clears itself after 6 s; a failure hides it and dismissing the failure brings it back', async ({ page }) => {
    const { bridge, clock } = await openMain(page);
    await expect(layout(page)).toBeVisible();
    await bridge.fire('vocab-toast', { kind: 'starred', term: 'Glossmere', source: 'user' });
    await expect(vocabToast(page)).toContainText('Pinned to vocabulary');
    await expect(vocabToast(page)).toContainText('Glossmere');
    await expect(vocabToast(page).getByRole('button', { name: 'Undo' })).toHaveCount(0);
    await clock.runFor(2_000);
    await bridge.fire('voice-error', { message: 'Too short' });
    await expect(vocabToast(page)).toHaveCount(0);
    await banner(page).getByRole('button', { name: 'Dismiss' }).click();
    await expect(vocabToast(page)).toBeVisible();
    // Re-renders from streamed events do not extend the six seconds.
    await bridge.fire('voice-token', { token: 'hello' });
    await clock.runFor(3_900);
    await expect(vocabToast(page)).toBeVisible();
    await clock.runFor(100);
    await expect(vocabToast(page)).toHaveCount(0);
  });

  test('is held back on the vocabulary view, shows on leaving it, and Undo deletes an added term', async ({ page }) => {
    const { bridge, clock } = await openMain(page, { commands: { delete_vocabulary_term: { reply: null } } });
    await expect(layout(page)).toBeVisible();
    await page.locator('.sb-root').getByRole('button', { name: 'Vocabulary', exact: true }).click();
    await bridge.fire('vocab-toast', { kind: 'added', term: 'Kelo', source: 'manual' });
    await clock.runFor(10_000);
    await expect(vocabToast(page)).toHaveCount(0);
    await page.locator('.sb-root').getByRole('button', { name: 'Dashboard', exact: true }).click();
    await expect(vocabToast(page)).toContainText('Added to vocabulary');
    await clock.runFor(5_900);
    const undo = vocabToast(page).getByRole('button', { name: 'Undo' });
    await undo.focus();
    await page.keyboard.press('Enter');
    await expect(vocabToast(page)).toHaveCount(0);
    await expect
      .poll(async () => (await bridge.invoked()).filter((c) => c.name === 'delete_vocabulary_term'))
      .toEqual([{ name: 'delete_vocabulary_term', args: { term: 'Kelo' } }]);
  });
});

test.describe('invite dialog', () => {
  test('focuses the field, sends on Enter by the mail link, closes 1.1 s after "Sent" and returns focus', async ({ page }) => {
    const { clock, opened, bridge } = await openMain(page, { commands: { send_invite_email: { reply: { status: 'fallback_mailto' } } } });
    await expect(layout(page)).toBeVisible();
    const invite = page.locator('.sb-root').getByRole('button', { name: 'Invite a friend' });
    await invite.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Invite a friend' });
    const field = dialog.getByLabel("Friend's e-mail address");
    await expect(dialog.getByRole('button', { name: 'Send invite' })).toBeDisabled();
    await clock.runFor(60);
    await expect(field).toBeFocused();
    await page.keyboard.type('ada@example');
    await expect(field).toHaveAttribute('data-invalid', 'true');
    await page.keyboard.type('.test  ');
    await expect(field).toHaveAttribute('data-invalid', 'false');
    await page.keyboard.press('Enter');
    await expect(dialog.getByRole('button', { name: 'Sent' })).toBeVisible();
    expect((await bridge.invoked()).filter((c) => c.name === 'send_invite_email')).toEqual([{ name: 'send_invite_email', args: { to: 'ada@example.test' } }]);
    expect(opened).toHaveLength(1);
    const mail = new URL(opened[0]);
    expect(mail.protocol).toBe('mailto:');
    expect(mail.pathname).toBe('ada@example.test');
    expect(mail.searchParams.get('subject')).toBe('You should try Tolvane');
    await clock.runFor(1_000);
    await expect(dialog).toBeVisible();
    await clock.runFor(100);
    await expect(dialog).toHaveCount(0);
    await expect(invite).toBeFocused();
  });

  test('closes by Escape and by the backdrop; a refused send shows the error and the address stays', async ({ page }) => {
    const { clock } = await openMain(page, { commands: { send_invite_email: { reject: 'mail service down' } } });
    await expect(layout(page)).toBeVisible();
    const invite = page.locator('.sb-root').getByRole('button', { name: 'Invite a friend' });
    const dialog = page.getByRole('dialog', { name: 'Invite a friend' });
    await invite.click();
    await clock.runFor(60);
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(invite).toBeFocused();

    await invite.click();
    await page.getByTestId('invite-backdrop').click({ position: { x: 10, y: 10 } });
    await expect(dialog).toHaveCount(0);

    await invite.click();
    await clock.runFor(60);
    const field = dialog.getByLabel("Friend's e-mail address");
    await expect(field).toHaveValue('');
    await field.fill('grace@example.test');
    await dialog.getByRole('button', { name: 'Send invite' }).click();
    await expect(dialog.getByRole('alert')).toHaveText("Couldn't send right now. Try again in a moment.");
    await expect(field).toHaveValue('grace@example.test');
    await field.press('End');
    await page.keyboard.type('x');
    await expect(dialog.getByRole('alert')).toHaveCount(0);
  });
});

test.describe('server migration', () => {
  test('shows the stages while running, then the main layout once the upload completes', async ({ page }) => {
    const { clock, backend } = await openMain(page, {
      migration: [
        { status: 'running', signed_in: true },
        { status: 'running', signed_in: true, uploaded_credentials_count: 3 },
        { status: 'completed', signed_in: true, uploaded_credentials_count: 3, uploaded_history_count: 40 },
      ],
    });
    const screen = page.locator('[data-screen="migration"]');
    await expect(screen).toContainText('Setting up your Tolvane workspace');
    await expect.poll(() => backend.filter((r) => r.path === '/v1/server-migration/run').map((r) => r.method)).toEqual(['POST']);
    await clock.runFor(1_500);
    await expect(screen.locator('.srvmig-stage[data-done="true"]')).toHaveCount(2);
    await expect(screen.locator('.srvmig-stage').nth(0)).toContainText('3');
    await clock.runFor(1_500);
    await expect(layout(page)).toBeVisible();
    expect(backend.filter((r) => r.path === '/v1/server-migration/cancel')).toEqual([]);
  });

  test('after a failure the screen keeps its note until the user continues', async ({ page }) => {
    const { clock } = await openMain(page, {
      migration: [
        { status: 'running', signed_in: true },
        { status: 'failed', signed_in: true, uploaded_credentials_count: 1 },
      ],
    });
    const screen = page.locator('[data-screen="migration"]');
    await expect(screen).toBeVisible();
    await clock.runFor(1_500);
    await expect(screen.getByRole('alert')).toContainText('Some data could not be uploaded.');
    await clock.runFor(60_000);
    await expect(screen).toBeVisible();
    const proceed = screen.getByRole('button', { name: 'Continue' });
    await expect(proceed).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(layout(page)).toBeVisible();
  });
});

test.describe('root upkeep', () => {
  test('announces each fresh pending edit once, by system notification', async ({ page }) => {
    const notified: unknown[] = [];
    const now = new Date('2025-03-01T09:00:00Z').getTime();
    let edits: Json[] = [{ id: 'e1', timestamp_ms: now - 1_000, ai_output: 'their', user_kept: 'there' }];
    const { bridge } = await openMain(page, {
      commands: { get_pending_edits: () => ({ edits, total: edits.length }) },
      operations: { 'notification:is_permission_granted': { reply: true }, 'notification:permission_state': { reply: 'granted' } },
    });
    await expect(layout(page)).toBeVisible();
    const notes = async () => (await bridge.log()).filter((c) => c.kind === 'call' && c.name === 'notification:notify').map((c) => c.args);
    await expect.poll(notes).toEqual([{ title: 'Tolvane noticed an edit — tap to review', body: '"their"  →  "there"' }]);
    await bridge.fire('pending-edits-changed', null);
    edits = [...edits, { id: 'e2', timestamp_ms: now, ai_output: 'teh', user_kept: 'the' }];
    await bridge.fire('pending-edits-changed', null);
    await expect.poll(async () => (await notes()).length).toBe(2);
    expect((await notes())[1]).toEqual({ title: 'Tolvane noticed an edit — tap to review', body: '"teh"  →  "the"' });
    void notified;
  });

  test('polls the snapshot every minute, but not while a dictation is processed', async ({ page }) => {
    const { bridge, clock } = await openMain(page);
    await expect(layout(page)).toBeVisible();
    const polls = async () => (await bridge.invoked()).filter((c) => c.name === 'get_snapshot').length;
    const start = await polls();
    await clock.runFor(60_000);
    await expect.poll(polls).toBe(start + 1);
    await bridge.fire('app-state', { ...idle, state: 'processing' });
    await expect(layout(page)).toHaveAttribute('data-state', 'processing');
    await clock.runFor(120_000);
    expect(await polls()).toBe(start + 1);
  });

  test('a finished dictation reloads the history and raises the refresh key; nav-settings picks a known section', async ({ page }) => {
    let served: Json = [{ id: 'a', timestamp_ms: 1_000, word_count: 5 }];
    const { bridge } = await openMain(page, { commands: { get_history: (args) => (args.before === null ? served : []) } });
    await expect(layout(page)).toHaveAttribute('data-history-count', '1');
    served = [{ id: 'b', timestamp_ms: 2_000, word_count: 7 }, { id: 'a', timestamp_ms: 1_000, word_count: 5 }];
    await bridge.fire('voice-done', { id: 'b' });
    await expect(layout(page)).toHaveAttribute('data-refresh-key', '1');
    await expect(layout(page)).toHaveAttribute('data-history-count', '2');
    await expect(page.locator('.sb-status-line')).toHaveText('12 words · 0d streak');

    await bridge.fire('nav-settings', { section: 'hotkeys' });
    await expect(layout(page)).toHaveAttribute('data-settings-open', 'true');
    await expect(layout(page)).toHaveAttribute('data-settings-section', 'hotkeys');
    await bridge.fire('nav-settings', { section: 'billing' });
    await expect(layout(page)).toHaveAttribute('data-settings-section', 'models');
  });

  test('a stream silent for 30 s is taken as over: the views unlock', async ({ page }) => {
    const { bridge, clock } = await openMain(page);
    await expect(layout(page)).toBeVisible();
    const history = page.locator('.sb-root').getByRole('button', { name: 'History', exact: true });
    await bridge.fire('app-state', { ...idle, state: 'processing' });
    await bridge.fire('voice-status', { phase: 'transcribing' });
    await expect(history).toHaveAttribute('aria-disabled', 'true');
    await clock.runFor(20_000);
    // A token restarts the thirty seconds.
    await bridge.fire('voice-token', { token: 'hel' });
    await clock.runFor(29_000);
    await expect(history).toHaveAttribute('aria-disabled', 'true');
    await clock.runFor(1_000);
    await expect(history).not.toHaveAttribute('aria-disabled', 'true');
    await history.click();
    await expect(layout(page)).toHaveAttribute('data-view', 'history');
  });

  test('registers the desktop once at start, after the account check', async ({ page }) => {
    await openMain(page);
    await expect(layout(page)).toHaveAttribute('data-workspace-check', 'done');
    await expect.poll(async () => (await workspace.requests()).filter((r) => r.path === '/v1/clients/register').length).toBe(1);
    const paths = (await workspace.requests()).map((r) => r.path);
    expect(paths.indexOf('/v1/auth/me')).toBeLessThan(paths.indexOf('/v1/clients/register'));
  });

  test('the backend overlay keeps the keyboard off the layout beneath', async ({ page }) => {
    await page.setViewportSize({ width: 940, height: 680 });
    const clock = await controlClock(page);
    await workspace.reset();
    await storeConnection(page);
    await FakeBridge.install(page, {
      commands: {
        bootstrap: { reply: idle },
        get_backend_endpoint: { reply: { url: BACKEND, secret: 'backend-secret' } },
        get_enterprise_status: { reply: enterpriseStatus() },
        kelo_set_credentials: { reply: null },
      },
    });
    await page.route(`${BACKEND}/**`, (route) => route.abort('connectionrefused'));
    await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
    // The window's code arrives after the page: its health timer starts only once the layout is there.
    await page.locator('.sb-root').waitFor({ state: 'attached' });
    await clock.runFor(8_000);
    await expect(page.getByRole('alertdialog', { name: 'Backend unavailable' })).toBeVisible();
    // Hidden from assistive technology too, so found by class rather than by role.
    await expect(page.locator('.sb-root').getByRole('button', { name: 'Invite a friend' })).toHaveCount(0);
    const invite = page.locator('.sb-root .nav-item', { hasText: 'Invite a friend' });
    await expect(invite).toHaveCount(1);
    await invite.focus();
    await expect(invite).not.toBeFocused();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await expect(layout(page)).toHaveAttribute('data-invite-open', 'false');
    await expect(layout(page)).toHaveAttribute('data-view', 'dashboard');
  });
});

test.describe('reference images', () => {
  for (const theme of ['dark', 'light'] as const) {
    test(`main layout frame, banner and toasts (${theme})`, async ({ page }) => {
      const { bridge } = await openMain(page, { theme });
      await expect(layout(page)).toBeVisible();
      await expect(page).toHaveScreenshot(`main-layout-frame-${theme}.png`);
      await bridge.fire('voice-error', { message: 'The polish service did not answer in time, so nothing was pasted', audio_id: 'aud-1' });
      await bridge.fire('voice-error', { message: 'no keys', error_code: 'missing_api_keys' });
      await bridge.fire('voice-error', { message: 'The polish service did not answer in time, so nothing was pasted', audio_id: 'aud-1' });
      await expect(banner(page)).toBeVisible();
      await expect(page).toHaveScreenshot(`banner-recording-failed-${theme}.png`);
      await banner(page).getByRole('button', { name: 'Dismiss' }).click();
      await errorToast(page).getByRole('button', { name: 'Close' }).click();
      await bridge.fire('vocab-toast', { kind: 'learned', term: 'Glossmere', source: 'correction' });
      await expect(vocabToast(page)).toBeVisible();
      await expect(vocabToast(page)).toHaveScreenshot(`toast-vocabulary-${theme}.png`);
    });

    test(`invite dialog: idle, error, sent (${theme})`, async ({ page }) => {
      let answer: Json | Error = new Error('mail service down');
      const { clock } = await openMain(page, {
        theme,
        commands: {
          send_invite_email: () => {
            if (answer instanceof Error) throw answer;
            return answer;
          },
        },
      });
      await expect(layout(page)).toBeVisible();
      await page.locator('.sb-root').getByRole('button', { name: 'Invite a friend' }).click();
      await clock.runFor(60);
      const dialog = page.getByRole('dialog', { name: 'Invite a friend' });
      await expect(dialog).toHaveScreenshot(`invite-idle-${theme}.png`);
      await dialog.getByLabel("Friend's e-mail address").fill('ada@example.test');
      await page.keyboard.press('Enter');
      await expect(dialog.getByRole('alert')).toBeVisible();
      await expect(dialog).toHaveScreenshot(`invite-error-${theme}.png`);
      answer = { status: 'sent' };
      // The field has the focus back after the failure.
      await expect(dialog.getByLabel("Friend's e-mail address")).toBeFocused();
      await page.keyboard.type(' ');
      await page.keyboard.press('Enter');
      await expect(dialog.getByRole('button', { name: 'Sent' })).toBeVisible();
      await expect(dialog).toHaveScreenshot(`invite-sent-${theme}.png`);
    });

    test(`migration screen: running with counters, failed (${theme})`, async ({ page }) => {
      const { clock } = await openMain(page, {
        theme,
        migration: [
          { status: 'running', signed_in: true },
          { status: 'running', signed_in: true, uploaded_credentials_count: 3, uploaded_history_count: 128 },
          { status: 'failed', signed_in: true, uploaded_credentials_count: 3, uploaded_history_count: 128 },
        ],
      });
      const screen = page.locator('[data-screen="migration"]');
      await expect(screen).toBeVisible();
      await clock.runFor(1_500);
      await expect(screen.locator('.srvmig-stage[data-done="true"]')).toHaveCount(3);
      await expect(page).toHaveScreenshot(`migration-running-${theme}.png`);
      await clock.runFor(1_500);
      await expect(screen.getByRole('alert')).toBeVisible();
      await expect(page).toHaveScreenshot(`migration-failed-${theme}.png`);
    });
  }
});
