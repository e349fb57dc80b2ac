// A fake core for the set-up flow: the permissions, the speech policy, the local model and the
// preferences live here in the test, so a test can grant the microphone or finish a download the
// way the system and the core would. The personal sign-in goes to the default cloud server; here
// its requests are handed to the fake workspace server.
import { expect, type Page } from '@playwright/test';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './fakeBridge';
import { idleSnapshot } from './snapshots';
import { WORKSPACE_ACCOUNT, WORKSPACE_TOKEN, workspaceOrigin } from './workspaceServer';
import { WINDOW_PAGES } from '../../../contract/bridge';

export const CLOUD_SERVER = 'https://workspace.tolvane.app';
export const HINGLISH_FILE = 'ggml-oriserve-hinglish-fp16.bin';

export const LOCAL_POLICY: Json = {
  platform: 'linux',
  cpu_family: 'windows_or_other',
  total_memory_bytes: 16e9,
  setup_kind: 'local_required',
  local_model: 'oriserve',
  local_model_name: null,
  local_model_size_hint: null,
};
export const CLOUD_POLICY: Json = { ...(LOCAL_POLICY as object), setup_kind: 'cloud_locked', local_model: null };

export interface CoreState {
  platform: string;
  microphone: boolean;
  accessibility: boolean;
  inputMonitoring: boolean;
  // null: the policy read never answers (the step keeps checking).
  policy: Json | Error;
  installed: boolean;
  statusError: string;
  hotkey: string;
  hotkeyFails: boolean;
  token: string | null;
  download: { resolve: () => void; reject: (text: string) => void } | null;
  // On: the core answers the backend endpoint request as it does before the service has started.
  backendDown: boolean;
  // Off: the speech runtime reports the cloud path not ready (no key configured).
  cloudKey: boolean;
  // The desktop's sound settings program the core found; null: none is installed.
  soundSettings: string | null;
}

export function coreState(fields: Partial<CoreState> = {}): CoreState {
  return {
    platform: 'linux',
    microphone: false,
    accessibility: false,
    inputMonitoring: false,
    policy: LOCAL_POLICY,
    installed: false,
    statusError: '',
    hotkey: 'caps_lock',
    hotkeyFails: false,
    token: null,
    download: null,
    backendDown: false,
    cloudKey: true,
    soundSettings: null,
    ...fields,
  };
}

export const snapshotOf = (core: CoreState, extra: { [key: string]: Json } = {}) =>
  idleSnapshot({
    platform: core.platform,
    microphone_granted: core.microphone,
    accessibility_granted: core.accessibility,
    input_monitoring_granted: core.inputMonitoring,
    ...extra,
  });

function commands(core: CoreState): Record<string, Answer> {
  const prefs = () => ({ record_hotkey: core.hotkey, language: 'en' });
  return {
    bootstrap: () => snapshotOf(core),
    get_snapshot: () => snapshotOf(core),
    request_microphone: () => snapshotOf(core),
    request_accessibility: () => snapshotOf(core),
    open_microphone_settings: () => core.soundSettings !== null,
    get_sound_settings: () => core.soundSettings,
    get_enterprise_status: (): Json =>
      core.token ? { connected: true, token: core.token, server_url: CLOUD_SERVER, email: '', org_name: '' } : { connected: false },
    store_enterprise_auth: (args) => {
      core.token = String(args.token);
      return null;
    },
    get_device_id: { reply: 'device-e2e' },
    get_hostname: { reply: 'desk-e2e' },
    kelo_set_credentials: { reply: null },
    get_preferences: () => prefs(),
    patch_preferences: (args) => {
      if (core.hotkeyFails) throw new Error('backend down');
      const update = args.update as { record_hotkey?: string };
      if (update.record_hotkey) core.hotkey = update.record_hotkey;
      return prefs();
    },
    get_stt_setup_policy: () => {
      if (core.policy === null) return new Promise<Json>(() => {});
      if (core.policy instanceof Error) throw core.policy;
      return core.policy;
    },
    get_stt_runtime: () => {
      const cloud = core.policy !== null && !(core.policy instanceof Error) && (core.policy as { setup_kind?: string }).setup_kind === 'cloud_locked';
      return { dictation_provider: cloud ? 'deepinfra/whisper-large-v3-turbo' : 'on-device/whisper', dictation_ready: cloud ? core.cloudKey : core.installed };
    },
    dictation_model_status: () => {
      if (core.statusError) throw new Error(core.statusError);
      return { installed: core.installed, size_bytes: core.installed ? 148_200_000 : 0 };
    },
    download_dictation_model: () =>
      new Promise<Json>((resolve, reject) => {
        core.download = {
          resolve: () => {
            core.installed = true;
            core.download = null;
            resolve(null);
          },
          reject: (text) => {
            core.download = null;
            reject(new Error(text));
          },
        };
      }),
    meeting_cancel_model_download: () => {
      core.download?.reject('cancelled');
      return null;
    },
    choose_installed_local_model: { reply: null },
    ...(core.backendDown
      ? {
          get_backend_endpoint: () => {
            throw new Error('backend not yet started');
          },
        }
      : {}),
  };
}

