import { expect, test, type Locator, type Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';

const snapshotOn = (platform: string, extra: Record<string, Json> = {}): Json => ({
  state: 'idle',
  platform,
  message_polish_mode: false,
  auto_paste_supported: true,
  accessibility_granted: true,
  microphone_granted: true,
  input_monitoring_granted: true,
  screen_recording_granted: true,
  history: [],
  ...extra,
});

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

interface Model {
  key: string;
  name: string;
  installed: boolean;
  size_bytes: number;
  size_hint: string;
  recommended: boolean;
  active_for_dictation: boolean;
  required_for_meetings: boolean;
}

const oriserve = (fields: Partial<Model> = {}): Model => ({
  key: 'oriserve',
  name: 'Oriserve Hinglish',
  installed: false,
  size_bytes: 148_000_000,
  size_hint: '~148 MB',
  recommended: false,
  active_for_dictation: false,
  required_for_meetings: true,
  ...fields,
});

const nemotron = (fields: Partial<Model> = {}): Model => ({
  key: 'nemotron-q4',
  name: 'Nemotron Streaming 3.5 (Q4)',
  installed: false,
  size_bytes: 496_000_000,
  size_hint: '~496 MB',
  recommended: true,
  active_for_dictation: false,
  required_for_meetings: false,
  ...fields,
});

const inventory = (models: Model[], fields: Record<string, Json> = {}): Json => ({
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
      ['models', 'Models', 'Dictation speed, quality, and ChatGPT connection.', true],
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
