import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin } from './harness/fakeBridge';
import { enterpriseStatus, storeConnection, workspace } from './harness/workspaceServer';

const progress = (event: Record<string, unknown>) => ({ event: 'updater://download-progress', payload: { rid: 7, ...event } });

test('an update found by the daily check is downloaded, announced, and installable from the About row', async ({ page }) => {
  const clock = await controlClock(page);
  await workspace.reset();
  await storeConnection(page);
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: { state: 'idle', platform: 'windows', microphone_granted: true } },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
    },
    operations: {
      'updater:check': { reply: { rid: 7, version: '2.5.0' } },
      'updater:download': {
        reply: null,
        events: [progress({ event: 'Started', contentLength: 1000 }), progress({ event: 'Progress', chunkLength: 400 }), progress({ event: 'Finished' })],
      },
      'updater:install': { reject: 'signature did not verify' },
      'process:restart': { reply: null },
    },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES.main}`);
  const row = page.getByTestId('software-update');
  await expect(row).toContainText('Check for available updates');

  const calls = async (name: string) => (await bridge.log()).filter((c) => c.kind === 'call' && c.name === name).length;
  await clock.runFor(9_999);
  expect(await calls('updater:check')).toBe(0);
  await clock.runFor(1);
  await expect
    .poll(async () => (await bridge.emitted()).filter((e) => e.name === 'auto-update-ready'))
    .toEqual([{ name: 'auto-update-ready', args: { version: '2.5.0', message: 'Update 2.5.0 downloaded. Restart Tolvane to use it.' } }]);
  expect(await page.evaluate(() => localStorage.getItem('tolvane:auto-update:ready-version'))).toBe('2.5.0');
  expect(await calls('updater:download')).toBe(1);

  // The row on its own: check, download with progress, relaunch (which fails here).
  await row.getByRole('button', { name: 'Check' }).click();
  await expect(row).toContainText('Version 2.5.0 is available');
  await row.getByRole('button', { name: 'Install Update' }).click();
  await expect(row).toContainText('Update downloaded — relaunch to finish');
  await row.getByRole('button', { name: 'Relaunch' }).click();
  await expect(row).toContainText('signature did not verify');
  await expect(row).toHaveAttribute('data-status', 'error');

  // The pill's restart request reaches the scheduler, whose failure goes back to the pill.
  await bridge.fire('tolvane://apply-update', { requestedAt: 1 });
  await expect
    .poll(async () => (await bridge.emitted()).filter((e) => e.name === 'tolvane://apply-update-failed'))
    .toEqual([{ name: 'tolvane://apply-update-failed', args: { message: 'signature did not verify' } }]);
  expect(await calls('process:restart')).toBe(0);

  // After a reload the waiting update is still known.
  await page.reload();
  await expect(page.getByTestId('software-update')).toContainText('Update downloaded — relaunch to finish');
});