// Requests to the default cloud server are answered by the fake workspace server.
export async function routeCloudServer(page: Page): Promise<void> {
  await page.route(`${CLOUD_SERVER}/**`, async (route) => {
    const address = new URL(route.request().url());
    try {
      const response = await route.fetch({ url: `${workspaceOrigin()}${address.pathname}${address.search}` });
      await route.fulfill({ response });
    } catch {
      // the page went away while the request was under way
    }
  });
}

// Opens the main window of a machine that never finished set-up (unless `finished`).
export interface FreshMainOptions {
  finished?: boolean;
  seed?: Record<string, string>;
  viewport?: { width: number; height: number };
}

export async function openFreshMain(page: Page, core: CoreState, options: FreshMainOptions = {}) {
  await page.setViewportSize(options.viewport ?? { width: 1100, height: 720 });
  const clock = await controlClock(page);
  await routeCloudServer(page);
  // Seeded once per tab, so a reload finds what the page itself stored.
  await page.addInitScript((seed) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    for (const [key, value] of Object.entries(seed)) localStorage.setItem(key, value);
  }, options.seed ?? {});
  const bridge = await FakeBridge.install(page, { onboardingDone: options.finished === true, commands: commands(core) });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  return { bridge, clock };
}

export const ONBOARDING_STEPS = ['welcome', 'account', 'permissions', 'keys', 'hotkey', 'test'] as const;

const CONNECTION = JSON.stringify({ serverUrl: CLOUD_SERVER, accountId: WORKSPACE_ACCOUNT.id, email: WORKSPACE_ACCOUNT.email, authSource: 'email' });

// Opens the set-up flow at a step, under reduced motion, signed in where the step lies past the account.
export async function openOnboardingAt(
  page: Page,
  step: string,
  core: CoreState,
  options: Pick<FreshMainOptions, 'viewport'> & { theme?: 'dark' | 'light' } = {},
) {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const index = ONBOARDING_STEPS.indexOf(step as (typeof ONBOARDING_STEPS)[number]);
  const seed: Record<string, string> = {
    'hesk:onboarding-progress': JSON.stringify({
      version: 1,
      currentStep: step,
      maxStepIndex: index,
      stepStatus: Object.fromEntries(ONBOARDING_STEPS.slice(0, index).map((id) => [id, 'done'])),
    }),
  };
  // The theme the user chose in settings; the flow itself keeps its own.
  if (options.theme) seed['zq-theme'] = options.theme;
  if (index > 1) {
    seed['hesk:enterprise'] = CONNECTION;
    core.token = WORKSPACE_TOKEN;
  }
  const opened = await openFreshMain(page, core, { seed, viewport: options.viewport });
  await expect(page.locator('[data-screen="onboarding"]')).toHaveAttribute('data-onboarding-step', step);
  return opened;
}
