import { useCallback, useEffect, useRef, type RefObject } from 'react';

// Closes an open popover on Escape or on a press outside it and its button, and gives the focus
// back to the button unless the press landed on another control.
export function usePopoverDismiss(
  open: boolean,
  close: () => void,
  popover: RefObject<HTMLElement | null>,
  button: RefObject<HTMLElement | null>,
): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      closeRef.current();
      button.current?.focus();
    };
    const onPress = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (popover.current?.contains(target) || button.current?.contains(target))) return;
      closeRef.current();
      const control = target instanceof Element ? target.closest('button, a, input, textarea, select, [tabindex]') : null;
      if (!control) {
        event.preventDefault();
        button.current?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open, popover, button]);
}

export function useFocusFirst(open: boolean, popover: RefObject<HTMLElement | null>): void {
  const focus = useCallback(() => popover.current?.focus(), [popover]);
  useEffect(() => {
    if (open) focus();
  }, [open, focus]);
}
