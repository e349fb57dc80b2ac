// Shared by the dashboard and insights browser tests: a main window signed in to the fake
// workspace server on a paused clock, answering the history and vocabulary from the test's rows,
// and a small WAV of a pure tone the tests play through the bridge.
import type { Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './fakeBridge';
import { enterpriseStatus, storeConnection } from './workspaceServer';
import { idleSnapshot } from './snapshots';

// The paused clock's instant (controlClock): 09:00 UTC on Saturday 1 March 2025.
export const NOW = Date.parse('2025-03-01T09:00:00Z');
export const MINUTE = 60_000;
export const HOUR = 3_600_000;
export const DAY = 86_400_000;

// 8 kHz, 8-bit mono PCM of a 440 Hz tone, as the core's saved recordings are plain WAV files.
export function toneWav(seconds: number): number[] {
  const rate = 8_000;
  const samples = Math.round(rate * seconds);
  const bytes = new Uint8Array(44 + samples);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate, true);
  view.setUint16(32, 1, true);
  view.setUint16(34, 8, true);
  text(36, 'data');
  view.setUint32(40, samples, true);
  for (let i = 0; i < samples; i += 1) bytes[44 + i] = 128 + Math.round(60 * Math.sin((2 * Math.PI * 440 * i) / rate));
  return [...bytes];
}

export interface DashboardOpenOptions {
  history?: Json[];
  terms?: Json[];
  aliases?: Json[];
  layout?: 'split' | 'editorial';
  theme?: 'dark' | 'light';
  guideOpened?: boolean;
  width?: number;
  height?: number;
  commands?: Record<string, Answer>;
  // Holds every get_history answer until the test releases it.
  holdHistory?: boolean;
}

export interface DashboardOpened {
  bridge: FakeBridge;
  clock: Page['clock'];
  opened: string[];
  releaseHistory: () => void;
}

export async function openDashboard(page: Page, options: DashboardOpenOptions = {}): Promise<DashboardOpened> {
  await page.setViewportSize({ width: options.width ?? 940, height: options.height ?? 680 });
  const clock = await controlClock(page);
  await storeConnection(page);
  const seed = { theme: options.theme ?? 'dark', layout: options.layout ?? 'editorial', guide: options.guideOpened ?? false };
  await page.addInitScript((s) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', s.theme);
    localStorage.setItem('hesk:dashboard-layout', s.layout);
    if (s.guide) localStorage.setItem('hesk:guide-opened', '1');
  }, seed);
  const opened: string[] = [];
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => {
    release = resolve;
  });
  if (!options.holdHistory) release();
  const rows = options.history ?? [];
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: idleSnapshot() },
      get_snapshot: { reply: idleSnapshot() },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_history: async (args) => {
        await held;
        const before = typeof args.before === 'number' ? args.before : Infinity;
        const limit = typeof args.limit === 'number' ? args.limit : 200;
        return rows.filter((r) => (r as { timestamp_ms: number }).timestamp_ms < before).slice(0, limit);
      },
      list_vocabulary: { reply: { terms: options.terms ?? [], total: (options.terms ?? []).length } },
      list_vocabulary_aliases: { reply: { aliases: options.aliases ?? [] } },
      get_app_identity: { reply: null },
      get_app_icon: { reply: null },
      get_recording_audio_bytes: { reply: null },
      open_external: (args) => {
        opened.push(String(args.url));
        return null;
      },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  return { bridge, clock, opened, releaseHistory: release };
}

// Small app icons: 4×4 PNGs in a blue and an orange.
export const BLUE_ICON = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGPwz/sARwzEcQCvYhrRgXaE9QAAAABJRU5ErkJggg==';
export const ORANGE_ICON = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4UGEDRwzEcQC2EhpBnF67JwAAAABJRU5ErkJggg==';
