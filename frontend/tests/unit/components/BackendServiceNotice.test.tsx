// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { BackendServiceState } from '../../../src/shell/backendEndpoint';
import { BackendServiceNotice } from '../../../src/shell/BackendServiceNotice';
import { buttonNamed, cleanup, click, render } from './renderInDom';

// The notice as the window's poll drives it: each step is what the core said at one look.
let report: (state: BackendServiceState) => void = () => {};
function Driven() {
  const [service, setService] = useState<BackendServiceState>('unknown');
  report = setService;
  return <BackendServiceNotice service={service} />;
}

function mount() {
  const { container } = render(<Driven />);
  const step = (state: BackendServiceState) => act(() => report(state));
  const notice = () => container.querySelector('[data-testid="backend-service-notice"]');
  return { container, step, notice };
}

afterEach(cleanup);

describe('BackendServiceNotice', () => {
  it.each([
    { name: 'the core says the backend has not started', steps: ['not-running'], shown: true },
    { name: 'a refusal that says nothing about the service is followed by the not-started answer', steps: ['unknown', 'not-running'], shown: true },
    { name: 'the service runs', steps: ['not-running', 'running'], shown: false },
    { name: 'a refusal that says nothing about the service', steps: ['unknown'], shown: false },
    // Once the service has run, an outage is the health overlay's to show.
    { name: 'the service stops again after it ran', steps: ['not-running', 'running', 'not-running'], shown: false },
  ] as { name: string; steps: BackendServiceState[]; shown: boolean }[])('$name: shown $shown', ({ steps, shown }) => {
    const { step, notice } = mount();
    for (const state of steps) step(state);
    expect(notice() !== null).toBe(shown);
  });

  it('tells the user what is missing, as a polite status', () => {
    const { step, notice } = mount();
    step('not-running');
    expect(notice()?.getAttribute('role')).toBe('status');
    expect(notice()?.getAttribute('aria-live')).toBe('polite');
    expect(notice()?.textContent).toContain('Backend service not running');
  });

  it('stays away for the page once dismissed', () => {
    const { container, step, notice } = mount();
    step('not-running');
    click(buttonNamed(container, 'Dismiss'));
    expect(notice()).toBeNull();
    step('unknown');
    step('not-running');
    expect(notice()).toBeNull();
  });
});
