// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppSnapshot } from '../../../src/shell/types';
import { SettingsModal, SettingsWindow, type SettingsModalProps } from '../../../src/views/settings/SettingsModal';
import { cleanup, render } from '../components/renderInDom';
import { installFakeShell, removeFakeShell } from '../fakeShell';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const props = (fields: Partial<SettingsModalProps> = {}): SettingsModalProps => ({
  open: true,
  onClose: vi.fn(),
  snapshot: null,
  onMicrophone: vi.fn(),
  onAccessibility: vi.fn(),
  onInputMonitoring: vi.fn(),
  onScreenRecording: vi.fn(),
  performanceMonitorEnabled: false,
  onPerformanceMonitorChange: vi.fn(),
  onWorkspaceDisconnect: vi.fn(),
  ...fields,
});

const settle = () => act(async () => {});
const dialog = () => document.body.querySelector('[role="dialog"]');

describe('the settings dialog outside the shell', () => {
  it('shows an empty header and body for a section outside the table', async () => {
    render(<SettingsModal {...props({ initialSection: 'billing' })} />);
    await settle();
    expect(dialog()?.getAttribute('data-section')).toBe('billing');
    expect(document.body.querySelector('.st-main-title')?.textContent).toBe('');
    expect(document.body.querySelector('.st-main-subtitle')?.textContent).toBe('');
    expect(document.body.querySelector('[data-testid="settings-content"]')?.childElementCount).toBe(0);
    expect(document.body.querySelector('.st-nav-item[aria-current="page"]')).toBeNull();
  });

  it('opens at models by default and shows "?" for a version it cannot read', async () => {
    render(<SettingsModal {...props()} />);
    await settle();
    expect(document.body.querySelector('.st-main-title')?.textContent).toBe('Models');
    expect(document.body.querySelector('[data-testid="settings-version"]')?.textContent).toBe('Tolvane v?');
  });

  it('renders nothing and ignores Escape while closed', async () => {
    const onClose = vi.fn();
    render(<SettingsModal {...props({ open: false, onClose })} />);
    await settle();
    expect(dialog()).toBeNull();
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('the settings window on the permissions section', () => {
  // The microphone went away since the snapshot the window holds was taken.
  const held = { state: 'idle', platform: 'linux', microphone_granted: true } as unknown as AppSnapshot;
  const probed = { ...held, microphone_granted: false } as unknown as AppSnapshot;

  function Window() {
    const [snapshot, setSnapshot] = useState<AppSnapshot | null>(held);
    return (
      <SettingsWindow
        {...props({ snapshot, initialSection: 'permissions' })}
        setSnapshot={setSnapshot}
        setErrorText={vi.fn()}
      />
    );
  }

  afterEach(() => removeFakeShell());

  it('Refresh has the core probe the desktop again and shows what it found', async () => {
    const shell = installFakeShell({ get_snapshot: { reply: probed } });
    render(<Window />);
    await settle();
    const microphone = () => document.body.querySelector('[data-testid="perm-microphone"]')?.getAttribute('data-granted');
    expect(microphone()).toBe('true');
    const refresh = [...document.body.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Refresh');
    act(() => refresh?.click());
    await settle();
    expect(shell.calls.filter((c) => c.command === 'get_snapshot').map((c) => c.args)).toEqual([{ probe: true }]);
    expect(microphone()).toBe('false');
  });
});
