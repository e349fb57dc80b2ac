import { describe, expect, it } from 'vitest';
import {
  cardSizeFor,
  estimateTextWidth,
  kindLabel,
  pillSize,
  sizeRequest,
  voicePillSize,
  windowSize,
  type SizeQuery,
} from '../../../src/statusbar/pillSize';
import type { PillState } from '../../../src/statusbar/pillState';

describe('text width estimate', () => {
  it.each([
    ['', 0],
    ['Done', 28],
    ['Update 2.4.5 ready', 123],
    ['😀', 14],
  ])('%j is %i px', (text, width) => {
    expect(estimateTextWidth(text)).toBe(width);
  });
});

describe('card and window sizes', () => {
  const hundred = 'x'.repeat(100);
  it.each([
    {
      name: 'a done notice',
      state: { kind: 'done' } as PillState,
      card: { width: 120, height: 36 },
      window: { width: 300, height: 76 },
    },
    {
      name: 'an error with an audio id and a 100-character message',
      // Wider than a line, the one word is broken onto three.
      state: { kind: 'error', message: hundred, audioId: 'a' } as PillState,
      card: { width: 456, height: 72 },
      window: { width: 496, height: 112 },
    },
    {
      name: 'an error that fits its 300 px keeps one line',
      // 44 characters: 300 px.
      state: { kind: 'error', message: 'Couldn’t reach the transcription service now' } as PillState,
      card: { width: 400, height: 40 },
      window: { width: 440, height: 80 },
    },
    {
      name: 'the no-key sentence wraps onto three lines rather than being cut',
      state: {
        kind: 'error',
        message: 'No speech service key is set — add DEEPINFRA_API_KEY to the environment or a .env file, then try again.',
      } as PillState,
      card: { width: 400, height: 72 },
      window: { width: 440, height: 112 },
    },
    {
      name: 'a sentence just past one line takes two',
      // 45 characters: 306 px, wrapped after "transcription".
      state: { kind: 'error', message: 'Couldn’t reach the transcription service now.' } as PillState,
      card: { width: 400, height: 56 },
      window: { width: 440, height: 96 },
    },
    {
      name: 'an error "Oops" without an audio id is raised to 240',
      state: { kind: 'error', message: 'Oops' } as PillState,
      card: { width: 240, height: 40 },
      window: { width: 300, height: 80 },
    },
    {
      name: 'an update to 2.4.5 is raised to 320',
      state: { kind: 'update_ready', version: '2.4.5', message: 'm' } as PillState,
      card: { width: 320, height: 136 },
      window: { width: 360, height: 176 },
    },
    {
      name: 'the recovered card',
      state: { kind: 'recovered', text: 't', copied: false } as PillState,
      card: { width: 380, height: 196 },
      window: { width: 420, height: 236 },
    },
    {
      name: 'a manual paste with an empty message measures "Paste latest"',
      // 12 characters: ceil(81.6) = 82, (82 + 44) * 1.2 = 151.2.
      state: { kind: 'manual_paste', message: '' } as PillState,
      card: { width: 152, height: 36 },
      window: { width: 300, height: 76 },
    },
    {
      name: 'a long placement message is held at 340',
      state: { kind: 'placement', message: 'p'.repeat(80) } as PillState,
      card: { width: 340, height: 36 },
      window: { width: 380, height: 76 },
    },
    {
      name: 'recording keeps the fixed voice window',
      state: { kind: 'recording' } as PillState,
      card: { width: 128, height: 36 },
      window: { width: 320, height: 138 },
    },
  ])('$name', ({ state, card, window }) => {
    const size = cardSizeFor(state, false);
    expect(size).toEqual(card);
    expect(windowSize(state.kind, size)).toEqual(window);
  });

  it.each([
    { q: { kind: 'processing', tall: true }, size: { width: 280, height: 98 } },
    { q: { kind: 'kelo_stage' }, size: { width: 520, height: 58 } },
    { q: { kind: 'kelo_answer' }, size: { width: 440, height: 468 } },
    { q: { kind: 'problem_ambiguous', label: 'Ambiguous Project Match' }, size: { width: 360, height: 176 } },
    { q: { kind: 'confirming' }, size: { width: 280, height: 142 } },
    { q: { kind: 'reviewing', reviewCount: 3 }, size: { width: 168, height: 36 } },
    { q: { kind: 'reviewing', reviewCount: 40 }, size: { width: 168, height: 36 } },
    { q: { kind: 'reviewing', reviewCount: 3, reviewCardOpen: true }, size: { width: 352, height: 264 } },
    { q: { kind: 'retraining', label: '' }, size: { width: 140, height: 36 } },
  ] as { q: SizeQuery; size: { width: number; height: number } }[])('pillSize $q.kind', ({ q, size }) => {
    expect(pillSize(q)).toEqual(size);
  });

  it('the review window is fixed before and after the card opens', () => {
    expect(windowSize('reviewing', { width: 168, height: 36 })).toEqual({ width: 352, height: 264 });
  });

  it('the voice pill grows with the badge and the transcript strip', () => {
    expect(voicePillSize(false, false)).toEqual({ width: 108, height: 34 });
    expect(voicePillSize(false, true)).toEqual({ width: 150, height: 34 });
    expect(voicePillSize(true, true)).toEqual({ width: 280, height: 98 });
  });

  it('labels follow the kind', () => {
    expect(kindLabel({ kind: 'update_ready', version: '2.4.5', message: 'x' })).toBe('Update 2.4.5 ready');
    expect(kindLabel({ kind: 'processing', phase: 'server_polish' })).toBe('server_polish');
    expect(kindLabel({ kind: 'idle' })).toBe('Tolvane');
  });
});

describe('size requests', () => {
  it('sends a size once, again when it changes, and when forced', () => {
    const a = { width: 300, height: 76 };
    expect(sizeRequest(null, a)).toEqual(a);
    expect(sizeRequest(a, { ...a })).toBeNull();
    expect(sizeRequest(a, { width: 300, height: 80 })).toEqual({ width: 300, height: 80 });
    expect(sizeRequest(a, { ...a }, true)).toEqual(a);
  });

  it('two kinds in a row with the same card size make one request', () => {
    let last: { width: number; height: number } | null = null;
    let sent = 0;
    for (const state of [{ kind: 'done' }, { kind: 'pasted' }] as PillState[]) {
      const next = sizeRequest(last, windowSize(state.kind, cardSizeFor(state, false)));
      if (next) {
        sent += 1;
        last = next;
      }
    }
    expect(sent).toBe(1);
  });
});
