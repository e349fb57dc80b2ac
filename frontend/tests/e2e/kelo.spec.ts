import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { HOUR, MINUTE, NOW } from './harness/dashboardFixtures';
import type { Json } from './harness/fakeBridge';
import { KELO_TESTER, callsOf, openProfilePage } from './harness/profileFixtures';
import { idleSnapshot } from './harness/snapshots';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

const at = (ms: number) => new Date(NOW - ms).toISOString();
const threads: Json[] = [
  { id: 't-release', title: 'Release checklist', preview: 'Draft the notes for 2.5', lastMessageAt: at(12 * MINUTE) },
  { id: 't-index', title: 'Database questions', preview: 'Which Postgres index fits the audit table?', updatedAt: at(5 * HOUR) },
  { id: 't-untitled', preview: 'Summarise the stand-up', createdAt: at(30 * HOUR) },
];
const messages: Record<string, Json> = {
  't-release': {
    title: 'Release checklist',
    messages: [
      { id: 'm1', role: 'user', content: 'What is left before we ship 2.5?' },
      {
        id: 'm2',
        role: 'assistant',
        content: 'Three things remain:\n\n- **Sign** the Windows build\n- Update `CHANGELOG.md`\n- Tell support\n\n<b>not bold</b> stays text.',
      },
    ],
  },
  't-index': { title: 'Database questions', messages: [] },
};

function assistant(list: Json[] = threads) {
  return {
    kelo_list_threads: { reply: { data: { threads: list } } },
    kelo_thread_messages: (args: Record<string, unknown>) => ({ data: messages[String(args.threadId)] ?? null }),
    kelo_set_active_thread: { reply: null },
  };
}

const view = (page: Page) => page.getByTestId('kelo');
const entries = (page: Page) => view(page).locator('.kelo-thread');

test.beforeEach(async () => {
  await workspace.reset();
});

test('opens the first thread, makes it active and draws the replies as markdown', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, commands: assistant() });
  await expect(view(page).locator('.kelo-reader-title')).toHaveText('Release checklist');
  await expect(entries(page).first()).toHaveAttribute('aria-current', 'true');
  await expect(entries(page).locator('.kelo-thread-title')).toHaveText(['Release checklist', 'Database questions', 'Untitled chat']);
  await expect(entries(page).locator('.kelo-thread-time')).toHaveText(['12m', '5h', 'Yesterday']);
  expect((await callsOf(bridge, 'kelo_set_active_thread')).map((c) => c.args)).toEqual([{ threadId: 't-release' }]);
  expect((await callsOf(bridge, 'kelo_thread_messages')).map((c) => c.args)).toEqual([{ threadId: 't-release' }]);

  await expect(view(page).locator('[data-role="user"]')).toHaveText('What is left before we ship 2.5?');
  const reply = view(page).locator('[data-role="assistant"] .kelo-md');
  await expect(reply.locator('li')).toHaveText(['Sign the Windows build', 'Update CHANGELOG.md', 'Tell support']);
  await expect(reply.locator('strong')).toHaveText('Sign');
  await expect(reply.locator('code')).toHaveText('CHANGELOG.md');
  await expect(reply).toContainText('<b>not bold</b> stays text.');
  await expect(reply.locator('b')).toHaveCount(0);
  await expect(page).toHaveScreenshot('kelo-thread-open-dark.png');
  // With a display the key works: no notice.
  await expect(view(page).getByRole('note')).toHaveCount(0);

  // Another thread with no messages yet.
  await entries(page).nth(1).click();
  await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('No messages yet');
  await expect(view(page).locator('.kelo-reader-empty p')).toHaveText('Hold Ctrl and speak to continue this chat.');
  expect((await callsOf(bridge, 'kelo_set_active_thread')).map((c) => c.args)).toEqual([{ threadId: 't-release' }, { threadId: 't-index' }]);
});

