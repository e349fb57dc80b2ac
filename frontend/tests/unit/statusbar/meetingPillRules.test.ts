import { describe, expect, it } from 'vitest';
import { elapsedText, formatElapsed, isClick, nextActive, nextStartedAt, pressMoved, type Press } from '../../../src/statusbar/meetingPillRules';

describe('formatElapsed', () => {
  it.each<[number, string]>([
    [0, '0:00'],
    [7_000, '0:07'],
    [59_999, '0:59'],
    [750_000, '12:30'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
    [36_005_000, '10:00:05'],
    [-5_000, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s ms', (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it('shows 0:00 for a start in the future or no start', () => {
    expect(elapsedText(10_000, 5_000)).toBe('0:00');
    expect(elapsedText(null, 5_000)).toBe('0:00');
  });
});

describe('applying a status', () => {
  it.each<[string, number | null, unknown, number | null]>([
    ['active with a start takes it', null, { active: true, started_at_ms: 500 }, 500],
    ['a newer start replaces the old', 100, { active: true, started_at_ms: 500 }, 500],
    ['active without a start keeps the time', 100, { active: true, started_at_ms: null }, 100],
    ['not active drops it', 100, { active: false, started_at_ms: 500 }, null],
    ['no active flag counts as not active', 100, {}, null],
    ['a payload that is no status changes nothing', 100, null, 100],
  ])('%s', (_name, current, status, next) => {
    expect(nextStartedAt(current, status)).toBe(next);
  });
});

describe('whether a meeting records', () => {
  // The pill says "Recording" only while one does, even before the engine sends a start time.
  it.each<[string, boolean, unknown, boolean]>([
    ['active without a start time', false, { active: true, started_at_ms: null }, true],
    ['active with one', false, { active: true, started_at_ms: 500 }, true],
    ['not active', true, { active: false, started_at_ms: 500 }, false],
    ['no active flag', true, {}, false],
    ['a payload that is no status', true, null, true],
    ['a payload that is no status, while idle', false, 'active', false],
  ])('%s', (_name, current, status, next) => {
    expect(nextActive(current, status)).toBe(next);
  });
});

describe('click against drag', () => {
  const press = (): Press => ({ x: 50, y: 20, moved: false });

  it.each<[string, [number, number][], boolean, boolean]>([
    ['no move is a click', [], false, true],
    ['4 px across is a click', [[54, 20]], false, true],
    ['4 px in both directions is a click', [[46, 24]], false, true],
    ['5 px across is a drag', [[55, 20]], true, false],
    ['5 px up is a drag', [[50, 15]], true, false],
    ['back after a drag is still a drag', [[56, 20], [50, 20]], true, false],
  ])('%s', (_name, moves, drags, clicks) => {
    const p = press();
    const started = moves.map(([x, y]) => pressMoved(p, x, y));
    expect(started.filter(Boolean).length).toBe(drags ? 1 : 0);
    expect(isClick(p)).toBe(clicks);
  });

  it('without a press there is neither', () => {
    expect(pressMoved(null, 100, 100)).toBe(false);
    expect(isClick(null)).toBe(false);
  });
});
