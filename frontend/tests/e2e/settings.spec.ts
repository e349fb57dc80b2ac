import type { Locator, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';
import { idleSnapshot } from './harness/snapshots';
import { nemotronModel, oriserveModel, type InventoryModel } from './harness/speechModels';

const snapshotOn = (platform: string, extra: Record<string, Json> = {}): Json => idleSnapshot({ platform, ...extra });

const backendPrefs = (fields: Record<string, Json> = {}): Json => ({
  tone_preset: 'neutral',
  custom_prompt: null,
  output_language: 'hinglish',
  language: 'auto',
  record_hotkey: 'caps_lock',
  learning_enabled: true,
  ...fields,
});

const desktopPrefs = (fields: Record<string, Json> = {}): Record<string, Json> => ({
  sentry_disabled: false,
  update_channel: 'stable',
  message_polish_mode: false,
  launch_at_login: false,
  beta_mode: false,
  browser_context_enabled: false,
  dictation_stt: 'local',
  local_stt_model: 'oriserve',
  ...fields,
});

const NEMOTRON_FILE = 'nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf';

const oriserve = oriserveModel;
const nemotron = nemotronModel;

const inventory = (models: InventoryModel[], fields: Record<string, Json> = {}): Json => ({
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  selected_model: 'oriserve',
  reclaimable_bytes: 0,
  models: models as unknown as Json,
  ...fields,
});

const localPolicy: Json = { setup_kind: 'local_required', local_model_name: 'Nemotron Streaming 3.5 (Q4)' };
const cloudPolicy: Json = { setup_kind: 'cloud_locked', local_model_name: null };

const debugLogs: Json = {
  desktop_path: '/home/ada/.local/share/tolvane/logs/hesk.log',
  backend_path: '/home/ada/.local/share/tolvane/logs/backend.log',
  desktop: '09:00:01 desktop started\n09:00:02 hotkey watcher ready',
  backend: '09:00:01 backend listening on 127.0.0.1\n09:00:03 model loaded',
  combined: '09:00:01 [desktop] desktop started\n09:00:01 [backend] backend listening\n09:00:03 [backend] model loaded',
  truncated: true,
};

interface OpenOptions {
  platform?: string;
  // The backend's stored preferences; patches change them as the backend would.
  prefs?: Record<string, Json>;
  snapshot?: Json;
  commands?: Record<string, Answer>;
  theme?: 'dark' | 'light';
  clock?: boolean;
  operations?: Parameters<typeof FakeBridge.install>[1] extends infer O ? (O extends { operations?: infer X } ? X : never) : never;
}

interface Opened {
  bridge: FakeBridge;
  clock: Page['clock'] | null;
  opened: string[];
}

// The main window with a signed-in workspace and the settings commands answered; the dialog is
// opened the way the core opens it, with a section.
async function openMain(page: Page, options: OpenOptions = {}): Promise<Opened> {
  await page.setViewportSize({ width: 1100, height: 760 });
  const clock = options.clock ? await controlClock(page) : null;
  await storeConnection(page);
  await page.addInitScript((theme) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', theme);
  }, options.theme ?? 'dark');
  const snapshot = options.snapshot ?? snapshotOn(options.platform ?? 'windows');
  const opened: string[] = [];
  let stored = backendPrefs(options.prefs) as Record<string, Json>;
  const bridge = await FakeBridge.install(page, {
    operations: options.operations,
    commands: {
      bootstrap: { reply: snapshot },
      get_snapshot: { reply: snapshot },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_history: { reply: [] },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_preferences: () => stored,
      patch_preferences: (args) => {
        stored = { ...stored, ...(args.update as Record<string, Json>) };
        return stored;
      },
      get_desktop_prefs: { reply: desktopPrefs() },
      set_desktop_prefs: { reply: null },
      get_stt_setup_policy: { reply: localPolicy },
      get_stt_runtime: { reply: { dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: true } },
      local_model_inventory: { reply: inventory([oriserve({ installed: true, active_for_dictation: true }), nemotron()]) },
      get_debug_logs: { reply: debugLogs },
      developer_get_settings: { reply: { settings: { enabled: false, command_key: 'tray', profiles: [] }, warnings: [] } },
      open_external: (args) => {
        opened.push(String(args.url));
        return null;
      },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await expect(page.locator('[data-screen="main-layout"]')).toBeVisible();
  return { bridge, clock, opened };
}

async function openAt(page: Page, bridge: FakeBridge, section: string) {
  await expect.poll(() => bridge.fire('nav-settings', { section })).toBeGreaterThan(0);
  await expect(dialog(page)).toHaveAttribute('data-section', section);
}

const dialog = (page: Page) => page.getByRole('dialog', { name: 'Settings' });
const navEntry = (page: Page, name: string) => dialog(page).getByRole('navigation').getByRole('button', { name, exact: true });
const title = (page: Page) => dialog(page).locator('.st-main-title');
const calls = async (bridge: FakeBridge, name: string) => (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);
const patches = async (bridge: FakeBridge) => (await calls(bridge, 'patch_preferences')).map((a) => (a as { update: unknown }).update);

test.beforeEach(async () => {
  await workspace.reset();
});

test.describe('settings window', () => {
  test('opens at every section; hidden sections show with no highlighted entry', async ({ page }) => {
    const { bridge } = await openMain(page);
    const cases: [string, string, string, boolean][] = [
      ['appearance', 'Appearance', 'Theme, and how the dashboard surfaces your activity.', true],
      ['writing', 'Writing style', 'Advanced voice prompt controls.', false],
      ['hotkeys', 'Hotkeys', 'Choose the key Tolvane listens for while you speak.', true],
      ['models', 'Models', 'Speech models for dictation and meetings, and the meeting AI key.', true],
      ['developer', 'Developer', 'Project context for the optional Problem Command.', false],
      ['notifications', 'Notifications', 'Control which status bar alerts you see.', true],
      ['permissions', 'Permissions', 'Accessibility, input monitoring, notifications.', true],
      ['enterprise', 'Enterprise', "Connect to your organization's Tolvane Enterprise server.", true],
      ['debug', 'Debug', 'Recent app and backend logs.', false],
      ['about', 'About', 'Version and credits.', true],
    ];
    for (const [id, heading, subtitle, listed] of cases) {
      await openAt(page, bridge, id);
      await expect(title(page), id).toHaveText(heading);
      await expect(dialog(page).locator('.st-main-subtitle'), id).toHaveText(subtitle);
      const highlighted = dialog(page).locator('.st-nav-item[aria-current="page"]');
      if (listed) await expect(highlighted, id).toHaveText(heading);
      else await expect(highlighted, id).toHaveCount(0);
    }
    await expect(dialog(page).getByTestId('settings-version')).toHaveText('Tolvane v2.4.4');
    await expect(dialog(page).getByTitle('Preferences synced locally')).toBeVisible();
    await expect(dialog(page).getByRole('navigation').getByRole('button')).toHaveText([
      'Appearance',
      'Hotkeys',
      'Models',
      'Notifications',
      'Permissions',
      'Enterprise',
      'About',
    ]);
  });

  test('Escape and a press on the backdrop close it; a press inside does not', async ({ page }) => {
    const { bridge } = await openMain(page);
    const layout = page.locator('[data-screen="main-layout"]');
    await page.keyboard.press('Escape');
    await expect(layout).toHaveAttribute('data-settings-open', 'false');

    await openAt(page, bridge, 'about');
    await dialog(page).locator('.st-main-title').click();
    await expect(dialog(page)).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog(page)).toHaveCount(0);
    await expect(layout).toHaveAttribute('data-settings-open', 'false');

    await openAt(page, bridge, 'models');
    await page.getByTestId('settings-backdrop').click({ position: { x: 8, y: 8 } });
    await expect(dialog(page)).toHaveCount(0);
  });

  test('each section starts at its top, whatever the last one was scrolled to', async ({ page }) => {
    const { bridge } = await openMain(page);
    await page.setViewportSize({ width: 780, height: 580 });
    const scroller = dialog(page).locator('.st-main-scroll');
    const room = () => scroller.evaluate((el) => el.scrollHeight - el.clientHeight);
    // Both sections are taller than the window, so a kept position would not be clamped away.
    let tall: [string, string, number] | null = null;
    for (const [id, name] of [['hotkeys', 'Hotkeys'], ['notifications', 'Notifications'], ['permissions', 'Permissions'], ['appearance', 'Appearance']]) {
      await openAt(page, bridge, id);
      const extra = await room();
      if (extra > 0) {
        tall = [id, name, extra];
        break;
      }
    }
    expect(tall, 'a section besides Models taller than the window').not.toBeNull();
    const [id, name, extra] = tall!;
    await navEntry(page, 'Models').click();
    await expect(dialog(page).getByTestId('speech-panel')).toHaveAttribute('data-loaded', 'true');
    await scroller.evaluate((el, most) => (el.scrollTop = most), extra);
    expect(await scroller.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await navEntry(page, name).click();
    await expect(dialog(page)).toHaveAttribute('data-section', id);
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(0);
  });

  test('Refresh reloads the active section only', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'debug');
    await expect(dialog(page).getByLabel('Log text')).toHaveValue(/desktop started/);
    expect(await calls(bridge, 'get_debug_logs')).toHaveLength(1);
    const policyReads = (await calls(bridge, 'get_stt_setup_policy')).length;
    await dialog(page).getByRole('button', { name: 'Refresh', exact: true }).click();
    await expect.poll(async () => (await calls(bridge, 'get_debug_logs')).length).toBe(2);
    expect(await calls(bridge, 'get_stt_setup_policy')).toHaveLength(policyReads);

    await navEntry(page, 'Models').click();
    await expect(dialog(page).getByTestId('speech-panel')).toHaveAttribute('data-loaded', 'true');
    const before = (await calls(bridge, 'get_stt_setup_policy')).length;
    await dialog(page).getByRole('button', { name: 'Refresh', exact: true }).click();
    await expect.poll(async () => (await calls(bridge, 'get_stt_setup_policy')).length).toBe(before + 1);
    expect(await calls(bridge, 'get_debug_logs')).toHaveLength(2);
  });
});

test.describe('general preferences', () => {
  test('a tone preset moves on the answer; a failed save keeps it and shows the error under the Hotkeys picker', async ({ page }) => {
    let down = false;
    const { bridge } = await openMain(page, {
      commands: {
        patch_preferences: (args) => {
          if (down) throw new Error('connection refused');
          return { ...(backendPrefs() as Record<string, Json>), ...(args.update as Record<string, Json>) };
        },
      },
    });
    await openAt(page, bridge, 'writing');
    const preset = (name: string) => dialog(page).getByRole('button', { name: new RegExp(`^${name}`) });
    await expect(preset('Neutral')).toHaveAttribute('aria-pressed', 'true');
    await preset('Professional').click();
    await expect(preset('Professional')).toHaveAttribute('aria-pressed', 'true');
    expect(await patches(bridge)).toEqual([{ tone_preset: 'professional' }]);

    down = true;
    await preset('Casual').click();
    await expect.poll(async () => (await patches(bridge)).length).toBe(2);
    await expect(preset('Professional')).toHaveAttribute('aria-pressed', 'true');
    await expect(preset('Casual')).toHaveAttribute('aria-pressed', 'false');
    // Only the Hotkeys section shows the save error.
    await expect(dialog(page).getByText('Failed to save — is the backend running?')).toHaveCount(0);
    await navEntry(page, 'Hotkeys').click();
    await expect(dialog(page).getByRole('alert')).toHaveText('Failed to save — is the backend running?');
  });

  test('the persona is saved on Save and on leaving the field, and never while the tone is not custom', async ({ page }) => {
    const { bridge } = await openMain(page, { prefs: { tone_preset: 'custom', custom_prompt: 'Be brief.' } });
    await openAt(page, bridge, 'writing');
    const field = dialog(page).getByLabel('Custom Persona Instructions');
    await expect(field).toHaveValue('Be brief.');
    await expect(field).toBeEnabled();
    await field.fill('Be brief. Use bullets.');
    await dialog(page).getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => patches(bridge)).toEqual([{ custom_prompt: 'Be brief. Use bullets.' }]);
    await expect(dialog(page).getByRole('button', { name: 'Save', exact: true })).toHaveCount(0);

    // Leaving the field saves; an emptied field is stored as no persona.
    await field.fill('');
    await dialog(page).locator('.st-main-title').click();
    await expect.poll(async () => (await patches(bridge)).at(-1)).toEqual({ custom_prompt: null });
    // Leaving again with nothing changed sends nothing more.
    await field.focus();
    await dialog(page).locator('.st-main-title').click();
    expect(await patches(bridge)).toHaveLength(2);

    // Cancel restores the stored text and sends nothing.
    await field.fill('draft');
    await dialog(page).getByRole('button', { name: 'Cancel', exact: true }).click();
    expect(await patches(bridge)).toHaveLength(2);
  });

  test('with a preset tone the persona block is dimmed and disabled', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'writing');
    await expect(dialog(page).getByTestId('persona')).toHaveClass(/dimmed/);
    await expect(dialog(page).getByText('Select "Custom" above to activate')).toBeVisible();
    const field = dialog(page).getByLabel('Custom Persona Instructions');
    await expect(field).toBeDisabled();
    await dialog(page).locator('.st-main-title').click();
    expect(await patches(bridge)).toEqual([]);
  });

  test('language controls write one field each', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'writing');
    const output = dialog(page).getByRole('radiogroup', { name: 'Output Language' });
    await output.getByRole('radio', { name: 'English' }).click();
    await expect(output.getByRole('radio', { name: 'English' })).toHaveAttribute('aria-checked', 'true');
    await dialog(page).getByLabel('Transcription Language').selectOption('en-IN');
    await expect.poll(() => patches(bridge)).toEqual([{ output_language: 'english' }, { language: 'en-IN' }]);
  });

  test('local preferences are written whole, and a failed write keeps the new value', async ({ page }) => {
    const { bridge } = await openMain(page, {
      commands: { get_desktop_prefs: { reply: desktopPrefs({ update_channel: 'beta', local_stt_model: 'nemotron-q4' }) }, set_desktop_prefs: { reject: 'disk full' } },
    });
    await openAt(page, bridge, 'hotkeys');
    const launch = dialog(page).getByRole('switch', { name: 'Launch at login' });
    await expect(launch).toHaveAttribute('aria-checked', 'false');
    await launch.click();
    await expect(launch).toHaveAttribute('aria-checked', 'true');
    await expect(dialog(page).getByText('On — Tolvane starts automatically when you sign in.')).toBeVisible();
    await navEntry(page, 'About').click();
    const diagnostics = dialog(page).getByRole('switch', { name: 'Send anonymous diagnostics' });
    await expect(diagnostics).toHaveAttribute('aria-checked', 'true');
    await diagnostics.click();
    await expect(dialog(page).getByText('Off — zero telemetry leaves your machine. See PRIVACY.md.')).toBeVisible();
    await dialog(page).getByRole('radio', { name: 'Stable' }).click();
    await expect(dialog(page).getByText('Stable — recommended for most users.')).toBeVisible();
    const written = (await calls(bridge, 'set_desktop_prefs')).map((a) => (a as { prefs: unknown }).prefs);
    expect(written).toEqual([
      desktopPrefs({ update_channel: 'beta', local_stt_model: 'nemotron-q4', launch_at_login: true }),
      desktopPrefs({ update_channel: 'beta', local_stt_model: 'nemotron-q4', launch_at_login: true, sentry_disabled: true }),
      desktopPrefs({ local_stt_model: 'nemotron-q4', launch_at_login: true, sentry_disabled: true }),
    ]);
  });

  test('a stored record with learning off is turned back on with exactly one update', async ({ page }) => {
    const { bridge } = await openMain(page, { prefs: { learning_enabled: false } });
    await openAt(page, bridge, 'hotkeys');
    await expect.poll(() => patches(bridge)).toEqual([{ learning_enabled: true }]);
    await navEntry(page, 'About').click();
    await navEntry(page, 'Hotkeys').click();
    expect(await patches(bridge)).toEqual([{ learning_enabled: true }]);
  });

  test('the Sidebar monitor switch turns the performance panel on', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'debug');
    const monitor = dialog(page).getByRole('switch', { name: 'Sidebar monitor' });
    await expect(monitor).toHaveAttribute('aria-checked', 'false');
    await monitor.press('Space');
    await expect(monitor).toHaveAttribute('aria-checked', 'true');
    expect(await page.evaluate(() => localStorage.getItem('hesk:performance-monitor-enabled'))).toBe('true');
  });
});

