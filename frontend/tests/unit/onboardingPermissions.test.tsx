// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppSnapshot } from '../../src/shell/types';
import { OnboardingFlow } from '../../src/views/onboarding/OnboardingFlow';
import { installFakeShell, removeFakeShell } from './fakeShell';
import { grantedSnapshot } from './snapshots';
import { buttonNamed, cleanup, click, render } from './components/renderInDom';

const AT_PERMISSIONS = {
  version: 1,
  currentStep: 'permissions',
  maxStepIndex: 2,
  stepStatus: { welcome: 'done', account: 'done' },
};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem('hesk:onboarding-progress', JSON.stringify(AT_PERMISSIONS));
  localStorage.setItem('hesk:enterprise', JSON.stringify({ serverUrl: 'https://workspace.example.test', accountId: 'a1', email: 'a@example.test', authSource: 'email' }));
  installFakeShell({ get_preferences: { reply: { record_hotkey: 'caps_lock' } } });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
  vi.useRealTimers();
});

const settle = () =>
  act(async () => {
    await Promise.resolve();
  });

// The first snapshot was taken before the record key's hook was up; the program knows better now.
const early = grantedSnapshot('linux', { microphone_granted: false, input_monitoring_granted: false });
const now = grantedSnapshot('linux', { microphone_granted: false, input_monitoring_granted: true });

function Flow({ reads }: { reads: () => void }) {
  const [snapshot, setSnapshot] = useState<AppSnapshot>(early);
  const refresh = async () => {
    reads();
    setSnapshot(now);
  };
  const nothing = () => {};
  return (
    <OnboardingFlow
      snapshot={snapshot}
      enterpriseRequired={false}
      workspaceOnly={false}
      onMicrophone={nothing}
      onAccessibility={nothing}
      onInputMonitoring={nothing}
      onRefreshPermissions={refresh}
      onWorkspaceConnected={nothing}
      onFinish={nothing}
    />
  );
}

const recordKeyRow = (container: HTMLElement) => container.querySelector('[data-permission="Record key"]');

describe('the set-up’s permissions step', () => {
  it('reads the desktop’s state again each time it is entered, before any poll', async () => {
    const reads = vi.fn();
    const { container } = render(<Flow reads={reads} />);
    await settle();
    expect(reads).toHaveBeenCalledTimes(1);
    expect(recordKeyRow(container)?.getAttribute('data-granted')).toBe('true');
    expect(recordKeyRow(container)?.textContent).toContain('Found — Caps Lock is watched on your X display.');

    click(buttonNamed(container, 'Continue without a microphone'));
    expect(container.querySelector('[data-onboarding-step]')?.getAttribute('data-onboarding-step')).toBe('keys');
    click(buttonNamed(container, 'Back'));
    await settle();
    expect(container.querySelector('[data-onboarding-step]')?.getAttribute('data-onboarding-step')).toBe('permissions');
    expect(reads).toHaveBeenCalledTimes(2);
  });
});
