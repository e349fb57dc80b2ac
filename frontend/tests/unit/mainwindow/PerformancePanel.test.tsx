// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PERFORMANCE_POLL_MS, PerformancePanel } from '../../../src/shell/sidebar/PerformancePanel';
import { installFakeShell, removeFakeShell, type FakeShell } from '../fakeShell';
import { cleanup, render } from '../components/renderInDom';

const GIB = 1024 ** 3;

function sample(cpu: number) {
  return {
    timestamp_ms: 1,
    cpu_percent: cpu,
    total_memory_bytes: 0,
    used_memory_bytes: 3 * GIB,
    desktop: { pid: 4120, name: 'Tolvane', cpu_percent: 3.5, memory_bytes: 210 * 1024 * 1024 },
    backend: null,
    gpu: { available: true, label: 'gpu', utilization_percent: 12.4, memory_bytes: 2 * GIB },
  };
}

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  shell = installFakeShell({ get_performance_snapshot: { reply: sample(81) } });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const settle = () => act(async () => {});
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const polls = () => shell.calls.filter((c) => c.command === 'get_performance_snapshot').length;

describe('the performance panel', () => {
  it('samples at once and every 1.5 s, and stops when it goes away', async () => {
    const { container, unmount } = render(<PerformancePanel />);
    await settle();
    expect(polls()).toBe(1);
    await advance(PERFORMANCE_POLL_MS - 1);
    expect(polls()).toBe(1);
    await advance(1);
    expect(polls()).toBe(2);
    await advance(PERFORMANCE_POLL_MS * 2);
    expect(polls()).toBe(4);
    expect(container.querySelector('section')!.dataset.state).toBe('live');
    unmount();
    await advance(PERFORMANCE_POLL_MS * 3);
    expect(polls()).toBe(4);
  });

  it('shows the sample: warning tone, the memory bar at its floor, a stopped backend and the GPU', async () => {
    const { container } = render(<PerformancePanel />);
    await settle();
    const text = container.textContent!;
    expect(text).toContain('System CPU81%');
    expect(text).toContain('Memory3.0 GB / 0 MB');
    expect(text).toContain('Backend');
    expect(text).toContain('Not running');
    expect(text).toContain('CPU 3.5%');
    expect(text).toContain('210 MB');
    expect(text).toContain('GPU12%');
    expect(text).toContain('2.0 GB');
    const fills = [...container.querySelectorAll<HTMLElement>('.sb-perf-fill')];
    expect(fills.map((f) => [f.style.width, f.classList.contains('sb-perf-fill--warn')])).toEqual([
      ['81%', true],
      ['2%', false],
    ]);
  });

  it('keeps the last sample and turns the dot red when a sample fails, and recovers', async () => {
    const { container } = render(<PerformancePanel />);
    await settle();
    shell.answers.set('get_performance_snapshot', { reject: 'sampler gone' });
    await advance(PERFORMANCE_POLL_MS);
    const panel = container.querySelector('section')!;
    expect(panel.dataset.state).toBe('unavailable');
    expect(panel.querySelector('.sb-dot')!.classList.contains('sb-dot--down')).toBe(true);
    expect(container.textContent).toContain('System CPU81%');

    shell.answers.set('get_performance_snapshot', { reply: sample(20) });
    await advance(PERFORMANCE_POLL_MS);
    expect(panel.dataset.state).toBe('live');
    expect(container.textContent).toContain('System CPU20%');
  });

  it.each([
    { name: 'a failure', answer: { reject: 'no' }, text: 'Monitor unavailable', state: 'unavailable' },
    { name: 'an empty answer', answer: { reply: null }, text: 'Monitor unavailable', state: 'unavailable' },
  ])('says so on $name before any sample', async ({ answer, text, state }) => {
    shell.answers.set('get_performance_snapshot', answer);
    const { container } = render(<PerformancePanel />);
    await settle();
    expect(container.textContent).toContain(text);
    expect(container.querySelector('section')!.dataset.state).toBe(state);
  });

  it('waits for its first sample without calling it unavailable', async () => {
    shell.answers.set('get_performance_snapshot', { reply: sample(1) });
    const { container } = render(<PerformancePanel />);
    expect(container.textContent).toContain('Collecting first sample…');
    expect(container.querySelector('.sb-dot--down')).toBeNull();
  });
});
