// The meeting pill's pure rules: the start time it keeps, the elapsed-time text, and telling a
// click from a drag.

// active with a start time → that time; not active → none; active without one → unchanged.
export function nextStartedAt(current: number | null, status: unknown): number | null {
  if (status === null || typeof status !== 'object') return current;
  const s = status as { active?: unknown; started_at_ms?: unknown };
  if (s.active !== true) return null;
  const started = s.started_at_ms;
  return typeof started === 'number' && Number.isFinite(started) ? started : current;
}

// Whether a meeting records: what the last status said; a status that is not a record changes nothing.
export function nextActive(current: boolean, status: unknown): boolean {
  if (status === null || typeof status !== 'object') return current;
  return (status as { active?: unknown }).active === true;
}

export const PILL_IDLE_TEXT = 'No meeting recording';

// m:ss, or h:mm:ss from the first hour on.
export function formatElapsed(ms: number): string {
  const s = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

export function elapsedText(startedAt: number | null, now: number): string {
  return formatElapsed(startedAt === null ? 0 : now - startedAt);
}

// A press moved further than this (in either direction) is a drag, not a click.
export const DRAG_THRESHOLD_PX = 4;

export interface Press {
  x: number;
  y: number;
  moved: boolean;
}

// Answers whether this move starts the window drag.
export function pressMoved(press: Press | null, x: number, y: number): boolean {
  if (!press || press.moved) return false;
  if (Math.abs(x - press.x) <= DRAG_THRESHOLD_PX && Math.abs(y - press.y) <= DRAG_THRESHOLD_PX) return false;
  press.moved = true;
  return true;
}

// A release of a press that never moved is a click.
export const isClick = (press: Press | null): boolean => press !== null && !press.moved;
