// The small controls the settings sections share: switch, segmented control, row and group.
import { useRef, type KeyboardEvent, type ReactNode } from 'react';

export function Switch(props: { on: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean; title?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      title={props.title}
      disabled={props.disabled}
      className={props.on ? 'st-switch on' : 'st-switch'}
      onClick={() => props.onChange(!props.on)}
    >
      <span className="st-switch-knob" />
    </button>
  );
}

export interface SegmentOption {
  value: string;
  label: string;
}

// A radio group drawn as joined buttons: arrow keys move the choice, and with it the focus, as a
// native radio group does; only the chosen option is a tab stop.
export function Segmented(props: { label: string; options: readonly SegmentOption[]; value: string; onChange: (value: string) => void; disabled?: boolean }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const index = props.options.findIndex((o) => o.value === props.value);
  const onKey = (event: KeyboardEvent, at: number) => {
    const step = event.key === 'ArrowRight' || event.key === 'ArrowDown' ? 1 : event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = (at + step + props.options.length) % props.options.length;
    refs.current[next]?.focus();
    props.onChange(props.options[next].value);
  };
  return (
    <div className="st-segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((option, i) => {
        const checked = option.value === props.value;
        return (
          <button
            key={option.value}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked || (index < 0 && i === 0) ? 0 : -1}
            disabled={props.disabled}
            className={checked ? 'st-segment on' : 'st-segment'}
            onClick={() => props.onChange(option.value)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function Row(props: { label: ReactNode; description?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className="settings-row st-row" data-testid={props.testId}>
      <div className="settings-row-text">
        <div className="settings-row-label">{props.label}</div>
        {props.description !== undefined && <div className="settings-row-desc">{props.description}</div>}
      </div>
      {props.children !== undefined && <div className="st-row-control">{props.children}</div>}
    </div>
  );
}

export function Group(props: { title: string; badge?: string; children: ReactNode; testId?: string }) {
  return (
    <section className="st-group" aria-label={props.title} data-testid={props.testId}>
      <div className="st-group-head">
        <h3 className="st-group-title">{props.title}</h3>
        {props.badge && <span className="st-badge">{props.badge}</span>}
      </div>
      <div className="st-group-body">{props.children}</div>
    </section>
  );
}