test.describe('hotkey picker', () => {
  for (const platform of ['windows', 'linux']) {
    test(`captures a key, hints at a wrong one and cancels on Escape (${platform})`, async ({ page }) => {
      const { bridge } = await openMain(page, { platform, prefs: { record_hotkey: 'fn' } });
      await openAt(page, bridge, 'hotkeys');
      const capture = dialog(page).locator('.hk-capture');
      // Fn does not exist on a PC keyboard: the stored key is shown as the default.
      await expect(capture).toContainText('Caps Lock');
      await expect(capture).toContainText('hold to talk');

      // By keyboard: Enter starts the capture.
      await capture.focus();
      await page.keyboard.press('Enter');
      await expect(capture).toHaveClass(/hk-capturing/);
      await page.keyboard.press('a');
      await expect(dialog(page).locator('.hk-hint')).toBeVisible();
      await expect(capture).toHaveClass(/hk-capturing/);
      // Escape ends the capture, not the window.
      await page.keyboard.press('Escape');
      await expect(capture).not.toHaveClass(/hk-capturing/);
      await expect(dialog(page)).toBeVisible();
      expect(await patches(bridge)).toEqual([]);

      await capture.click();
      await page.keyboard.press('AltRight');
      await expect.poll(() => patches(bridge)).toEqual([{ record_hotkey: 'right_option' }]);
      await expect(capture).toContainText('Right Alt');

      await dialog(page).getByRole('group', { name: 'Record key presets' }).getByRole('button', { name: 'Left Ctrl' }).click();
      await expect.poll(async () => (await patches(bridge)).at(-1)).toEqual({ record_hotkey: 'left_control' });
      await expect(dialog(page).getByRole('group', { name: 'Record key presets' }).getByRole('button', { name: 'Left Ctrl' })).toHaveAttribute('aria-pressed', 'true');
    });
  }

  test('the Writing section picker writes the same field', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'writing');
    await dialog(page).getByRole('button', { name: 'Right Shift' }).click();
    await expect.poll(() => patches(bridge)).toEqual([{ record_hotkey: 'right_shift' }]);
  });
});

