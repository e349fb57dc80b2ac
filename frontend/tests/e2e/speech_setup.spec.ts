// The one-time speech set-up dialog over the main window: its forms, the local download with its
// progress, choosing a model with and without space to reclaim, and a failed inspection.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';
import { NEMOTRON_Q4_NAME, nemotronModel, oriserveModel, type InventoryModel } from './harness/speechModels';

const snapshotOn = (platform: string): Json => idleSnapshot({ platform });

const NEMOTRON_FILE = 'nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf';
const NEMO = NEMOTRON_Q4_NAME;

// Here the on-device model is installed and in use unless a test says otherwise.
const oriserve = (fields: Partial<InventoryModel> = {}) =>
  oriserveModel({ installed: true, active_for_dictation: true, ...fields });
const nemotron = nemotronModel;
const inventory = (models: InventoryModel[], fields: Record<string, Json> = {}): Json => ({
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  existing_compatible_model: null,
  reclaimable_bytes: 0,
  models: models as unknown as Json,
  ...fields,
});
const localPolicy: Json = { setup_kind: 'local_required', cpu_family: 'windows_or_other', local_model_name: NEMO };

interface Options {
  platform?: string;
  stored?: string | null;
  commands?: Record<string, Answer>;
  theme?: 'dark' | 'light';
}

