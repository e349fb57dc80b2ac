// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BACKEND_RECHECK_MS, BackendServiceNotice } from '../../../src/shell/BackendServiceNotice';
import { installFakeShell, removeFakeShell, type FakeShell } from '../fakeShell';
import { buttonNamed, cleanup, click, render } from './renderInDom';

const ENDPOINT = { url: 'http://127.0.0.1:7341', secret: 'not-shown' };

let shell: FakeShell;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount() {
  const rendered = render(<BackendServiceNotice />);
  await settle();
  return rendered;
}

const notice = (container: HTMLElement) => container.querySelector('[data-testid="backend-service-notice"]');
const asked = () => shell.calls.filter((c) => c.command === 'get_backend_endpoint').length;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

describe('BackendServiceNotice', () => {
  it('tells the user while the core says the backend has not started, and closes once it runs', async () => {
    shell = installFakeShell({ get_backend_endpoint: { reject: 'backend not yet started' } });
    const { container } = await mount();
    const card = notice(container);
    expect(card?.getAttribute('role')).toBe('status');
    expect(card?.textContent).toContain('Backend service not running');
    expect(shell.calls).toEqual([{ command: 'get_backend_endpoint', args: {} }]);

    // Still down at the next look: the card stays.
    await advance(BACKEND_RECHECK_MS);
    expect(asked()).toBe(2);
    expect(notice(container)).not.toBeNull();

    shell.answers.set('get_backend_endpoint', { reply: ENDPOINT });
    await advance(BACKEND_RECHECK_MS);
    expect(notice(container)).toBeNull();
    // Nothing shown holds the secret, and a running service is not asked about again.
    expect(container.innerHTML).not.toContain(ENDPOINT.secret);
    await advance(BACKEND_RECHECK_MS * 3);
    expect(asked()).toBe(3);
  });

  it.each([
    { name: 'a running service', answer: { reply: ENDPOINT } },
    { name: 'a poisoned lock', answer: { reject: 'lock failed' } },
    { name: 'the other wording of a missing backend', answer: { reject: 'backend not started' } },
    { name: 'a command not available', answer: { reject: 'This command is not available in this version yet.' } },
  ])('shows nothing for $name', async ({ answer }) => {
    shell = installFakeShell({ get_backend_endpoint: answer });
    const { container } = await mount();
    expect(asked()).toBe(1);
    expect(notice(container)).toBeNull();
  });

  it('stays away for the page once dismissed', async () => {
    shell = installFakeShell({ get_backend_endpoint: { reject: 'backend not yet started' } });
    const { container } = await mount();
    click(buttonNamed(container, 'Dismiss'));
    expect(notice(container)).toBeNull();
    await advance(BACKEND_RECHECK_MS);
    expect(asked()).toBe(2);
    expect(notice(container)).toBeNull();
  });
});