test.describe('appearance', () => {
  test('the theme and layout cards apply and are kept', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'appearance');
    await dialog(page).getByRole('button', { name: /Warm Paper/ }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    expect(await page.evaluate(() => localStorage.getItem('zq-theme'))).toBe('light');
    await dialog(page).getByRole('button', { name: /Editorial column/ }).click();
    await expect(page.locator('[data-screen="main-layout"]')).toHaveAttribute('data-dashboard-layout', 'editorial');
    await dialog(page).getByRole('button', { name: /^Dark/ }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  });
});

test.describe('speech recognition', () => {
  test('switching to local with nothing installed shows the error and sends nothing', async ({ page }) => {
    const { bridge } = await openMain(page, {
      commands: {
        get_desktop_prefs: { reply: desktopPrefs({ dictation_stt: 'cloud-deepinfra-whisper-v3-turbo' }) },
        local_model_inventory: { reply: inventory([oriserve(), nemotron()]) },
      },
    });
    await openAt(page, bridge, 'models');
    const panel = dialog(page).getByTestId('speech-panel');
    await expect(panel).toHaveAttribute('data-route', 'cloud');
    // Clicking the current route sends nothing either.
    await panel.getByRole('radio', { name: /Cloud Whisper/ }).click();
    await panel.getByRole('radio', { name: /^Local/ }).click();
    await expect(panel.getByRole('alert')).toContainText('Download a local model before switching to local dictation.');
    const names = (await bridge.invoked()).map((c) => c.name);
    expect(names).not.toContain('choose_installed_local_model');
    expect(names).not.toContain('set_desktop_prefs');
    await expect(panel.getByTestId('storage-card')).toContainText('No local speech models are installed.');
    await expect(panel.getByRole('button', { name: 'Delete all local speech models' })).toBeDisabled();
  });

  test('a build without a download address says where the whisper model goes, with no download button', async ({ page }) => {
    const { bridge } = await openMain(page, {
      commands: {
        local_model_inventory: {
          reply: inventory([oriserve(), nemotron()], {
            recommended_model: 'oriserve',
            whisper_model_placement: { folder: '/home/u/.local/share/Glossmere/models', file_name: 'ggml-oriserve-hinglish-fp16.bin' },
          }),
        },
      },
    });
    await openAt(page, bridge, 'models');
    const card = dialog(page).getByTestId('recommended-card');
    await expect(card).toContainText(
      'This build of Tolvane has no download address for Oriserve Hinglish, so put the file ggml-oriserve-hinglish-fp16.bin in the ' +
        'folder /home/u/.local/share/Glossmere/models and Tolvane will use it from there.',
    );
    await expect(card.getByRole('button')).toHaveCount(0);
  });

  test('a download follows its own file’s progress, and total 0 shows no percentage', async ({ page }) => {
    let finish: () => void = () => {};
    const finished = new Promise<void>((resolve) => {
      finish = resolve;
    });
    let installed = false;
    const { bridge } = await openMain(page, {
      commands: {
        download_nemotron_model: async () => {
          await finished;
          installed = true;
          return null;
        },
        choose_installed_local_model: { reply: null },
        local_model_inventory: () =>
          inventory([oriserve({ installed: true }), nemotron({ installed, active_for_dictation: installed })], { selected_model: installed ? 'nemotron-q4' : 'oriserve' }),
      },
    });
    await openAt(page, bridge, 'models');
    const card = dialog(page).getByTestId('recommended-card');
    await expect(card).toContainText('~496 MB download required. Tolvane will switch Dictation to local when it is ready.');
    const button = card.getByRole('button');
    await expect(button).toHaveText('Download ~496 MB');
    await button.click();
    await expect(button).toBeDisabled();
    await expect.poll(async () => (await calls(bridge, 'download_nemotron_model'))).toEqual([{ variant: 'q4' }]);

    await bridge.fire('nemotron-model-download', { name: NEMOTRON_FILE, status: 'downloading', received: 0, total: 0 });
    await expect(button).toHaveText('Download ~496 MB');
    await bridge.fire('nemotron-model-download', { name: NEMOTRON_FILE, status: 'downloading', received: 124_000_000, total: 496_000_000 });
    await expect(button).toHaveText('25%');
    await bridge.fire('nemotron-model-download', { name: 'ggml-oriserve-hinglish-fp16.bin', status: 'downloading', received: 9, total: 10 });
    await bridge.fire('meeting-model-download', { name: NEMOTRON_FILE, status: 'downloading', received: 9, total: 10 });
    await expect(button).toHaveText('25%');
    await bridge.fire('nemotron-model-download', { name: NEMOTRON_FILE, status: 'downloading', received: 600_000_000, total: 496_000_000 });
    await expect(button).toHaveText('100%');

    finish();
    await bridge.fire('nemotron-model-download', { name: NEMOTRON_FILE, status: 'done', received: 496_000_000, total: 496_000_000 });
    await expect(dialog(page).locator('.sr-notice')).toHaveText('Nemotron Streaming 3.5 (Q4) is installed and selected.');
    await expect.poll(async () => calls(bridge, 'choose_installed_local_model')).toEqual([{ model: 'nemotron-q4' }]);
    await expect(card).toContainText('Installed and selected for local dictation.');
    await expect(card).toContainText('Ready');
  });

  test('Use recommended, Free and Delete all report their outcome', async ({ page }) => {
    let deleted = false;
    const { bridge } = await openMain(page, {
      commands: {
        choose_installed_local_model: { reply: null },
        local_model_inventory: () =>
          deleted
            ? inventory([oriserve(), nemotron()])
            : inventory([oriserve({ installed: true, active_for_dictation: true }), nemotron({ installed: true })], { reclaimable_bytes: 1_500_000_000 }),
        remove_unused_local_dictation_models: {
          reply: { removed: [{ key: 'nemotron-q8', name: 'Nemotron Streaming 3.5 (Q8)', size_bytes: 1_500_000_000 }], freed_bytes: 1_500_000_000 },
        },
        delete_all_local_speech_models: () => {
          deleted = true;
          return { removed: [{ key: 'oriserve', name: 'Oriserve Hinglish', size_bytes: 400_000 }], freed_bytes: 400_000 };
        },
      },
    });
    await openAt(page, bridge, 'models');
    const panel = dialog(page).getByTestId('speech-panel');
    const card = panel.getByTestId('recommended-card');
    await expect(card).toContainText('Oriserve Hinglish is your retained working model. Nemotron Streaming 3.5 (Q4) remains recommended.');
    await card.getByRole('button', { name: 'Use recommended' }).click();
    await expect(panel.locator('.sr-notice')).toHaveText('Nemotron Streaming 3.5 (Q4) is selected.');
    expect(await calls(bridge, 'choose_installed_local_model')).toEqual([{ model: 'nemotron-q4' }]);

    await expect(panel.getByTestId('storage-card')).toContainText('Oriserve Hinglish (148 MB) · Nemotron Streaming 3.5 (Q4) (496 MB)');
    await expect(panel.getByTestId('storage-card')).toContainText('Oriserve is protected during normal cleanup because local Meetings use it.');
    await panel.getByRole('button', { name: 'Free 1.5 GB' }).click();
    await expect(panel.locator('.sr-notice')).toHaveText('Removed Nemotron Streaming 3.5 (Q8) and freed 1.5 GB.');

    await panel.getByRole('button', { name: 'Delete all local speech models' }).click();
    const confirm = panel.getByRole('alertdialog', { name: 'Delete every local speech model?' });
    await expect(confirm.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(confirm).toHaveCount(0);
    expect(await calls(bridge, 'delete_all_local_speech_models')).toEqual([]);

    await panel.getByRole('button', { name: 'Delete all local speech models' }).click();
    await confirm.getByRole('button', { name: 'Delete all models' }).click();
    await expect(panel.locator('.sr-notice')).toHaveText('Deleted all local speech models and freed 1 MB.');
    await expect(confirm).toHaveCount(0);
    await expect(panel.getByTestId('storage-card')).toContainText('No local speech models are installed.');
  });
});

test.describe('output language', () => {
  // A label drawn in the button's own font, against as many characters no font has (private-use
  // code points): with no font for its script the label is that many empty boxes too.
  test('every language is drawn in a font that has its letters, Hindi in Devanagari included', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'writing');
    const languages = dialog(page).getByRole('radiogroup', { name: 'Output Language' });
    for (const label of ['Hinglish', 'हिंदी', 'English']) {
      const option = languages.getByRole('radio', { name: label, exact: true });
      await expect(option).toBeVisible();
      const drawn = await option.evaluate((element) => {
        const text = element.textContent ?? '';
        const draw = (shown: string) => {
          const canvas = document.createElement('canvas');
          canvas.width = 240;
          canvas.height = 60;
          const context = canvas.getContext('2d')!;
          context.font = getComputedStyle(element).font;
          context.fillText(shown, 10, 40);
          return Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data).join(',');
        };
        const boxes = [...text].map((_, i) => String.fromCodePoint(0xe000 + i)).join('');
        return { ink: draw(text) !== draw(''), boxes: draw(text) === draw(boxes) };
      });
      expect(drawn.ink, `${label} leaves no ink`).toBe(true);
      expect(drawn.boxes, `${label} is drawn as empty boxes: no font for its script (fonts-lohit-deva has one)`).toBe(false);
    }
  });
});

