// Whether a dictation row is hovered or holds the keyboard focus: its actions show (and can be
// reached) only then. Focus moving between the row and its own buttons keeps it active.
import { useState, type FocusEvent } from 'react';

export function useRowFocus() {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  return {
    active: hovered || focused,
    hovered,
    handlers: {
      onMouseEnter: () => setHovered(true),
      onMouseLeave: () => setHovered(false),
      onFocus: () => setFocused(true),
      onBlur: (event: FocusEvent<HTMLElement>) => {
        const next = event.relatedTarget as Node | null;
        if (!next || !event.currentTarget.contains(next)) setFocused(false);
      },
    },
  };
}
