// One frame of the voice pill's work: the 15 bar heights with their transforms, and the window
// size decision. Target: well under 0.1 ms together, so the pill keeps up with the display.
// Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import { cardSizeFor, sizeRequest, windowSize, type Size } from '../src/statusbar/pillSize';
import type { PillState } from '../src/statusbar/pillState';
import { barHeights, barScale } from '../src/statusbar/visualizer';

const processing: PillState = { kind: 'processing', phase: 'server_polish' };
let last: Size | null = null;
let t = 0;

describe('voice pill frame', () => {
  bench('recording frame and size decision', () => {
    t += 1 / 60;
    const heights = barHeights({ kind: 'recording' }, t, 0.42);
    for (const h of heights) barScale(h);
    const next = sizeRequest(last, windowSize('recording', cardSizeFor({ kind: 'recording' }, false)));
    if (next) last = next;
  });

  bench('processing frame and size decision', () => {
    t += 1 / 60;
    const heights = barHeights({ kind: 'processing', phase: 'server_polish' }, t, 0.42);
    for (const h of heights) barScale(h);
    const next = sizeRequest(last, windowSize(processing.kind, cardSizeFor(processing, true)));
    if (next) last = next;
  });
});
