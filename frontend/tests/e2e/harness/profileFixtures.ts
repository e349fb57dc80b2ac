// Shared by the Learnings, Buckets and Kelo browser tests: a signed-in main window on a paused
// clock with the profile and assistant commands answered by the test, opened on one page.
import { expect, type Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer } from './fakeBridge';
import { enterpriseStatus, storeConnection } from './workspaceServer';
import { idleSnapshot } from './snapshots';

export const KELO_TESTER = 'kelo-tester@example.test';

export interface ProfileOpenOptions {
  view: 'Learnings' | 'Buckets' | 'Kelo';
  commands?: Record<string, Answer>;
  theme?: 'dark' | 'light';
  platform?: string;
  email?: string;
  width?: number;
  height?: number;
}

export async function openProfilePage(page: Page, options: ProfileOpenOptions): Promise<{ bridge: FakeBridge; clock: Page['clock'] }> {
  await page.setViewportSize({ width: options.width ?? 1100, height: options.height ?? 720 });
  const clock = await controlClock(page);
  await storeConnection(page, options.email ? { email: options.email } : {});
  await page.addInitScript((theme) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', theme);
    localStorage.setItem('hesk:guide-opened', '1');
  }, options.theme ?? 'dark');
  const snapshot = idleSnapshot({ platform: options.platform ?? 'windows' });
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: snapshot },
      get_snapshot: { reply: snapshot },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_history: { reply: [] },
      list_vocabulary: { reply: { terms: [], total: 0 } },
      list_vocabulary_aliases: { reply: { aliases: [] } },
      get_app_identity: { reply: null },
      get_app_icon: { reply: null },
      ...(options.commands ?? {}),
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  await page.locator('.sb-root').getByRole('button', { name: options.view === 'Learnings' ? 'Learnings New' : options.view, exact: true }).click();
  await expect(page.locator('[data-screen="main-layout"]')).toHaveAttribute('data-view', options.view.toLowerCase());
  return { bridge, clock };
}

export const callsOf = async (bridge: FakeBridge, name: string) => (await bridge.invoked()).filter((c) => c.name === name);