test('New clears the active thread in the core and shows Start a new chat; a failed read shows the empty text', async ({ page }) => {
  const { bridge } = await openProfilePage(page, {
    view: 'Kelo',
    email: KELO_TESTER,
    commands: { ...assistant(), kelo_set_active_thread: { reject: 'assistant offline' } },
  });
  await expect(view(page).locator('[data-role="user"]')).toBeVisible();
  await view(page).getByRole('button', { name: 'New', exact: true }).click();
  await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('Start a new chat');
  await expect(view(page).locator('.kelo-reader-empty p')).toHaveText('Hold Ctrl and speak to begin.');
  await expect(view(page).locator('.kelo-reader-title')).toHaveText('New chat');
  await expect(entries(page).locator('[aria-current]')).toHaveCount(0);
  await expect(view(page).locator('.kelo-thread--active')).toHaveCount(0);
  expect((await callsOf(bridge, 'kelo_set_active_thread')).map((c) => c.args)).toEqual([{ threadId: 't-release' }, { threadId: null }]);

  // The untitled thread's messages cannot be read: the empty-thread text, titled "New chat".
  await entries(page).nth(2).click();
  await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('No messages yet');
  await expect(view(page).locator('.kelo-reader-title')).toHaveText('New chat');
});

test('search keeps a thread that matches only by its preview', async ({ page }) => {
  await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, commands: assistant() });
  const search = view(page).getByPlaceholder('Search chats…');
  await search.fill('  POSTGRES ');
  await expect(entries(page).locator('.kelo-thread-title')).toHaveText(['Database questions']);
  await search.fill('nothing of the sort');
  await expect(view(page)).toContainText('No chats match your search.');
  await search.fill('');
  await expect(entries(page)).toHaveCount(3);
});

for (const theme of ['dark', 'light'] as const) {
  test(`a failed list read shows no chats yet (${theme})`, async ({ page }) => {
    await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, theme, commands: { ...assistant([]), kelo_list_threads: { reject: 'offline' } } });
    await expect(view(page).locator('.kelo-threads-empty')).toHaveText('No chats yet.Hold Ctrl and speak to start one.');
    await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('Start a new chat');
    await expect(page).toHaveScreenshot(`kelo-empty-${theme}.png`);
  });
}

for (const c of [
  { platform: 'windows', hold: 'Ctrl', next: 'Ctrl+N' },
  { platform: 'linux', hold: 'Ctrl', next: 'Ctrl+N' },
  { platform: 'macos', hold: '⌃', next: '⌃N' },
]) {
  test(`key hints on ${c.platform}`, async ({ page }) => {
    await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, platform: c.platform, commands: assistant() });
    await expect(view(page).getByTestId('kelo-hints').locator('kbd')).toHaveText([c.hold, c.next]);
    await expect(view(page).getByTestId('kelo-hints')).toHaveText(`${c.hold} same chat${c.next} new chat`);
    await expect(view(page).locator('.kelo-reader-foot')).toHaveText(`Hold ${c.hold} to continue this chat · ${c.next} to start a new one`);
  });
}

test('the hints give way in a narrow window', async ({ page }) => {
  await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, width: 767, commands: assistant() });
  await expect(view(page).getByTestId('kelo-hints')).toBeHidden();
  await expect(view(page).getByText('Approved accounts only')).toHaveAttribute('title', 'The Kelo channel is limited to approved PRAVIK accounts');
});