test.describe('notifications', () => {
  const NO_SELF_UPDATE = 'This build does not update itself: install a newer build of Tolvane to update.';
  for (const [build, check, offered] of [
    ['a build that updates itself', { reply: null }, 1],
    ['a build that does not', { reject: NO_SELF_UPDATE }, 0],
  ] as const) {
    test(`the update-ready alert is offered only where an update can be downloaded: ${build}`, async ({ page }) => {
      const { bridge } = await openMain(page, { operations: { 'updater:check': check } });
      await openAt(page, bridge, 'notifications');
      await expect(dialog(page).getByRole('switch', { name: 'Word learned' })).toBeVisible();
      await expect.poll(async () => (await bridge.log()).filter((c) => c.kind === 'call' && c.name === 'updater:check').length).toBeGreaterThan(0);
      await expect(dialog(page).getByRole('switch', { name: 'App update ready' })).toHaveCount(offered);
    });
  }
});

test.describe('meeting AI key', () => {
  test('the key the meeting screens name is saved and removed through the meeting settings, never shown back', async ({ page }) => {
    let refusal: string | null = null;
    const { bridge } = await openMain(page, {
      commands: {
        meeting_settings_set: () => {
          if (refusal !== null) throw new Error(refusal);
          return null;
        },
      },
    });
    await openAt(page, bridge, 'models');
    const group = dialog(page).getByTestId('meeting-ai-key');
    // The setting's own name is on the page, so "set TOLVANE_MEETING_AI_API_KEY in Settings" leads here.
    await expect(group).toContainText('TOLVANE_MEETING_AI_API_KEY');
    const field = group.getByLabel('Meeting AI key');
    await expect(field).toHaveAttribute('type', 'password');
    await expect(group.getByRole('button', { name: 'Save' })).toBeDisabled();
    await field.fill('  sk-meeting-1  ');
    await group.getByRole('button', { name: 'Save' }).click();
    await expect(group.getByRole('status')).toHaveText('Key saved to the credential store.');
    await expect(field).toHaveValue('');
    await group.getByRole('button', { name: 'Remove' }).click();
    await expect(group.getByRole('status')).toHaveText('Key removed.');
    expect(await calls(bridge, 'meeting_settings_set')).toEqual([
      { key: 'TOLVANE_MEETING_AI_API_KEY', value: 'sk-meeting-1' },
      { key: 'TOLVANE_MEETING_AI_API_KEY', value: null },
    ]);

    // A store that refuses says what is missing and what to do, its own words folded under
    // "Details", and the typed key stays for another try.
    refusal = 'failed to write meeting settings: credential store is unavailable: no Secret Service on the session bus';
    await field.fill('sk-meeting-2');
    await field.press('Enter');
    const status = group.getByRole('status');
    await expect(status).toContainText(
      'The key was not saved: no keyring is running in this session. Start a keyring, such as GNOME Keyring, then start Tolvane again.',
    );
    await expect(status.locator('details code')).toBeHidden();
    await status.getByText('Details').click();
    await expect(status.locator('details code')).toHaveText(refusal);
    await expect(field).toHaveValue('sk-meeting-2');
  });
});

