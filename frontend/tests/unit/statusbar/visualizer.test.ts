import { describe, expect, it } from 'vitest';
import { barHeights, barOpacity, barScale, envelope } from '../../../src/statusbar/visualizer';

const rounded = (values: number[]) => values.map((v) => Number(v.toFixed(4)));

describe('level visualiser', () => {
  it('the envelope is 1 in the middle and 0.35 at the edges', () => {
    expect(envelope(7)).toBe(1);
    expect(envelope(0)).toBeCloseTo(0.35, 10);
    expect(envelope(14)).toBeCloseTo(0.35, 10);
    expect(envelope(0)).toBeCloseTo(envelope(14), 12);
  });

  it('recording at t = 0 with full level follows the wave and the envelope', () => {
    // A = min(1, sqrt(1) * 0.95) = 0.95; bar 0: wave 0.5, peak 0.14 + 0.95 * 0.35 * 0.86.
    const heights = barHeights({ kind: 'recording' }, 0, 1);
    const peak0 = 0.14 + 0.95 * 0.35 * 0.86;
    expect(heights[0]).toBeCloseTo(0.14 + (peak0 - 0.14) * 0.5, 10);
    const wave7 = 0.5 + 0.5 * Math.sin(-0.55 * 7);
    expect(heights[7]).toBeCloseTo(0.14 + 0.95 * 0.86 * wave7, 10);
    expect(heights).toHaveLength(15);
  });

  it('recording in silence rests every bar at the floor', () => {
    expect(rounded(barHeights({ kind: 'recording' }, 1.234, 0))).toEqual(new Array(15).fill(0.14));
  });

  it('a quarter level gives amplitude sqrt(0.25) * 0.95', () => {
    const t = Math.PI / 12; // sin(6t) = 1 for bar 0
    const h = barHeights({ kind: 'recording' }, t, 0.25)[0];
    expect(h).toBeCloseTo(0.14 + 0.5 * 0.95 * 0.35 * 0.86, 10);
  });

  it.each([
    { name: 'transcribing', phase: 'stt', t: 0.25, bump: 0.3, sharpness: 6, gain: 0.5 },
    { name: 'polishing', phase: 'server_polish', t: 0.5, bump: 0.95, sharpness: 3.5, gain: 0.85 },
    { name: 'polishing wraps its period', phase: 'llm', t: 1, bump: 0.7, sharpness: 3.5, gain: 0.85 },
  ])('processing ($name) draws a bump at (t * speed) mod period', ({ phase, t, bump, sharpness, gain }) => {
    const heights = barHeights({ kind: 'processing', phase }, t, 0.5);
    heights.forEach((h, i) => {
      const expected = 0.14 + Math.max(0, 1 - Math.abs(i / 14 - bump) * sharpness) * envelope(i) * gain;
      expect(h, `bar ${i}`).toBeCloseTo(expected, 10);
    });
  });

  it('bars are drawn with three decimals and never below the floor', () => {
    expect(barScale(0.5)).toBe('scaleY(0.500)');
    expect(barScale(0.123456)).toBe('scaleY(0.140)');
    expect(barScale(0.98765)).toBe('scaleY(0.988)');
  });

  it('opacity follows the level while recording and is fixed while processing', () => {
    expect(barOpacity({ kind: 'recording' }, 0.5)).toBeCloseTo(0.81, 10);
    expect(barOpacity({ kind: 'processing', phase: 'stt' }, 0.5)).toBe(0.9);
  });
});
