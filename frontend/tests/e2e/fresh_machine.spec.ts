// The real desktop program on a machine it has never run on, as a new user meets it: an empty
// home, no backend service, no keys and no speech models.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';

test.describe.configure({ mode: 'serial' });

let program: DesktopProgram;
let context: BrowserContext;
let main: Page;
const pageErrors: Error[] = [];

// Calls a command through the page's bridge: its answer, or the text it was refused with.
async function command(name: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; rejected?: string }> {
  return main.evaluate(
    async ({ name, args }) => {
      const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } })
        .__TOLVANE_BRIDGE__;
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
  program = await DesktopProgram.start();
  context = await browser.newContext();
  main = await context.newPage();
  main.on('pageerror', (e) => pageErrors.push(e));
  await main.goto(program.addresses.main);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
});

test('the main window loads and says the backend service is not running', async () => {
  const root = main.locator('[data-window="main"]');
  await expect(root).toBeVisible();
  // No account yet: the first screen is the set-up flow's welcome.
  await expect(root).toHaveAttribute('data-screen', 'onboarding');
  await expect(main.getByRole('heading', { name: 'Welcome to Tolvane.' })).toBeVisible();

  const notice = main.getByTestId('backend-service-notice');
  await expect(notice).toBeVisible();
  await expect(notice).toContainText('Backend service not running');
  await expect(notice).toContainText('Dictation, history and sign-in need Tolvane’s local backend service, which is installed separately from Tolvane.');
  expect(await command('get_backend_endpoint')).toEqual({ rejected: 'backend not yet started' });
  expect(pageErrors).toEqual([]);
});

test('bootstrap answers the idle dictation state of a fresh install', async () => {
  const answer = await command('bootstrap');
  expect(answer.rejected).toBeUndefined();
  const snapshot = answer.ok as Record<string, unknown>;
  expect(snapshot).toMatchObject({
    state: 'idle',
    last_result: null,
    last_error: null,
    history: [],
    total_words: 0,
    // The core names the system it runs on, which is what the set-up and dashboard texts show.
    platform: 'linux',
  });
  expect(snapshot).not.toHaveProperty('recording_id');
  expect(Object.keys(snapshot).slice(0, 3)).toEqual(['state', 'platform', 'current_mode']);
  // Nothing pasted yet, and a retry of a recording that was never saved says so.
  expect(await command('paste_latest')).toEqual({ ok: false });
  expect(await command('retry_recording', { audioId: '5b1d0c2e-8f3a-4d6b-9e7c-0a1b2c3d4e5f' })).toEqual({
    rejected: 'saved audio not found: No such file or directory',
  });
  expect(await command('get_snapshot')).toEqual({ ok: snapshot });
});

test('the notice can be dismissed and the program ends cleanly', async () => {
  await main.getByRole('button', { name: 'Dismiss' }).click();
  await expect(main.getByTestId('backend-service-notice')).toHaveCount(0);
  await context.close();
  expect(await program.stop()).toBe(0);
});