async function openMain(page: Page, options: Options = {}): Promise<FakeBridge> {
  await page.setViewportSize({ width: 1100, height: 760 });
  await controlClock(page);
  await storeConnection(page);
  await page.addInitScript(
    ({ theme, stored }) => {
      if (sessionStorage.getItem('test:seeded')) return;
      sessionStorage.setItem('test:seeded', '1');
      localStorage.setItem('zq-theme', theme);
      if (stored === null) localStorage.removeItem('hesk:migration-done');
      else localStorage.setItem('hesk:migration-done', stored);
    },
    { theme: options.theme ?? 'dark', stored: options.stored === undefined ? '6' : options.stored },
  );
  const snapshot = snapshotOn(options.platform ?? 'windows');
  const bridge = await FakeBridge.install(page, {
    speechSetupDone: false,
    commands: {
      bootstrap: { reply: snapshot },
      get_snapshot: { reply: snapshot },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_history: { reply: [] },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_stt_setup_policy: { reply: localPolicy },
      get_stt_runtime: { reply: { dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: true } },
      local_model_inventory: { reply: inventory([nemotron(), oriserve()], { existing_compatible_model: 'oriserve' }) },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  return bridge;
}

const overlay = (page: Page) => page.getByTestId('speech-setup-dialog');
const frame = (page: Page) => page.locator('.main-frame');
const calls = async (bridge: FakeBridge, name: string) => (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);
const stored = (page: Page) => page.evaluate(() => localStorage.getItem('hesk:migration-done'));

// A command answer the test releases when it chooses.
function held<T extends Json>() {
  let release!: (value: T) => void;
  let fail!: (message: string) => void;
  const answer = new Promise<T>((resolve, reject) => {
    release = resolve;
    fail = (message) => reject(new Error(message));
  });
  return { answer: () => answer, release, fail };
}

test.beforeEach(async () => {
  await workspace.reset();
});

for (const c of [
  { stored: '7', shown: false },
  { stored: '12', shown: false },
  { stored: '6', shown: true },
  { stored: 'abc', shown: true },
  { stored: null, shown: true },
]) {
  test(`a stored version of ${JSON.stringify(c.stored)} ${c.shown ? 'shows' : 'does not show'} the dialog`, async ({ page }) => {
    await openMain(page, { stored: c.stored });
    if (c.shown) {
      await expect(overlay(page)).toBeVisible();
      await expect(frame(page)).toHaveAttribute('inert', '');
      await expect(frame(page)).toHaveAttribute('aria-hidden', 'true');
    } else {
      await expect(page.getByTestId('dictation-state')).toHaveText('idle');
      await expect(overlay(page)).toHaveCount(0);
      await expect(frame(page)).not.toHaveAttribute('inert', '');
    }
  });
}

test('the cloud form: Intel Mac text, the Meetings note, focus kept inside, Continue finishes for good', async ({ page }) => {
  await openMain(page, {
    platform: 'macos',
    commands: {
      get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked', cpu_family: 'intel', local_model_name: null } },
      local_model_inventory: { reply: inventory([oriserve({ active_for_dictation: false })], { setup_kind: 'cloud_locked', recommended_model: null }) },
    },
  });
  const dialog = page.getByRole('dialog', { name: 'Cloud Whisper is enabled.' });
  await expect(dialog.locator('.mig-ready')).toHaveText('Ready');
  await expect(dialog).toContainText('This Intel Mac now uses DeepInfra cloud speech recognition for dictation. No local dictation download is needed.');
  await expect(dialog).toContainText('Oriserve remains installed for local Meetings.');
  await expect(dialog).toHaveScreenshot('speech-setup-cloud-dark.png');
  const cont = dialog.getByRole('button', { name: 'Continue' });
  await page.keyboard.press('Tab');
  await expect(cont).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(cont).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(overlay(page)).toHaveCount(0);
  expect(await stored(page)).toBe('7');
  await expect(frame(page)).not.toHaveAttribute('inert', '');
  await page.reload();
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  await expect(overlay(page)).toHaveCount(0);
});

test('on Linux the cloud form names Linux, not Windows or a Mac', async ({ page }) => {
  await openMain(page, {
    platform: 'linux',
    commands: {
      get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked', cpu_family: 'intel', local_model_name: null } },
      local_model_inventory: { reply: inventory([], { setup_kind: 'cloud_locked', recommended_model: null }) },
    },
  });
  const dialog = page.getByRole('dialog', { name: 'Cloud Whisper is enabled.' });
  await expect(dialog).toContainText('Linux now uses DeepInfra cloud speech recognition');
  await expect(dialog).not.toContainText('Oriserve remains installed');
});

test('the cloud form says the key is missing when the speech runtime has none', async ({ page }) => {
  await openMain(page, {
    platform: 'linux',
    commands: {
      get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked', cpu_family: 'windows_or_other', local_model_name: null } },
      get_stt_runtime: { reply: { dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: false } },
      local_model_inventory: { reply: inventory([], { setup_kind: 'cloud_locked', recommended_model: null }) },
    },
  });
  const dialog = page.getByRole('dialog', { name: 'Cloud Whisper is enabled.' });
  await expect(dialog.getByTestId('cloud-readiness')).toHaveText(
    'No DeepInfra key is set: add DEEPINFRA_API_KEY to the environment Tolvane starts in, or to a .env file beside the program, then restart Tolvane.',
  );
  await expect(dialog.locator('.mig-not-ready')).toHaveText('Key missing');
  await expect(dialog.locator('.mig-ready')).toHaveCount(0);
});

test('a local install follows its own progress, ignores another file and finishes when nothing is left to reclaim', async ({ page }) => {
  const download = held<null>();
  const bridge = await openMain(page, {
    commands: {
      download_nemotron_model: () => download.answer(),
      choose_installed_local_model: {
        reply: inventory([nemotron({ installed: true, active_for_dictation: true }), oriserve({ active_for_dictation: false })]),
      },
    },
  });
  const dialog = page.getByRole('dialog', { name: 'Oriserve Hinglish is already working.' });
  await expect(dialog).toContainText(`${NEMO} is recommended for dictation on this PC. Oriserve will remain installed because Meetings use it.`);
  await expect(dialog).toContainText('Oriserve is protected for local Meetings and will not be removed by this upgrade.');
  await expect(dialog).toHaveScreenshot('speech-setup-install-dark.png');

  await dialog.getByRole('button', { name: `Upgrade to ${NEMO} · ~496 MB` }).click();
  await expect.poll(() => calls(bridge, 'download_nemotron_model')).toEqual([{ variant: 'q4' }]);
  await bridge.fire('nemotron-model-download', { name: 'ggml-oriserve-hinglish-fp16.bin', status: 'downloading', received: 90, total: 100 });
  await bridge.fire('nemotron-model-download', { name: NEMOTRON_FILE, status: 'downloading', received: 124, total: 496 });
  const installing = dialog.getByRole('button', { name: 'Installing… 25%' });
  await expect(installing).toBeDisabled();
  await expect(dialog.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '25');
  await expect(dialog.getByRole('button', { name: 'Continue with Oriserve Hinglish' })).toBeDisabled();
  await expect(dialog).toHaveScreenshot('speech-setup-installing-dark.png');

  download.release(null);
  await expect(overlay(page)).toHaveCount(0);
  expect(await calls(bridge, 'choose_installed_local_model')).toEqual([{ model: 'nemotron-q4' }]);
  expect(await stored(page)).toBe('7');
});

test('a cancelled download shows no error; a failed one shows it and frees the buttons', async ({ page }) => {
  let answer = 'cancelled';
  const bridge = await openMain(page, {
    commands: {
      download_nemotron_model: () => {
        throw new Error(answer);
      },
    },
  });
  const dialog = page.getByRole('dialog', { name: 'Oriserve Hinglish is already working.' });
  const upgrade = dialog.getByRole('button', { name: `Upgrade to ${NEMO} · ~496 MB` });
  await upgrade.click();
  await expect.poll(async () => (await calls(bridge, 'download_nemotron_model')).length).toBe(1);
  await expect(upgrade).toBeEnabled();
  await expect(dialog.getByRole('alert')).toHaveCount(0);

  answer = 'disk full';
  await upgrade.click();
  await expect(dialog.getByRole('alert')).toContainText('disk full');
  await expect(upgrade).toBeEnabled();
  expect(await calls(bridge, 'choose_installed_local_model')).toEqual([]);
  await expect(overlay(page)).toBeVisible();
});

test('choosing the downloaded model with space to reclaim offers the clean-up, which removes and finishes', async ({ page }) => {
  const bridge = await openMain(page, {
    commands: {
      local_model_inventory: { reply: inventory([nemotron({ installed: true }), oriserve()], { existing_compatible_model: 'oriserve' }) },
      choose_installed_local_model: {
        reply: inventory([nemotron({ installed: true, active_for_dictation: true }), oriserve({ active_for_dictation: false })], {
          existing_compatible_model: 'oriserve',
          reclaimable_bytes: 2_500_000_000,
        }),
      },
      remove_unused_local_dictation_models: { reply: { removed: [], freed_bytes: 2_500_000_000 } },
    },
  });
  const ready = page.getByRole('dialog', { name: `${NEMO} is already downloaded.` });
  await expect(ready).toContainText('Oriserve Hinglish is currently working. Use the recommended model or continue with your existing one.');
  await ready.getByRole('button', { name: `Use ${NEMO}` }).click();

  const cleanup = page.getByRole('dialog', { name: 'Your dictation upgrade is ready.' });
  await expect(cleanup).toContainText(`${NEMO} is active. You can remove an unused older dictation model now or keep it as a rollback.`);
  await expect(overlay(page)).toHaveAttribute('data-state', 'cleanup');
  await expect(cleanup).toHaveScreenshot('speech-setup-cleanup-dark.png');
  // Tab and Shift+Tab go round the card's two buttons and never leave it.
  const remove = cleanup.getByRole('button', { name: 'Remove unused model · free 2.5 GB' });
  const keep = cleanup.getByRole('button', { name: 'Keep as rollback and continue' });
  await remove.focus();
  for (const [key, next] of [
    ['Tab', keep],
    ['Tab', remove],
    ['Shift+Tab', keep],
  ] as const) {
    await page.keyboard.press(key);
    await expect(next).toBeFocused();
  }
  await cleanup.getByRole('button', { name: 'Remove unused model · free 2.5 GB' }).click();
  await expect(overlay(page)).toHaveCount(0);
  expect(await calls(bridge, 'remove_unused_local_dictation_models')).toEqual([{}]);
  expect(await stored(page)).toBe('7');
});

test('continuing with the existing model finishes even with space to reclaim', async ({ page }) => {
  const bridge = await openMain(page, {
    commands: {
      local_model_inventory: { reply: inventory([nemotron({ installed: true }), oriserve()], { existing_compatible_model: 'oriserve' }) },
      choose_installed_local_model: { reply: inventory([nemotron({ installed: true }), oriserve()], { reclaimable_bytes: 496_000_000 }) },
    },
  });
  await page.getByRole('button', { name: 'Continue with Oriserve Hinglish' }).click();
  await expect(overlay(page)).toHaveCount(0);
  expect(await calls(bridge, 'choose_installed_local_model')).toEqual([{ model: 'oriserve' }]);
});

test('loading, then a failed inspection that only Try again leaves', async ({ page }) => {
  const first = held<Json>();
  let inspections = 0;
  const bridge = await openMain(page, {
    commands: {
      local_model_inventory: () => {
        inspections += 1;
        return inspections === 1 ? first.answer() : inventory([nemotron()]);
      },
    },
  });
  const loading = page.getByRole('dialog', { name: 'Checking installed speech models' });
  await expect(loading.getByRole('status', { name: 'Checking installed speech models' })).toBeVisible();
  await expect(loading).toHaveScreenshot('speech-setup-loading-dark.png');
  first.fail('inventory unavailable');

  const failed = page.getByRole('dialog', { name: 'Couldn’t check this device.' });
  await expect(failed).toContainText('Tolvane must inspect the installed speech models before continuing.');
  await expect(failed.getByRole('alert')).toContainText('inventory unavailable');
  await expect(failed).toHaveScreenshot('speech-setup-failed-dark.png');
  await page.keyboard.press('Escape');
  await expect(failed).toBeVisible();

  await failed.getByRole('button', { name: 'Try again' }).click();
  await expect(page.getByRole('dialog', { name: `Install ${NEMO}.` })).toContainText(`Tolvane selected ${NEMO} for this PC.`);
  expect((await calls(bridge, 'local_model_inventory')).length).toBe(2);
});

test('the local form in the light theme', async ({ page }) => {
  await openMain(page, { theme: 'light' });
  const dialog = page.getByRole('dialog', { name: 'Oriserve Hinglish is already working.' });
  await expect(dialog.getByRole('button', { name: `Upgrade to ${NEMO} · ~496 MB` })).toBeEnabled();
  await expect(dialog).toHaveScreenshot('speech-setup-install-light.png');
});