test.describe('developer', () => {
  const stored = {
    enabled: true,
    command_key: 'tray',
    profiles: [{ id: 'p1', name: 'Billing', aliases: ['billing', 'invoices'], context: 'Stack: C++', enabled: true, source_type: 'manual', updated_at: 1 }],
  };

  test('loads, edits, keeps the edits on a refusal, and saves', async ({ page }) => {
    let refuse = true;
    const { bridge } = await openMain(page, {
      commands: {
        developer_get_settings: { reply: { settings: stored, warnings: [{ profile_id: 'p1', message: 'Context is short.' }] } },
        developer_save_settings: (args) => {
          if (refuse) throw new Error('alias "billing" is used by two profiles');
          return { settings: args.settings as Json, warnings: [{ profile_id: 'p1', alias: 'payments api', message: 'sounds like another project' }] };
        },
      },
    });
    await openAt(page, bridge, 'developer');
    const section = dialog(page).getByTestId('developer-section');
    await expect(section.getByTestId('developer-state')).toHaveText('Developer settings saved');
    await expect(section.locator('.dev-warning')).toHaveText('Context is short.');
    const aliases = section.getByLabel('Aliases');
    await expect(aliases).toHaveValue('billing\ninvoices');
    await aliases.fill('payments api\nledger');
    await expect(aliases).toHaveValue('payments api\nledger');
    await expect(section.getByTestId('developer-state')).toHaveText('Unsaved developer settings');
    await expect(section.getByText('Save settings before testing')).toBeVisible();
    await expect(section.getByRole('button', { name: 'Hold Developer Command' })).toBeDisabled();

    const save = section.getByRole('button', { name: 'Save Developer Settings' });
    await save.click();
    await expect(section.getByRole('alert')).toHaveText('alias "billing" is used by two profiles');
    await expect(aliases).toHaveValue('payments api\nledger');
    await expect(section.getByTestId('developer-state')).toHaveText('Unsaved developer settings');

    refuse = false;
    await save.click();
    await expect(section.getByTestId('developer-state')).toHaveText('Developer settings saved');
    const sent = (await calls(bridge, 'developer_save_settings')).at(-1) as { settings: { profiles: { aliases: string[] }[] } };
    expect(sent.settings.profiles[0].aliases).toEqual(['payments api', 'ledger']);
    await expect(section.locator('.dev-warning')).toHaveText('payments api: sounds like another project');
    await expect(save).toBeDisabled();

    // Edits survive a section switch while the window stays open.
    await section.getByRole('button', { name: 'Delete profile' }).click();
    await expect(section.getByText('Add a project profile to let spoken aliases select context.')).toBeVisible();
    await openAt(page, bridge, 'about');
    await openAt(page, bridge, 'developer');
    await expect(dialog(page).getByTestId('developer-state')).toHaveText('Unsaved developer settings');
    expect(await calls(bridge, 'developer_get_settings')).toHaveLength(1);
  });

  test('the hold button sends begin on press and end on release or on leaving', async ({ page }) => {
    const { bridge } = await openMain(page, {
      commands: {
        developer_get_settings: { reply: { settings: stored, warnings: [] } },
        developer_problem_begin: { reply: null },
        developer_problem_end: { reply: null },
      },
    });
    await openAt(page, bridge, 'developer');
    const hold = dialog(page).getByRole('button', { name: 'Hold Developer Command' });
    await expect(hold).toBeEnabled();
    const problemCalls = async () => (await bridge.invoked()).map((c) => c.name).filter((n) => n.startsWith('developer_problem'));
    await hold.hover();
    await page.mouse.down();
    await expect.poll(problemCalls).toEqual(['developer_problem_begin']);
    await page.mouse.up();
    await expect.poll(problemCalls).toEqual(['developer_problem_begin', 'developer_problem_end']);
    await page.mouse.down();
    await dialog(page).locator('.st-main-title').hover();
    await expect.poll(problemCalls).toEqual(['developer_problem_begin', 'developer_problem_end', 'developer_problem_begin', 'developer_problem_end']);
    await page.mouse.up();
    // Passing over the button without pressing sends nothing.
    await hold.hover();
    await dialog(page).locator('.st-main-title').hover();
    expect(await problemCalls()).toHaveLength(4);

    // Turning the command off disables the button.
    await dialog(page).getByRole('switch', { name: 'Enable add-on' }).click();
    await expect(hold).toBeDisabled();
  });
});

