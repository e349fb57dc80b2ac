// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readBackendEndpoint } from '../../../src/shell/backendEndpoint';
import { BackendHealthOverlay } from '../../../src/shell/BackendHealthOverlay';
import { useBackendPoll } from '../../../src/shell/backendPoll';
import { BackendServiceNotice } from '../../../src/shell/BackendServiceNotice';
import { HEALTH_PING_INTERVAL_MS } from '../../../src/shell/healthMonitor';
import { installFakeFetch, type FakeFetch } from '../fakeFetch';
import { installFakeShell, removeFakeShell, type Answer, type FakeShell } from '../fakeShell';
import { cleanup, render } from './renderInDom';

const ENDPOINT = { url: 'http://127.0.0.1:7341', secret: 'not-shown' };
const PING = `GET ${ENDPOINT.url}/v1/health/ping`;
const NOT_STARTED: Answer = { reject: 'backend not yet started' };

// Both readers of the poll, as the main window holds them.
function Window() {
  const { health, service } = useBackendPoll();
  return (
    <div data-pings={health.pings}>
      <BackendHealthOverlay health={health} />
      <BackendServiceNotice service={service} />
    </div>
  );
}

let shell: FakeShell;
let fetch: FakeFetch;

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(endpoint: Answer) {
  shell = installFakeShell({ get_backend_endpoint: endpoint });
  const { container } = render(<Window />);
  await advance(0);
  return {
    container,
    asked: () => shell.calls.filter((c) => c.command === 'get_backend_endpoint').length,
    pings: () => fetch.seen.filter((r) => `${r.method} ${r.url}` === PING).length,
    notice: () => container.querySelector('[data-testid="backend-service-notice"]'),
    overlay: () => container.querySelector('[role="alertdialog"]'),
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  fetch = installFakeFetch({ [PING]: { json: { level: 'green' } } });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('the backend poll', () => {
  it('asks the core once at start and once per tick while the backend is down, for both readers', async () => {
    const w = await mount(NOT_STARTED);
    expect(w.asked()).toBe(1);
    expect(w.notice()?.textContent).toContain('Backend service not running');
    await advance(60_000);
    expect(w.asked()).toBe(1 + 60_000 / HEALTH_PING_INTERVAL_MS);
    // Without an address there is nothing to ping, and a skipped tick is not a bad ping.
    expect(fetch.seen).toEqual([]);
    expect(w.overlay()).toBeNull();
    expect(w.notice()).not.toBeNull();
  });

  it('closes the notice at the first tick the service runs, then pings without asking again', async () => {
    const w = await mount(NOT_STARTED);
    shell.answers.set('get_backend_endpoint', { reply: ENDPOINT });
    await advance(HEALTH_PING_INTERVAL_MS);
    expect(w.notice()).toBeNull();
    expect(w.container.innerHTML).not.toContain(ENDPOINT.secret);
    expect(w.pings()).toBe(1);
    await advance(HEALTH_PING_INTERVAL_MS * 3);
    expect(w.asked()).toBe(2);
    expect(w.pings()).toBe(4);
    expect(w.container.querySelector('[data-pings]')?.getAttribute('data-pings')).toBe('4');
  });

  it('asks again after a failed ping; a later outage is the overlay’s, not the notice’s', async () => {
    const w = await mount({ reply: ENDPOINT });
    expect(w.pings()).toBe(1);
    fetch.answers.set(PING, { throws: new TypeError('Failed to fetch') });
    await advance(HEALTH_PING_INTERVAL_MS);
    // The failed ping forgot the address: the next tick asks for it before pinging.
    expect(w.asked()).toBe(1);
    await advance(HEALTH_PING_INTERVAL_MS);
    expect(w.asked()).toBe(2);
    expect(w.overlay()?.textContent).toContain('Reconnecting…');

    shell.answers.set('get_backend_endpoint', NOT_STARTED);
    await advance(HEALTH_PING_INTERVAL_MS * 2);
    expect(w.asked()).toBe(4);
    expect(w.notice()).toBeNull();
    expect(w.overlay()).not.toBeNull();
  });

  it('stops asking when the window closes', async () => {
    const w = await mount(NOT_STARTED);
    cleanup();
    await advance(HEALTH_PING_INTERVAL_MS * 5);
    expect(w.asked()).toBe(1);
  });
});

describe('what the address answer says about the service', () => {
  it.each([
    { name: 'an address', answer: { reply: ENDPOINT }, state: 'running', endpoint: ENDPOINT },
    { name: 'the core’s not-started text', answer: NOT_STARTED, state: 'not-running', endpoint: null },
    { name: 'the other wording of a missing backend', answer: { reject: 'backend not started' }, state: 'unknown', endpoint: null },
    { name: 'a poisoned lock', answer: { reject: 'lock failed' }, state: 'unknown', endpoint: null },
    { name: 'a command not available', answer: { reject: new Error('This command is not available in this version yet.') }, state: 'unknown', endpoint: null },
  ] as { name: string; answer: Answer; state: string; endpoint: unknown }[])('$name: $state', async ({ answer, state, endpoint }) => {
    installFakeShell({ get_backend_endpoint: answer });
    expect(await readBackendEndpoint()).toEqual({ state, endpoint });
  });

  it('says nothing outside the shell', async () => {
    removeFakeShell();
    expect(await readBackendEndpoint()).toEqual({ state: 'unknown', endpoint: null });
  });
});
