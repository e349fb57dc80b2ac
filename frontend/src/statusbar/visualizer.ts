// The voice pill's level meter: 15 bars whose heights follow the microphone level while
// recording and a travelling bump while processing. Heights are vertical scales in 0.14..1.
import { isPolishingPhase } from './pillState';

export const BAR_COUNT = 15;
export const BAR_FLOOR = 0.14;

const MIDDLE = (BAR_COUNT - 1) / 2;

// Taller in the middle, 0.35 at the edges.
export function envelope(i: number): number {
  const n = Math.abs(i - MIDDLE) / MIDDLE;
  return 0.35 + (1 - n * n) * 0.65;
}

export type VisualizerMode = { kind: 'recording' } | { kind: 'processing'; phase: string };

// Bar heights at t seconds after the animation began, for the newest voice level.
export function barHeights(mode: VisualizerMode, t: number, level: number): number[] {
  const amplitude = Math.min(1, Math.sqrt(Math.max(0, level)) * 0.95);
  const heights: number[] = [];
  if (mode.kind === 'recording') {
    for (let i = 0; i < BAR_COUNT; i++) {
      const wave = 0.5 + 0.5 * Math.sin(6 * t - 0.55 * i);
      const peak = BAR_FLOOR + amplitude * envelope(i) * (1 - BAR_FLOOR);
      heights.push(BAR_FLOOR + (peak - BAR_FLOOR) * wave);
    }
    return heights;
  }
  const polishing = isPolishingPhase(mode.phase);
  const speed = polishing ? 1.9 : 1.2;
  const period = polishing ? 1.2 : 1;
  const sharpness = polishing ? 3.5 : 6;
  const gain = polishing ? 0.85 : 0.5;
  const position = (t * speed) % period;
  for (let i = 0; i < BAR_COUNT; i++) {
    const distance = Math.abs(i / (BAR_COUNT - 1) - position);
    heights.push(BAR_FLOOR + Math.max(0, 1 - distance * sharpness) * envelope(i) * gain);
  }
  return heights;
}

// The transform a bar is drawn with: never below the floor, three decimals.
export const barScale = (height: number): string => `scaleY(${Math.max(BAR_FLOOR, height).toFixed(3)})`;

export function barOpacity(mode: VisualizerMode, level: number): number {
  return mode.kind === 'recording' ? 0.62 + level * 0.38 : 0.9;
}

export const restingHeights = (): number[] => new Array<number>(BAR_COUNT).fill(BAR_FLOOR);