test.describe('permissions', () => {
  test('on Linux the rows say what the program found, and what to do where it found nothing', async ({ page }) => {
    const found = snapshotOn('linux', { accessibility_granted: false, input_monitoring_granted: false });
    const { bridge } = await openMain(page, { snapshot: found, commands: { get_snapshot: { reply: found } } });
    await openAt(page, bridge, 'permissions');
    const section = dialog(page).getByTestId('permissions-section');
    await expect(section.locator('.perm-row')).toHaveCount(4);
    await expect(section.getByTestId('perm-microphone')).toHaveAttribute('data-granted', 'true');
    await expect(section.getByTestId('perm-microphone')).toContainText('Found');
    const accessibility = section.getByTestId('perm-accessibility');
    await expect(accessibility).toHaveAttribute('data-granted', 'false');
    await expect(accessibility).toContainText('The accessibility bus does not answer');
    const key = section.getByTestId('perm-input-monitoring');
    await expect(key).toContainText('Record key');
    await expect(key).toContainText('Tolvane needs an X display (DISPLAY set)');
    await expect(section.getByText('Linux asks for microphone access')).toHaveCount(0);
    await expect(section.locator('.perm-banner')).toHaveCount(0);
    await expect(section.getByText('macOS only')).toHaveCount(0);
  });

  for (const platform of ['windows']) {
    test(`two rows on ${platform}; a denied notification asks again`, async ({ page }) => {
      const { bridge } = await openMain(page, { platform });
      await openAt(page, bridge, 'permissions');
      const section = dialog(page).getByTestId('permissions-section');
      await expect(section.locator('.perm-row')).toHaveCount(2);
      await expect(section.getByTestId('perm-microphone')).toHaveAttribute('data-granted', 'true');
      await expect(section.locator('.perm-banner')).toHaveCount(0);
      const notifications = section.getByTestId('perm-notifications');
      await expect(notifications).toContainText('Tolvane asks once to send learning-edit notifications.');
      await notifications.getByRole('button', { name: 'Allow' }).click();
      const denied = 'Denied — open Windows Settings → System → Notifications & actions → Tolvane to enable.';
      await expect(notifications).toContainText(denied);
      const requests = async () => (await bridge.log()).filter((c) => c.name === 'notification:request_permission').length;
      expect(await requests()).toBe(1);
      await notifications.getByRole('button', { name: 'Open Settings' }).click();
      await expect.poll(requests).toBe(2);
    });
  }

  test('the other platform: four rows without auto-paste say "macOS only"; browser context lists the browsers', async ({ page }) => {
    let browsers: Json = [];
    const { bridge, opened } = await openMain(page, {
      snapshot: snapshotOn('macos', { auto_paste_supported: false }),
      commands: {
        browser_automation_status: () => browsers,
        request_browser_automation: () => {
          browsers = [
            { name: 'Safari', app_key: 'safari', status: 'granted' },
            { name: 'Arc', app_key: 'arc', status: 'denied' },
            { name: 'Brave', app_key: 'brave', status: 'not_determined' },
          ];
          return [];
        },
        trigger_browser_automation: { reply: true },
      },
    });
    await openAt(page, bridge, 'permissions');
    const section = dialog(page).getByTestId('permissions-section');
    await expect(section.locator('.perm-row')).toHaveCount(6);
    await expect(section.getByText('macOS only')).toHaveCount(4);
    // Without auto-paste nothing is asked for, so no banner either.
    await expect(section.locator('.perm-banner')).toHaveCount(0);

    const browserRow = section.getByTestId('perm-browser-context');
    await browserRow.getByRole('switch', { name: 'Browser context' }).click();
    await expect(browserRow.getByRole('listitem')).toHaveCount(3);
    expect((await calls(bridge, 'set_desktop_prefs')).map((a) => (a as { prefs: Record<string, Json> }).prefs.browser_context_enabled)).toEqual([true]);
    await expect(browserRow.getByRole('listitem').filter({ hasText: 'Safari' })).toContainText('Granted');
    await browserRow.getByRole('button', { name: 'Denied — open Settings' }).click();
    await expect.poll(() => opened.length).toBe(1);
    const statusReads = (await calls(bridge, 'browser_automation_status')).length;
    await browserRow.getByRole('button', { name: 'Grant' }).click();
    await expect.poll(async () => calls(bridge, 'trigger_browser_automation')).toEqual([{ appKey: 'brave' }]);
    await expect.poll(async () => (await calls(bridge, 'browser_automation_status')).length).toBe(statusReads + 1);
  });
});

