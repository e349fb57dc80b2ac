import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer } from './harness/fakeBridge';
import { CLOCK_START } from './harness/listPages';
import { lowContrastTexts } from './harness/contrast';

const SHOT = { timeout: 30_000 };

async function openPill(page: Page, commands: Record<string, Answer> = {}) {
  await page.setViewportSize({ width: 232, height: 52 });
  const clock = await controlClock(page);
  const bridge = await FakeBridge.install(page, {
    label: 'meeting-pill',
    commands: { meeting_engine_get_status: { reply: { active: false, session_id: null } }, focus_main_from_pill: { reply: null }, ...commands },
  });
  await page.goto(`${origin()}/${WINDOW_PAGES['meeting-pill']}`);
  const pill = page.locator('[data-window="meeting-pill"]');
  await expect(pill).toBeVisible();
  return { bridge, clock, pill, time: page.getByTestId('meeting-pill-clock') };
}

const shellCalls = async (bridge: FakeBridge) => (await bridge.log()).filter((c) => c.kind === 'call').map((c) => c.name);
const invokedNames = async (bridge: FakeBridge) => (await bridge.invoked()).map((c) => c.name);

test('the clock runs from the engine start time on the paused page clock', async ({ page }) => {
  const { bridge, clock, pill, time } = await openPill(page);
  // No meeting runs: the pill says so, with no clock and no recording dot.
  await expect(pill).toHaveText('No meeting recording');
  await expect(time).toHaveCount(0);
  await expect(pill).not.toHaveAttribute('data-recording');
  await expect(pill).toHaveAttribute('title', 'Click to open Tolvane · drag to move');
  expect(await lowContrastTexts(page)).toEqual([]);
  await expect(page).toHaveScreenshot('meeting-pill-idle.png', SHOT);

  await bridge.fire('meeting-engine-state', { active: true, session_id: 'local-1', started_at_ms: CLOCK_START - 3_725_000 });
  await expect(time).toHaveText('1:02:05');
  await expect(pill).toContainText('Recording');
  await clock.runFor(1_000);
  await expect(time).toHaveText('1:02:06');
  expect(await lowContrastTexts(page)).toEqual([]);
  await expect(page).toHaveScreenshot('meeting-pill-running.png', SHOT);
  // Active without a start time keeps the time shown.
  await bridge.fire('meeting-engine-state', { active: true, session_id: 'local-1', started_at_ms: null });
  await clock.runFor(1_000);
  await expect(time).toHaveText('1:02:07');
  // A start time ahead of the clock shows 0:00.
  await bridge.fire('meeting-engine-state', { active: true, session_id: 'local-1', started_at_ms: CLOCK_START + 60_000 });
  await expect(time).toHaveText('0:00');
  // The page clock has run 2 s by now.
  await bridge.fire('meeting-engine-state', { active: true, session_id: 'local-1', started_at_ms: CLOCK_START + 2_000 - 59_999 });
  await expect(time).toHaveText('0:59');
  await clock.runFor(1_000);
  await expect(time).toHaveText('1:00');
  // The meeting ends: back to saying none records.
  await bridge.fire('meeting-engine-state', { active: false, session_id: null, started_at_ms: CLOCK_START - 10_000 });
  await expect(pill).toHaveText('No meeting recording');
  await expect(time).toHaveCount(0);
});

test('a failed status read leaves the pill idle and the next event starts the clock', async ({ page }) => {
  const { bridge, pill, time } = await openPill(page, { meeting_engine_get_status: { reject: 'meeting engine lock poisoned' } });
  await expect(pill).toHaveText('No meeting recording');
  await bridge.fire('meeting-engine-state', { active: true, session_id: 'local-1', started_at_ms: CLOCK_START - 12_000 });
  await expect(time).toHaveText('0:12');
});

test('a click (even one that moves 4 px) brings the main window forward', async ({ page }) => {
  const { bridge, pill } = await openPill(page);
  const box = (await pill.boundingBox())!;
  await page.mouse.move(box.x + 60, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 64, box.y + 24);
  await page.mouse.up();
  await expect.poll(() => invokedNames(bridge)).toContain('focus_main_from_pill');
  expect(await shellCalls(bridge)).not.toContain('window:start_dragging');
});

test('a press that moves 5 px moves the window and opens nothing', async ({ page }) => {
  const { bridge, pill } = await openPill(page);
  const box = (await pill.boundingBox())!;
  await page.mouse.move(box.x + 60, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + 25);
  await expect.poll(() => shellCalls(bridge)).toContain('window:start_dragging');
  await page.mouse.move(box.x + 90, box.y + 25);
  await page.mouse.up();
  expect((await shellCalls(bridge)).filter((n) => n === 'window:start_dragging')).toHaveLength(1);
  // A right-button press is neither.
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  expect(await invokedNames(bridge)).not.toContain('focus_main_from_pill');
});
