// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsContent, type SettingsContentProps } from '../../../src/views/settings/SettingsContent';
import { cleanup, click, render } from '../components/renderInDom';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const props = (section: string): SettingsContentProps => ({
  section,
  snapshot: null,
  onMicrophone: vi.fn(),
  onAccessibility: vi.fn(),
  onInputMonitoring: vi.fn(),
  onScreenRecording: vi.fn(),
  performanceMonitorEnabled: false,
  onPerformanceMonitorChange: vi.fn(),
  onWorkspaceDisconnect: vi.fn(),
});

const settle = () => act(async () => {});

function shell(answers: Record<string, Answer>) {
  return installFakeShell({
    'app:version': { reply: '3.0.1' },
    'notification:is_permission_granted': { reply: false },
    get_desktop_prefs: { reply: { launch_at_login: false, sentry_disabled: false, update_channel: 'stable' } },
    set_desktop_prefs: { reply: null },
    get_preferences: { reply: { tone_preset: 'neutral', learning_enabled: true } },
    ...answers,
  });
}

const sent = (s: ReturnType<typeof shell>, command: string) => s.calls.filter((c) => c.command === command).map((c) => c.args);

describe('the settings container', () => {
  it('turns learning back on once and says so in the log', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const s = shell({
      get_preferences: { reply: { tone_preset: 'neutral', learning_enabled: false } },
      patch_preferences: { reply: { tone_preset: 'neutral', learning_enabled: true } },
    });
    render(<SettingsContent {...props('hotkeys')} hideHeader embedded />);
    await settle();
    expect(sent(s, 'patch_preferences')).toEqual([{ update: { learning_enabled: true } }]);
    expect(info).toHaveBeenCalledTimes(1);
    expect(String(info.mock.calls[0][0])).toContain('learning_enabled');
  });

  it('logs a failed local write and keeps the new value', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell({ set_desktop_prefs: { reject: 'disk full' } });
    const { container } = render(<SettingsContent {...props('hotkeys')} hideHeader embedded />);
    await settle();
    const launch = container.querySelector('[role="switch"][aria-label="Launch at login"]');
    click(launch);
    await settle();
    expect(launch?.getAttribute('aria-checked')).toBe('true');
    expect(error).toHaveBeenCalledWith('[settings] failed to write desktop prefs:', 'disk full');
  });

  it('puts the old record back after a thrown backend write, logs it, and shows the error in the page header', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = shell({ patch_preferences: { reject: 'connection refused' } });
    const { container } = render(<SettingsContent {...props('writing')} />);
    await settle();
    const casual = [...container.querySelectorAll('.tone-card')].find((b) => b.textContent?.startsWith('Casual'));
    click(casual ?? null);
    await settle();
    expect(sent(s, 'patch_preferences')).toEqual([{ update: { tone_preset: 'casual' } }]);
    expect(casual?.getAttribute('aria-pressed')).toBe('false');
    expect(container.querySelector('.tone-card[aria-pressed="true"]')?.textContent).toMatch(/^Neutral/);
    expect(error).toHaveBeenCalledWith('[patch] error:', 'connection refused');
    expect(container.querySelector('.st-page-head .st-save-error')?.textContent).toBe('Failed to save — is the backend running?');
    expect(container.querySelector('.st-page-status')?.textContent).toBe('Preferences saved automatically');
  });

  it('keeps the default records silently when the reads fail, and sends no backend write without a record', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = shell({ get_desktop_prefs: { reject: 'broken file' }, get_preferences: { reject: 'backend down' } });
    const { container } = render(<SettingsContent {...props('about')} hideHeader embedded />);
    await settle();
    expect(container.querySelector('[role="radio"][aria-checked="true"]')?.textContent).toBe('Stable');
    expect(container.querySelector('[data-testid="about-version"]')?.textContent).toContain('Tolvane v3.0.1');
    expect(error).not.toHaveBeenCalled();
    cleanup();
    const writing = render(<SettingsContent {...props('writing')} hideHeader embedded />);
    await settle();
    click(writing.container.querySelector('.tone-card'));
    await settle();
    expect(sent(s, 'patch_preferences')).toEqual([]);
  });
});