test.describe('logs', () => {
  test('switching the source fetches nothing; Copy shows Copied for 1,800 ms after the latest copy', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: origin() });
    const { bridge, clock } = await openMain(page, { clock: true });
    await openAt(page, bridge, 'debug');
    const logs = dialog(page).getByTestId('runtime-logs');
    await expect(logs.getByLabel('Log text')).toHaveValue(/\[desktop\] desktop started/);
    await expect(logs.getByTestId('log-path')).toHaveText('/home/ada/.local/share/tolvane/logs/hesk.log + /home/ada/.local/share/tolvane/logs/backend.log');
    await expect(logs.getByText('Tail')).toBeVisible();
    const sources = logs.getByRole('radiogroup', { name: 'Log source' });
    await sources.getByRole('radio', { name: 'Backend' }).click();
    await expect(logs.getByLabel('Log text')).toHaveValue(/model loaded/);
    await expect(logs.getByTestId('log-path')).toHaveText('/home/ada/.local/share/tolvane/logs/backend.log');
    await expect(logs.locator('.log-viewer-head')).toHaveText('tolvane-backend');
    expect(await calls(bridge, 'get_debug_logs')).toHaveLength(1);

    const copy = logs.locator('.log-copy');
    await copy.click();
    await expect(copy).toHaveText('Copied');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(String((debugLogs as Record<string, Json>).backend));
    await clock!.runFor(1000);
    await sources.getByRole('radio', { name: 'Tolvane' }).click();
    await expect(copy).toHaveText('Copy');
    await copy.click();
    await expect(copy).toHaveText('Copied');
    // The first copy's time runs out; the mark stays with the second.
    await clock!.runFor(1000);
    await expect(copy).toHaveText('Copied');
    await clock!.runFor(799);
    await expect(copy).toHaveText('Copied');
    await clock!.runFor(1);
    await expect(copy).toHaveText('Copy');
  });

  test('a failed fetch shows the logs as unavailable and disables Copy', async ({ page }) => {
    const { bridge } = await openMain(page, { commands: { get_debug_logs: { reject: 'no log folder' } } });
    await openAt(page, bridge, 'debug');
    const logs = dialog(page).getByTestId('runtime-logs');
    await expect(logs.getByLabel('Log text')).toHaveValue('(logs unavailable)');
    await expect(logs.locator('.log-copy')).toBeDisabled();
    await expect(logs.getByTestId('log-path')).toHaveText('hesk.log + backend.log');
  });

  test('the developer log loads on Refresh in About', async ({ page }) => {
    let text: string | null = null;
    const { bridge, opened } = await openMain(page, {
      platform: 'linux',
      commands: {
        // Before the backend has run there is no file: the core refuses with the system's cause.
        read_backend_log: () => {
          if (text === null) throw new Error('could not read /home/ada/.local/share/tolvane/logs/backend.log: No such file or directory');
          return text;
        },
        backend_log_location: { reply: '/home/ada/.local/share/tolvane/logs/backend.log' },
        open_log_folder: { reply: null },
      },
    });
    await openAt(page, bridge, 'about');
    const devlog = dialog(page).getByTestId('developer-log');
    await expect(devlog).toContainText('Backend daemon log (backend.log) — tail of the latest entries.');
    await expect(devlog.locator('pre')).toHaveText('Click Refresh to load the latest backend log.');
    await devlog.getByRole('button', { name: 'Refresh' }).click();
    await expect(devlog.locator('pre')).toHaveText('There is no backend log yet: the backend service writes one once it runs.');
    await expect(devlog).toContainText('/home/ada/.local/share/tolvane/logs/backend.log');
    text = '';
    await devlog.getByRole('button', { name: 'Refresh' }).click();
    await expect(devlog.locator('pre')).toHaveText('(log is empty)');
    await expect(devlog).toContainText('/home/ada/.local/share/tolvane/logs/backend.log');
    text = '09:00 started\n09:01 ready';
    await devlog.getByRole('button', { name: 'Refresh' }).click();
    await expect(devlog.locator('pre')).toHaveText('09:00 started\n09:01 ready');
    expect(await calls(bridge, 'read_backend_log')).toEqual([{ maxLines: 800 }, { maxLines: 800 }, { maxLines: 800 }]);
    await devlog.getByRole('button', { name: 'Open folder' }).click();
    await expect.poll(async () => (await calls(bridge, 'open_log_folder')).length).toBe(1);
    await dialog(page).getByRole('button', { name: 'Open guide' }).click();
    await expect.poll(() => opened).toEqual(['https://workspace.tolvane.app/guide']);
  });
});

