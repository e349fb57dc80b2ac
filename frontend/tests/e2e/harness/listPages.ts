// The main window opened on one of its list pages (History, Vocabulary), signed in, on the paused
// page clock, with the fake bridge answering the commands a test gives on top of the defaults.
import type { Page } from '@playwright/test';
import { expect } from './test';
import { WINDOW_PAGES } from '../../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './fakeBridge';
import { enterpriseStatus, storeConnection } from './workspaceServer';
import { idleSnapshot } from './snapshots';

// The paused clock's moment (controlClock): 09:00 UTC on 1 March 2025.
export const CLOCK_START = Date.parse('2025-03-01T09:00:00Z');
export const MINUTE_MS = 60_000;
export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;

const idle: Json = idleSnapshot({ total_words: 0, daily_streak: 0 });

export interface ListPage {
  bridge: FakeBridge;
  clock: Page['clock'];
}

export async function openListPage(
  page: Page,
  view: 'History' | 'Vocabulary',
  commands: Record<string, Answer>,
  theme: 'dark' | 'light' = 'dark',
): Promise<ListPage> {
  await page.setViewportSize({ width: 940, height: 680 });
  const clock = await controlClock(page);
  await storeConnection(page);
  await page.addInitScript((t) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', t);
  }, theme);
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: idle },
      get_snapshot: { reply: idle },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_history: { reply: [] },
      get_app_icon: { reply: null },
      get_app_identity: { reply: null },
      get_recording_audio_bytes: { reply: [] },
      list_vocabulary: { reply: { terms: [], total: 0 } },
      list_vocabulary_aliases: { reply: { aliases: [] } },
      ...commands,
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await page.locator('.sb-root').getByRole('button', { name: view, exact: true }).click();
  return { bridge, clock };
}

export async function navigateTo(page: Page, view: string): Promise<void> {
  await page.locator('.sb-root').getByRole('button', { name: view, exact: true }).click();
}

// A mono 16-bit WAV of a soft tone, long enough to be still playing while a test looks.
export function wavBytes(seconds = 3, rate = 8_000): number[] {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(44 + samples * 2);
  data.write('RIFF', 0, 'ascii');
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write('WAVE', 8, 'ascii');
  data.write('fmt ', 12, 'ascii');
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write('data', 36, 'ascii');
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(900 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return [...data];
}

// The main window's views with what shows each is drawn (the vocabulary fixture holds
// "Kubernetes"), then the account dialog and every settings section: `visit` is called on each,
// with its name.
const MAIN_VIEWS = [
  ['Dashboard', '.main-content'],
  ['History', '[data-view-page="history"]'],
  ['Vocabulary', '.vx-card[data-term="Kubernetes"]'],
  ['Insights', '[data-testid="insights"]'],
  ['Learnings', '.main-content'],
  ['Buckets', '.main-content'],
] as const;
const SETTINGS_SECTIONS = ['appearance', 'hotkeys', 'models', 'notifications', 'permissions', 'enterprise', 'debug', 'about', 'writing', 'developer'];

export async function walkMainWindow(page: Page, bridge: FakeBridge, visit: (name: string) => Promise<void>): Promise<void> {
  for (const [view, ready] of MAIN_VIEWS) {
    await navigateTo(page, view === 'Learnings' ? 'Learnings New' : view);
    await expect(page.locator(ready).first()).toBeVisible();
    await visit(view);
  }
  await page.locator('.hdr-avatar-btn').click();
  await expect(page.getByRole('dialog', { name: 'Account' })).toBeVisible();
  await visit('account');
  await page.keyboard.press('Escape');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  for (const section of SETTINGS_SECTIONS) {
    await expect.poll(() => bridge.fire('nav-settings', { section })).toBeGreaterThan(0);
    await expect(settings).toHaveAttribute('data-section', section);
    await visit(`settings ${section}`);
  }
}
