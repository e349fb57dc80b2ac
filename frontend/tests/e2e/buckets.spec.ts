import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { BLUE_ICON, ORANGE_ICON } from './harness/dashboardFixtures';
import type { Json } from './harness/fakeBridge';
import { callsOf, openProfilePage } from './harness/profileFixtures';
import { workspace } from './harness/workspaceServer';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

interface App {
  app_key: string;
  bucket_key: string;
  source: string;
  count: number;
}

// The workspace's filing, changed by set_app_bucket so the store's refetch reads it back.
function filing(refuse = false) {
  const apps: App[] = [
    { app_key: 'com.microsoft.VSCode', bucket_key: 'coding', source: 'ai', count: 42 },
    { app_key: 'C:/Tools/WindowsTerminal.exe', bucket_key: 'coding', source: 'user', count: 1 },
    { app_key: 'com.slack.Slack', bucket_key: 'messaging', source: 'ai', count: 17 },
    { app_key: 'com.linear.app', bucket_key: 'work_tracker', source: 'ai', count: 6 },
    { app_key: 'com.hidden.app', bucket_key: 'retired_bucket', source: 'ai', count: 99 },
  ];
  return {
    get_app_buckets: () => ({ buckets: ['coding', 'messaging', 'work_tracker', 'formal_writing', 'default'], apps: apps.map((a) => ({ ...a })) }) as Json,
    set_app_bucket: (args: Record<string, unknown>) => {
      if (refuse) throw new Error('the workspace refused the move');
      for (const app of apps) if (app.app_key === args.appKey) Object.assign(app, { bucket_key: String(args.bucketKey), source: 'user' });
      return null;
    },
    get_app_identity: (args: Record<string, unknown>) =>
      ({ 'com.microsoft.VSCode': { name: 'VS Code' }, 'com.slack.Slack': { name: 'Slack' } })[String(args.appKey)] ?? null,
    get_app_icon: (args: Record<string, unknown>) =>
      ({ 'com.microsoft.VSCode': BLUE_ICON, 'com.slack.Slack': ORANGE_ICON })[String(args.appKey)] ?? null,
  };
}

const column = (page: Page, label: string) => page.getByTestId('buckets').getByRole('region', { name: label, exact: true });
const card = (page: Page, name: string) => page.getByTestId('buckets').locator('.bk-card').filter({ hasText: name });
const cardNames = (page: Page, label: string) => column(page, label).locator('.bk-card-name');

test.beforeEach(async () => {
  await workspace.reset();
});

test('shows one column per listed bucket with its cards, and files a dragged card through the core', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Buckets', commands: filing() });
  await expect(cardNames(page, 'Coding')).toHaveText(['VS Code', 'WindowsTerminal']);
  await expect(column(page, 'Coding').locator('.bk-column-count')).toHaveText('2');
  await expect(card(page, 'WindowsTerminal')).toContainText('1 dictation');
  await expect(card(page, 'WindowsTerminal').locator('.bk-source')).toHaveText('you');
  await expect(card(page, 'VS Code')).toContainText('42 dictations');
  await expect(card(page, 'VS Code').locator('.bk-source')).toHaveText('AI');
  await expect(card(page, 'VS Code').locator('img')).toHaveAttribute('src', BLUE_ICON);
  await expect(column(page, 'Formal Writing')).toContainText('Drop apps here');
  // Filed under a bucket the answer does not list: in no column.
  await expect(page.getByTestId('buckets').locator('[data-app="com.hidden.app"]')).toHaveCount(0);

  // Held over the Messaging column, the column is the outlined drop target.
  await card(page, 'VS Code').hover();
  await page.mouse.down();
  const target = await column(page, 'Messaging').boundingBox();
  await page.mouse.move(target!.x + 100, target!.y + 150, { steps: 6 });
  await expect(column(page, 'Messaging')).toHaveClass(/bk-column--target/);
  await expect(card(page, 'VS Code')).toHaveClass(/bk-card--dragging/);
  await expect(page).toHaveScreenshot('buckets-drop-target-dark.png');
  await page.mouse.up();

  await expect(cardNames(page, 'Messaging')).toHaveText(['VS Code', 'Slack']);
  await expect(card(page, 'VS Code').locator('.bk-source')).toHaveText('you');
  await expect(page.getByTestId('buckets').locator('.bk-column--target')).toHaveCount(0);
  await expect(card(page, 'VS Code')).not.toHaveClass(/bk-card--dragging/);
  expect((await callsOf(bridge, 'set_app_bucket')).map((c) => c.args)).toEqual([{ appKey: 'com.microsoft.VSCode', bucketKey: 'messaging' }]);
});

