// A page's own small toast queue (History and Vocabulary each keep one): numbered toasts, at most
// four on screen, each with its own timer that ends with the page.
import { useEffect, useMemo, useState } from 'react';
import { AlertIcon, CheckIcon, CloseIcon } from '../../shell/icons';
import './viewToasts.css';

export type ToastKind = 'success' | 'error' | 'info';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ViewToast {
  kind: ToastKind;
  title: string;
  line?: string;
  // 0 keeps the toast until it is dismissed.
  durationMs: number;
  action?: ToastAction;
}

export interface ShownToast extends ViewToast {
  id: number;
}

export const MAX_SHOWN_TOASTS = 4;

// Numbers go on counting across visits, so an id never names two toasts of one page kind.
const counters = new Map<string, number>();

export class ToastQueue {
  private shown: ShownToast[] = [];
  private closed = false;
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly pageKind: string,
    private readonly onChange: (toasts: ShownToast[]) => void,
  ) {}

  list(): ShownToast[] {
    return this.shown;
  }

  push(toast: ViewToast): number {
    const id = (counters.get(this.pageKind) ?? 0) + 1;
    counters.set(this.pageKind, id);
    // A late answer after the page went away has nowhere to show.
    if (this.closed) return id;
    const kept = this.shown.slice(-(MAX_SHOWN_TOASTS - 1));
    for (const dropped of this.shown.slice(0, this.shown.length - kept.length)) this.clearTimer(dropped.id);
    this.shown = [...kept, { ...toast, id }];
    if (toast.durationMs > 0) this.timers.set(id, setTimeout(() => this.dismiss(id), toast.durationMs));
    this.onChange(this.shown);
    return id;
  }

  dismiss(id: number): void {
    this.clearTimer(id);
    const next = this.shown.filter((t) => t.id !== id);
    if (next.length === this.shown.length) return;
    this.shown = next;
    this.onChange(this.shown);
  }

  reopen(): void {
    this.closed = false;
  }

  // The page is going away: no timer may fire into it.
  close(): void {
    this.closed = true;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  private clearTimer(id: number): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }
}

export function useViewToasts(pageKind: string) {
  const [toasts, setToasts] = useState<ShownToast[]>([]);
  const queue = useMemo(() => new ToastQueue(pageKind, setToasts), [pageKind]);
  useEffect(() => {
    queue.reopen();
    return () => queue.close();
  }, [queue]);
  return { toasts, queue };
}

const KindIcon = ({ kind }: { kind: ToastKind }) => {
  if (kind === 'error') return <AlertIcon size={14} />;
  if (kind === 'success') return <CheckIcon size={14} />;
  return (
    <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5M12 8h.01" />
    </svg>
  );
};

export function ViewToastStack({ toasts, queue }: { toasts: ShownToast[]; queue: ToastQueue }) {
  if (toasts.length === 0) return null;
  return (
    <div className="vt-stack" role="region" aria-label="Notifications" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`vt-toast vt-toast--${toast.kind}`} role="status" data-toast-id={toast.id}>
          <span className={`vt-badge vt-badge--${toast.kind}`}>
            <KindIcon kind={toast.kind} />
          </span>
          <div className="vt-text">
            <div className="vt-title">{toast.title}</div>
            {toast.line ? (
              <div className="vt-line" title={toast.line}>
                {toast.line}
              </div>
            ) : null}
          </div>
          {toast.action ? (
            <button
              type="button"
              className="vt-action"
              onClick={() => {
                toast.action!.run();
                queue.dismiss(toast.id);
              }}
            >
              {toast.action.label}
            </button>
          ) : null}
          <button type="button" className="vt-close" title="Dismiss" aria-label="Dismiss" onClick={() => queue.dismiss(toast.id)}>
            <CloseIcon size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}
