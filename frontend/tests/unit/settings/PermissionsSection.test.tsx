// @vitest-environment happy-dom
// The permissions section on its own, holding its snapshot the way the settings window does, with the
// permission requests wired to the core. The main window shows the set-up flow while a required
// permission is missing, so these states cannot be reached through it.
import { act, useEffect, useMemo, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPermissionActions } from '../../../src/shell/permissionActions';
import type { AppSnapshot } from '../../../src/shell/types';
import { grantedSnapshot } from '../snapshots';
import { PermissionsSection, usePermissionState } from '../../../src/views/settings/PermissionsSection';
import { buttonNamed, cleanup, click, render } from '../components/renderInDom';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const snapshotOn = grantedSnapshot;

function shell(answers: Record<string, Answer> = {}) {
  return installFakeShell({
    'notification:is_permission_granted': { reply: true },
    browser_automation_status: { reply: [] },
    ...answers,
  });
}

function Host(props: { initial: AppSnapshot; recordHotkey: string; onError: (text: string) => void }) {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(props.initial);
  const state = usePermissionState(false);
  const { onError } = props;
  const actions = useMemo(() => createPermissionActions({ setSnapshot, setErrorText: onError }), [onError]);
  // Clears the snapshot reads scheduled after a request, so nothing runs once the test ends.
  useEffect(() => () => actions.dispose(), [actions]);
  return (
    <PermissionsSection
      snapshot={snapshot}
      state={state}
      callbacks={{
        onMicrophone: () => void actions.onMicrophone(),
        onAccessibility: () => void actions.onAccessibility(),
        onInputMonitoring: () => void actions.onInputMonitoring(),
        onScreenRecording: () => void actions.onScreenRecording(),
      }}
      recordHotkey={props.recordHotkey}
      browserContextOn={false}
      onBrowserContext={vi.fn()}
    />
  );
}

const settle = () => act(async () => {});
const text = (element: Element | null | undefined) => element?.textContent ?? '';

describe('the permissions section', () => {
  it('names each missing permission in the banner with the record key', async () => {
    shell();
    const { container } = render(
      <Host
        initial={snapshotOn('macos', { microphone_granted: false, input_monitoring_granted: false })}
        recordHotkey="right_option"
        onError={vi.fn()}
      />,
    );
    await settle();
    const banner = container.querySelector('.perm-banner');
    expect(text(banner)).toContain('Permissions needed');
    expect([...(banner?.querySelectorAll('.perm-banner-line') ?? [])].map((line) => line.textContent)).toEqual([
      '• Microphone — lets Tolvane record your voice.',
      '• Input Monitoring — lets Tolvane listen for the Right ⌥ recording hotkey.',
    ]);
    expect(text(container.querySelector('[data-testid="perm-input-monitoring"]'))).toContain(
      'Required for the Right ⌥ recording hotkey to work.',
    );
    // The browser row is there on macOS, but with the context off it offers no browser list.
    const browser = container.querySelector('[data-testid="perm-browser-context"]');
    expect(browser).not.toBeNull();
    expect(text(browser)).not.toContain('Open a browser');
    expect(browser?.querySelector('.perm-browsers-empty')).toBeNull();
  });

  it('asks the core for a missing microphone and shows the snapshot it answers with', async () => {
    const s = shell({ request_microphone: { reply: snapshotOn('windows') } });
    const onError = vi.fn();
    const { container } = render(
      <Host initial={snapshotOn('windows', { microphone_granted: false })} recordHotkey="caps_lock" onError={onError} />,
    );
    await settle();
    const mic = () => container.querySelector('[data-testid="perm-microphone"]');
    expect(text(mic())).toContain('Required for dictation. Windows asks the first time you start recording.');
    expect(mic()?.getAttribute('data-granted')).toBe('false');

    click(buttonNamed(mic() as HTMLElement, 'Allow'));
    await settle();
    expect(s.calls.filter((c) => c.command === 'request_microphone').map((c) => c.args)).toEqual([{}]);
    expect(text(mic())).toContain('Granted — Tolvane can record your voice.');
    expect(mic()?.getAttribute('data-granted')).toBe('true');
    expect(buttonNamed(mic() as HTMLElement, 'Allow')).toBeNull();
    expect(onError).not.toHaveBeenCalledWith(expect.stringMatching(/./));
  });
});