type Box = { x: number; y: number; width: number; height: number };
const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// What the smallest window must still give the page: key hints clear of a subtitle that keeps its
// one line, each hint on one line, a message pane wide enough to read, and the whole page inside
// the content area with nothing to scroll.
async function expectRoomInSmallestWindow(page: Page) {
  const header = await view(page).evaluate((root) => {
    const box = (r: DOMRect) => ({ x: r.x, y: r.y, width: r.width, height: r.height });
    const text = document.createRange();
    text.selectNodeContents(root.querySelector('.kelo-page-titles p')!);
    const hints = root.querySelector('[data-testid="kelo-hints"]')!;
    return {
      subtitle: box(text.getBoundingClientRect()),
      subtitleLines: text.getClientRects().length,
      hints: box(hints.getBoundingClientRect()),
      hintLines: [...hints.children].map((hint) => hint.getClientRects().length),
    };
  });
  expect(overlaps(header.subtitle, header.hints), 'the hints cover the subtitle').toBe(false);
  expect(header.subtitleLines).toBe(1);
  expect(header.hintLines).toEqual([1, 1]);
  expect((await view(page).locator('.kelo-reader').boundingBox())!.width).toBeGreaterThanOrEqual(260);
  expect(await page.locator('#main-content').evaluate((el) => el.scrollHeight - el.clientHeight)).toBe(0);
  const mat = (await page.locator('.main-content').boundingBox())!;
  const foot = (await view(page).locator('.kelo-reader-foot').boundingBox())!;
  expect(foot.y + foot.height).toBeLessThanOrEqual(mat.y + mat.height);
}

test('the smallest window keeps the hints off the subtitle and room for the messages', async ({ page }) => {
  await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, width: 780, height: 580, commands: assistant() });
  await expect(view(page).locator('[data-role="assistant"] .kelo-md li')).toHaveCount(3);
  await expect(view(page).getByTestId('kelo-hints')).toBeVisible();
  await expectRoomInSmallestWindow(page);
  await expect(page).toHaveScreenshot('kelo-thread-open-780-dark.png');
});

test('the smallest window shows the empty page whole (light)', async ({ page }) => {
  await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, width: 780, height: 580, theme: 'light', commands: assistant([]) });
  await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('Start a new chat');
  await expectRoomInSmallestWindow(page);
  await expect(page).toHaveScreenshot('kelo-empty-780-light.png');
});

test('the thread list and New work by keyboard', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, commands: assistant() });
  await expect(view(page).locator('[data-role="user"]')).toBeVisible();
  await view(page).getByRole('button', { name: 'New', exact: true }).focus();
  await page.keyboard.press('Enter');
  await expect(view(page).locator('.kelo-reader-empty h3')).toHaveText('Start a new chat');
  await page.keyboard.press('Tab');
  await expect(view(page).getByPlaceholder('Search chats…')).toBeFocused();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await expect(entries(page).nth(1)).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(view(page).locator('.kelo-reader-title')).toHaveText('Database questions');
  await expect(entries(page).nth(1)).toHaveAttribute('aria-current', 'true');
  expect((await callsOf(bridge, 'kelo_set_active_thread')).map((c) => c.args)).toEqual([{ threadId: 't-release' }, { threadId: null }, { threadId: 't-index' }]);
});

test('the page goes away as soon as the sidebar stops offering it', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Kelo', email: KELO_TESTER, commands: assistant() });
  await expect(view(page).locator('[data-role="user"]')).toBeVisible();
  // The stored account changes to one off the list; the next render must not keep the page.
  await page.evaluate(() => {
    const record = JSON.parse(localStorage.getItem('hesk:enterprise') ?? '{}');
    localStorage.setItem('hesk:enterprise', JSON.stringify({ ...record, email: 'someone-else@example.test' }));
  });
  await bridge.fire('app-state', { state: 'idle', platform: 'windows', microphone_granted: true, history: [] });
  await expect(page.locator('[data-screen="main-layout"]')).toHaveAttribute('data-view', 'dashboard');
  await expect(view(page)).toHaveCount(0);
  await expect(page.locator('.sb-root').getByRole('button', { name: 'Kelo', exact: true })).toHaveCount(0);
});

test('without a display the page says its key cannot work', async ({ page }) => {
  const headless = idleSnapshot({ platform: 'linux', input_monitoring_granted: false });
  await openProfilePage(page, {
    view: 'Kelo',
    email: KELO_TESTER,
    platform: 'linux',
    commands: { ...assistant(), bootstrap: { reply: headless }, get_snapshot: { reply: headless } },
  });
  const notice = view(page).getByRole('note');
  await expect(notice).toContainText('Kelo is voice-only: you talk to it by holding Ctrl.');
  await expect(notice).toContainText('This session has no display, so Tolvane cannot watch the keyboard');
});
