import { describe, expect, it } from 'vitest';
import { toastLane, type Box } from '../../../src/shell/toastPlacement';

const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, width, height });

describe('the toast lane', () => {
  const bottomError = box(700, 640, 360, 60);
  const topError = box(700, 64, 360, 60);
  it.each<[string, Box[], Box[], Box[], 'bottom' | 'top']>([
    ['no field under the toasts', [bottomError], [topError], [box(20, 20, 200, 30)], 'bottom'],
    ['the question box under the error', [bottomError], [topError], [box(680, 660, 300, 40)], 'top'],
    ['edges that only touch do not cover', [bottomError], [topError], [box(700, 700, 300, 40)], 'bottom'],
    ['fields under both lanes: the bottom one stays', [bottomError], [topError], [box(680, 660, 300, 40), box(690, 80, 100, 20)], 'bottom'],
    ['no toast at all', [], [], [box(0, 0, 1000, 1000)], 'bottom'],
    ['any one of several toasts', [box(300, 660, 400, 50), bottomError], [box(300, 64, 400, 50), topError], [box(320, 670, 50, 20)], 'top'],
  ])('%s', (_name, bottom, top, fields, lane) => {
    expect(toastLane(bottom, top, fields)).toBe(lane);
  });
});