test.describe('keyboard', () => {
  test('the section list, switches and segmented controls work from the keyboard', async ({ page }) => {
    const { bridge } = await openMain(page);
    await openAt(page, bridge, 'hotkeys');
    await navEntry(page, 'Hotkeys').focus();
    await page.keyboard.press('ArrowDown');
    await expect(navEntry(page, 'Models')).toBeFocused();
    await expect(title(page)).toHaveText('Models');
    await page.keyboard.press('End');
    await expect(title(page)).toHaveText('About');
    await page.keyboard.press('ArrowDown');
    await expect(title(page)).toHaveText('Appearance');
    await page.keyboard.press('ArrowUp');
    await expect(title(page)).toHaveText('About');

    // Tab wraps inside the dialog in both directions.
    await navEntry(page, 'Appearance').focus();
    await page.keyboard.press('Shift+Tab');
    expect(await dialog(page).evaluate((d) => d.contains(document.activeElement) && document.activeElement !== d)).toBe(true);
    await expect(navEntry(page, 'Appearance')).not.toBeFocused();
    await page.keyboard.press('Tab');
    await expect(navEntry(page, 'Appearance')).toBeFocused();

    const diagnostics = dialog(page).getByRole('switch', { name: 'Send anonymous diagnostics' });
    await diagnostics.focus();
    await page.keyboard.press('Space');
    await expect(diagnostics).toHaveAttribute('aria-checked', 'false');

    const stable = dialog(page).getByRole('radio', { name: 'Stable' });
    await stable.focus();
    await page.keyboard.press('ArrowRight');
    await expect(dialog(page).getByRole('radio', { name: 'Beta' })).toBeFocused();
    await expect(dialog(page).getByRole('radio', { name: 'Beta' })).toHaveAttribute('aria-checked', 'true');
    await expect(dialog(page).getByText('Beta — preview builds when available.', { exact: false })).toBeVisible();
  });
});

test.describe('screenshots', () => {
  const shoot = async (page: Page, bridge: FakeBridge, section: string, name: string, ready?: Locator) => {
    await openAt(page, bridge, section);
    if (ready) await expect(ready).toBeVisible();
    // The workspace server's address carries a port chosen at each run.
    await expect(dialog(page)).toHaveScreenshot(name, { mask: [dialog(page).locator('.ws-server-url')], maskColor: '#2a2a31' });
  };

  test('every section in the dark theme', async ({ page }) => {
    const { bridge } = await openMain(page, {
      clock: true,
      snapshot: snapshotOn('linux'),
      commands: {
        developer_get_settings: {
          reply: {
            settings: {
              enabled: true,
              command_key: 'tray',
              profiles: [
                { id: 'p1', name: 'Billing service', aliases: ['billing', 'payments api'], context: 'Stack: C++ and React', enabled: true, source_type: 'manual', updated_at: 1 },
              ],
            },
            warnings: [{ profile_id: 'p1', alias: 'billing', message: 'also matches a vocabulary term' }],
          },
        },
      },
    });
    const d = dialog(page);
    await shoot(page, bridge, 'appearance', 'settings-appearance-dark.png');
    await shoot(page, bridge, 'hotkeys', 'settings-hotkeys-dark.png', d.locator('.hk-capture'));
    await shoot(page, bridge, 'writing', 'settings-writing-dark.png', d.getByText('Tone Preset'));
    await shoot(page, bridge, 'models', 'settings-models-local-dark.png', d.getByTestId('recommended-card'));
    await shoot(page, bridge, 'developer', 'settings-developer-dark.png', d.getByTestId('developer-profile'));
    await shoot(page, bridge, 'notifications', 'settings-notifications-dark.png', d.locator('.notif-prefs'));
    await shoot(page, bridge, 'permissions', 'settings-permissions-dark.png', d.getByTestId('permissions-section'));
    await shoot(page, bridge, 'enterprise', 'settings-enterprise-dark.png', d.getByTestId('enterprise-panel'));
    await shoot(page, bridge, 'debug', 'settings-debug-dark.png', d.getByText('desktop started', { exact: false }).first());
    await shoot(page, bridge, 'about', 'settings-about-dark.png', d.getByTestId('developer-log'));
  });

  test('the models section locked to the cloud, and a section in the light theme', async ({ page }) => {
    const { bridge } = await openMain(page, {
      clock: true,
      theme: 'light',
      commands: {
        get_stt_setup_policy: { reply: cloudPolicy },
        get_desktop_prefs: { reply: desktopPrefs({ dictation_stt: 'cloud-deepinfra-whisper-v3-turbo' }) },
        local_model_inventory: { reply: inventory([oriserve({ installed: true })], { setup_kind: 'cloud_locked', recommended_model: null }) },
      },
    });
    await shoot(page, bridge, 'models', 'settings-models-cloud-locked-light.png', dialog(page).getByTestId('cloud-locked'));
    await shoot(page, bridge, 'writing', 'settings-writing-light.png', dialog(page).getByText('Tone Preset'));
  });

  test('the models section locked to the cloud says the key is missing when the speech runtime has none', async ({ page }) => {
    const { bridge } = await openMain(page, {
      commands: {
        get_stt_setup_policy: { reply: cloudPolicy },
        get_stt_runtime: { reply: { dictation_provider: 'deepinfra/whisper-large-v3-turbo', dictation_ready: false } },
        get_desktop_prefs: { reply: desktopPrefs({ dictation_stt: 'cloud-deepinfra-whisper-v3-turbo' }) },
        local_model_inventory: { reply: inventory([oriserve({ installed: true })], { setup_kind: 'cloud_locked', recommended_model: null }) },
      },
    });
    await openAt(page, bridge, 'models');
    const fixed = dialog(page).getByTestId('cloud-locked');
    await expect(fixed).toHaveAttribute('data-cloud-readiness', 'no-key');
    await expect(fixed).toContainText('Key missing');
    await expect(fixed).toContainText('add DEEPINFRA_API_KEY to the environment Tolvane starts in');
    await expect(fixed.getByText('Ready', { exact: true })).toHaveCount(0);
  });

  test('the models section locked to the cloud in the dark theme', async ({ page }) => {
    const { bridge } = await openMain(page, {
      clock: true,
      commands: {
        get_stt_setup_policy: { reply: cloudPolicy },
        get_desktop_prefs: { reply: desktopPrefs({ dictation_stt: 'cloud-deepinfra-whisper-v3-turbo' }) },
        local_model_inventory: { reply: inventory([oriserve({ installed: true })], { setup_kind: 'cloud_locked', recommended_model: null }) },
      },
    });
    await shoot(page, bridge, 'models', 'settings-models-cloud-locked-dark.png', dialog(page).getByTestId('cloud-locked'));
  });
});
