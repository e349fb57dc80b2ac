import { describe, expect, it } from 'vitest';
import { compositeMove } from '../../../src/views/compositeKeys';

describe('the keys of a card that holds buttons', () => {
  it.each([
    ['Enter', true, 'open'],
    [' ', true, 'open'],
    // On one of its buttons, Enter and Space press that button instead.
    ['Enter', false, null],
    [' ', false, null],
    ['ArrowRight', true, 'next'],
    ['ArrowDown', false, 'next'],
    ['ArrowLeft', false, 'previous'],
    ['ArrowUp', true, 'previous'],
    ['Escape', false, 'card'],
    // Escape on the card is left to whatever holds it (a dialog, the page).
    ['Escape', true, null],
    ['Tab', true, null],
    ['a', false, null],
  ] as const)('%j with the card focused=%s', (key, onCard, move) => {
    expect(compositeMove(key, onCard)).toBe(move);
  });
});
