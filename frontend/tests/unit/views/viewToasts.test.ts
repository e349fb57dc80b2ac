import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastQueue, type ShownToast, type ViewToast } from '../../../src/views/history/ViewToasts';

const info = (title: string, durationMs = 0): ViewToast => ({ kind: 'info', title, durationMs });

function queueOf(kind: string) {
  const seen: ShownToast[][] = [];
  const queue = new ToastQueue(kind, (toasts) => seen.push(toasts));
  const titles = () => queue.list().map((t) => t.title);
  return { queue, seen, titles };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ToastQueue', () => {
  it('numbers toasts from 1 per page kind, across queues of the same kind', () => {
    const first = queueOf('numbering-a');
    expect([first.queue.push(info('one')), first.queue.push(info('two'))]).toEqual([1, 2]);
    first.queue.close();
    // A later visit of the same page goes on counting; another page kind has its own numbers.
    expect(queueOf('numbering-a').queue.push(info('three'))).toBe(3);
    expect(queueOf('numbering-b').queue.push(info('other'))).toBe(1);
  });

  it('shows at most four, dropping the oldest and its timer', () => {
    const { queue, titles } = queueOf('cap');
    queue.push(info('a', 1_000));
    for (const t of ['b', 'c', 'd', 'e']) queue.push(info(t));
    expect(titles()).toEqual(['b', 'c', 'd', 'e']);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('dismisses on its timer, and keeps a toast of duration 0 until dismissed', () => {
    const { queue, titles } = queueOf('timers');
    const sticky = queue.push(info('sticky'));
    queue.push(info('short', 2_500));
    queue.push(info('long', 5_000));
    vi.advanceTimersByTime(2_499);
    expect(titles()).toEqual(['sticky', 'short', 'long']);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual(['sticky', 'long']);
    vi.advanceTimersByTime(2_500);
    expect(titles()).toEqual(['sticky']);
    vi.advanceTimersByTime(60_000);
    queue.dismiss(sticky);
    expect(titles()).toEqual([]);
  });

  it('cancels the timer of a toast dismissed early, and every timer on close', () => {
    const { queue, seen } = queueOf('cancel');
    const early = queue.push(info('early', 3_000));
    queue.push(info('late', 3_000));
    queue.dismiss(early);
    expect(vi.getTimerCount()).toBe(1);
    queue.close();
    expect(vi.getTimerCount()).toBe(0);
    const changes = seen.length;
    vi.advanceTimersByTime(10_000);
    expect(seen.length).toBe(changes);
    // A late answer arriving after the page went away shows nothing.
    queue.push(info('after close', 1_000));
    expect(queue.list().map((t) => t.title)).toEqual(['late']);
    expect(vi.getTimerCount()).toBe(0);
  });
});
