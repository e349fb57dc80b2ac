// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsModal, type SettingsModalProps } from '../../../src/views/settings/SettingsModal';
import { cleanup, render } from '../components/renderInDom';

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