test('an empty column accepts a drop', async ({ page }) => {
  // Wide enough that every column is in view.
  const { bridge } = await openProfilePage(page, { view: 'Buckets', commands: filing(), width: 1800 });
  await card(page, 'Slack').dragTo(column(page, 'Formal Writing'));
  await expect(cardNames(page, 'Formal Writing')).toHaveText(['Slack']);
  await expect(column(page, 'Messaging')).toContainText('Drop apps here');
  expect((await callsOf(bridge, 'set_app_bucket')).map((c) => c.args)).toEqual([{ appKey: 'com.slack.Slack', bucketKey: 'formal_writing' }]);
});

test('a card dropped on its own column is filed there again', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Buckets', commands: filing() });
  await card(page, 'WindowsTerminal').dragTo(column(page, 'Coding'), { targetPosition: { x: 136, y: 185 } });
  await expect.poll(async () => (await callsOf(bridge, 'set_app_bucket')).map((c) => c.args)).toEqual([
    { appKey: 'C:/Tools/WindowsTerminal.exe', bucketKey: 'coding' },
  ]);
  await expect(cardNames(page, 'Coding')).toHaveText(['VS Code', 'WindowsTerminal']);
});

test('a refused move puts the card back without a message', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Buckets', commands: filing(true) });
  await expect(cardNames(page, 'Messaging')).toHaveText(['Slack']);
  await card(page, 'Slack').dragTo(column(page, 'Coding'));
  await expect.poll(async () => (await callsOf(bridge, 'set_app_bucket')).length).toBe(1);
  await expect(cardNames(page, 'Messaging')).toHaveText(['Slack']);
  await expect(cardNames(page, 'Coding')).toHaveText(['VS Code', 'WindowsTerminal']);
  await expect(card(page, 'Slack').locator('.bk-source')).toHaveText('AI');
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(page.getByTestId('buckets').getByRole('status')).toHaveCount(0);
});

test('the ⋯ menu offers every other bucket and moves by keyboard alone', async ({ page }) => {
  const { bridge } = await openProfilePage(page, { view: 'Buckets', commands: filing() });
  const more = card(page, 'VS Code').getByRole('button', { name: 'Move VS Code to another bucket' });
  await expect(more).toHaveAttribute('title', 'Move to another bucket');
  await more.click();
  const menu = page.getByRole('menu');
  await expect(menu.getByRole('menuitem')).toHaveText(['Move to Messaging', 'Move to Work & Tasks', 'Move to Formal Writing', 'Move to General']);
  // A click outside closes it; a second press of ⋯ closes it too.
  await page.getByTestId('buckets').locator('h1').click();
  await expect(menu).toHaveCount(0);
  await more.click();
  await more.click();
  await expect(menu).toHaveCount(0);

  // Keyboard: Enter opens with the first entry focused, Escape closes back to the button.
  await more.focus();
  await page.keyboard.press('Enter');
  await expect(menu.getByRole('menuitem', { name: 'Move to Messaging' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(menu).toHaveCount(0);
  await expect(more).toBeFocused();
  expect(await callsOf(bridge, 'set_app_bucket')).toHaveLength(0);

  // Arrow keys wrap round; Tab walks the entries as well.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  await expect(menu.getByRole('menuitem', { name: 'Move to General' })).toBeFocused();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Tab');
  await expect(menu.getByRole('menuitem', { name: 'Move to Work & Tasks' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(menu).toHaveCount(0);
  await expect(cardNames(page, 'Work & Tasks')).toHaveText(['VS Code', 'App']);
  expect((await callsOf(bridge, 'set_app_bucket')).map((c) => c.args)).toEqual([{ appKey: 'com.microsoft.VSCode', bucketKey: 'work_tracker' }]);
});

test('a failed first fetch says the failure it got', async ({ page }) => {
  let cause = 'not signed in';
  const { clock } = await openProfilePage(page, {
    view: 'Buckets',
    commands: {
      get_app_buckets: () => {
        throw new Error(cause);
      },
    },
  });
  await expect(page.getByTestId('buckets').getByRole('status')).toHaveText(
    'Couldn’t load your app buckets: you’re signed out of the cloud workspace. Sign in again, then reopen this page.',
  );
  // The retry two seconds later meets another cause, and the page says that one.
  cause = 'Could not resolve host: cloud.example.test';
  await clock.runFor(2_000);
  await expect(page.getByTestId('buckets').getByRole('status')).toHaveText(
    'Couldn’t load your app buckets. Couldn’t reach the server — check your internet and try again.',
  );
});

test('no apps yet shows the empty text', async ({ page }) => {
  await openProfilePage(page, { view: 'Buckets', commands: { get_app_buckets: { reply: { buckets: ['coding'], apps: [] } } } });
  await expect(page.getByTestId('buckets').getByRole('status')).toHaveText('Dictate into your apps and they’ll show up here, grouped by bucket.');
});
