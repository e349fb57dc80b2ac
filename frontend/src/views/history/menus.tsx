// Drop-down menus of the History and Vocabulary pages: a button that opens a list under it. Enter
// or a click opens it, the arrow keys and Tab move between its entries, Escape closes it and gives
// the focus back to the button, and a press outside both closes it.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { CheckIcon } from '../../shell/icons';

export function useMenu() {
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);

  const items = () => [...(listRef.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])') ?? [])];

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (listRef.current?.contains(target) || buttonRef.current?.contains(target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  // Opened, the list takes the focus on its chosen entry, else its first.
  useEffect(() => {
    if (!open) return;
    const list = items();
    const chosen = list.find((el) => el.getAttribute('aria-checked') === 'true');
    (chosen ?? list[0])?.focus();
  }, [open]);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  }, []);

  const onListKeyDown = (event: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const move = (step: number) => {
      event.preventDefault();
      if (list.length === 0) return;
      list[(at + step + list.length) % list.length].focus();
    };
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === 'ArrowDown') move(1);
    else if (event.key === 'ArrowUp') move(-1);
    else if (event.key === 'Tab') move(event.shiftKey ? -1 : 1);
    else if (event.key === 'Home') move(-at);
    else if (event.key === 'End') move(list.length - 1 - at);
  };

  const onButtonKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown' && !open) {
      event.preventDefault();
      setOpen(true);
    }
  };

  return { open, setOpen, close, buttonRef, listRef, onListKeyDown, onButtonKeyDown };
}

const Chevron = () => (
  <svg width={12} height={12} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2" aria-hidden="true">
    <path d="m6 9 6 6 6-6" />
  </svg>
);

export interface ChoiceOption<T extends string> {
  value: T;
  label: string;
}

// One choice out of a list, the chosen entry marked with a check.
export function ChoiceMenu<T extends string>({
  label,
  value,
  options,
  onChange,
  minWidth = 160,
  icon,
  className,
}: {
  label: string;
  value: T;
  options: ChoiceOption<T>[];
  onChange: (value: T) => void;
  minWidth?: number;
  icon?: ReactNode;
  className?: string;
}) {
  const menu = useMenu();
  const listId = useId();
  const chosen = options.find((o) => o.value === value);
  return (
    <div className={`hx-menu-anchor${className ? ` ${className}` : ''}`}>
      <button
        ref={menu.buttonRef}
        type="button"
        className={`hx-filter-btn${value !== options[0]?.value ? ' hx-filter-btn--set' : ''}`}
        aria-haspopup="menu"
        aria-expanded={menu.open}
        aria-controls={menu.open ? listId : undefined}
        aria-label={`${label}: ${chosen?.label ?? label}`}
        onClick={() => menu.setOpen(!menu.open)}
        onKeyDown={menu.onButtonKeyDown}
      >
        {icon}
        <span className="hx-filter-value">{chosen?.label ?? label}</span>
        <Chevron />
      </button>
      {menu.open ? (
        <div
          ref={menu.listRef}
          id={listId}
          role="menu"
          aria-label={label}
          className="hx-popover hx-choice-list"
          style={{ minWidth }}
          onKeyDown={menu.onListKeyDown}
        >
          {options.map((option) => (
            <button
              key={option.value}
              type="button"
              role="menuitemradio"
              aria-checked={option.value === value}
              className="hx-menu-item"
              onClick={() => {
                onChange(option.value);
                menu.close(true);
              }}
            >
              <span className="hx-menu-check">{option.value === value ? <CheckIcon size={12} /> : null}</span>
              <span className="hx-menu-label">{option.label}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
