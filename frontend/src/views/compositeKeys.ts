// The keys of a card or row that opens and holds a few buttons of its own: the card is one Tab
// stop, Enter or Space opens it, and the arrow keys move between the card and its buttons, which
// are reached this way instead of with Tab (their tabIndex is -1).
import type { KeyboardEvent } from 'react';

export const INNER_BUTTON = 'button:not([disabled])';

export type CompositeMove = 'open' | 'next' | 'previous' | 'card' | null;

// What a key does: `onCard` when the card itself has the focus, else one of its buttons has it.
export function compositeMove(key: string, onCard: boolean): CompositeMove {
  if (onCard && (key === 'Enter' || key === ' ')) return 'open';
  if (key === 'ArrowRight' || key === 'ArrowDown') return 'next';
  if (key === 'ArrowLeft' || key === 'ArrowUp') return 'previous';
  if (!onCard && key === 'Escape') return 'card';
  return null;
}

export function compositeKeyDown(event: KeyboardEvent<HTMLElement>, open: () => void): void {
  const card = event.currentTarget;
  const onCard = event.target === card;
  const move = compositeMove(event.key, onCard);
  if (move === null) return;
  const stops = [card, ...card.querySelectorAll<HTMLElement>(INNER_BUTTON)];
  const at = stops.indexOf(event.target as HTMLElement);
  if (at < 0) return;
  event.preventDefault();
  event.stopPropagation();
  if (move === 'open') open();
  else if (move === 'card') card.focus();
  else stops[Math.min(stops.length - 1, Math.max(0, at + (move === 'next' ? 1 : -1)))].focus();
}
