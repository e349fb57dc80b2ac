// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ErrorNotice } from '../../../src/shell/ErrorNotice';
import { installFakeShell, removeFakeShell } from '../fakeShell';
import { buttonNamed, cleanup, click, render } from './renderInDom';

const NET = 'Couldn’t reach the server — check your internet and try again.';
const MIC = 'Tolvane can’t hear your microphone — grant Microphone access to record.';
const NO_MIC = 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.';
const NO_SOUND_SERVER = 'Tolvane can’t reach a sound server — start PulseAudio or PipeWire, then try again.';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const notice = (container: HTMLElement) => container.querySelector('.err-notice');
const actionButton = (container: HTMLElement) => container.querySelector('button.err-notice-action');

describe('ErrorNotice', () => {
  it.each([
    { name: 'no error', error: null },
    { name: 'undefined', error: undefined },
    { name: 'empty text', error: '' },
  ])('shows nothing for $name', ({ error }) => {
    const { container } = render(<ErrorNotice error={error} onRetry={() => {}} />);
    expect(container.innerHTML).toBe('');
  });

  it.each([
    { name: 'network failure with a retry handler', error: new TypeError('Failed to fetch'), retry: true, message: NET, action: 'Try again' },
    { name: 'network failure without one', error: 'connection refused', retry: false, message: NET, action: null },
    { name: 'missing permission, no handler needed', error: 'Microphone permission denied', retry: false, message: MIC, action: 'Open Microphone settings', platform: 'windows' },
    { name: 'unknown text as it is', error: '  model is busy ', retry: true, message: 'model is busy', action: null },
    { name: 'a described record as it is', error: { message: 'Saved, but not synced' }, retry: true, message: 'Saved, but not synced', action: null },
    // Linux grants nothing: the notice says what is missing and offers no button that would do nothing.
    { name: 'no microphone on Linux', error: 'no input device found', retry: true, message: NO_MIC, action: null, platform: 'linux' },
    { name: 'no microphone on this build', error: 'no input device found', retry: true, message: NO_MIC, action: null },
    { name: 'no sound server on Linux', error: 'could not connect to the default PulseAudio server: Connection refused', retry: false, message: NO_SOUND_SERVER, action: null },
  ] as { name: string; error: unknown; retry: boolean; message: string; action: string | null; platform?: string }[])('$name', ({ error, retry, message, action, platform }) => {
    const { container } = render(<ErrorNotice error={error} onRetry={retry ? () => {} : undefined} platform={platform} />);
    expect(notice(container)?.getAttribute('role')).toBe('alert');
    expect(container.querySelector('.err-notice-msg')?.textContent).toBe(message);
    expect(actionButton(container)?.textContent ?? null).toBe(action);
  });

  it('retries through the caller and opens no settings page', () => {
    const shell = installFakeShell();
    const onRetry = vi.fn();
    const { container } = render(<ErrorNotice error="request timed out" onRetry={onRetry} />);
    click(buttonNamed(container, 'Try again'));
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(shell.calls).toEqual([]);
  });

  it('opens the settings page of the missing permission', () => {
    const shell = installFakeShell({ open_microphone_settings: { reply: null } });
    const onRetry = vi.fn();
    const { container } = render(<ErrorNotice error="no input device" onRetry={onRetry} platform="windows" />);
    click(buttonNamed(container, 'Open Microphone settings'));
    expect(shell.calls).toEqual([{ command: 'open_microphone_settings', args: {} }]);
    expect(onRetry).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'no input device', error: 'no input device found', message: NO_MIC },
    { name: 'no sound server', error: 'could not connect to the default PulseAudio server: Connection refused', message: NO_SOUND_SERVER },
  ])('on Linux offers the sound settings the program found: $name', ({ error, message }) => {
    const shell = installFakeShell({ open_microphone_settings: { reply: true } });
    const { container } = render(<ErrorNotice error={error} soundSettings="pavucontrol" />);
    expect(container.querySelector('.err-notice-msg')?.textContent).toBe(message);
    click(buttonNamed(container, 'Open Sound settings'));
    expect(shell.calls).toEqual([{ command: 'open_microphone_settings', args: {} }]);
  });

  it('stays as it is when the settings page does not open', async () => {
    const shell = installFakeShell({ open_accessibility_settings: { reject: 'not allowed' } });
    const { container } = render(<ErrorNotice error="process is not trusted" platform="macos" />);
    click(buttonNamed(container, 'Open Accessibility settings'));
    await Promise.resolve();
    expect(shell.calls.map((c) => c.command)).toEqual(['open_accessibility_settings']);
    expect(notice(container)).not.toBeNull();
    expect(actionButton(container)).not.toBeNull();
  });

  it('adds the caller’s class beside its own', () => {
    const { container } = render(<ErrorNotice error="boom" className="settings-error" />);
    expect(notice(container)?.className).toBe('err-notice settings-error');
  });
});
