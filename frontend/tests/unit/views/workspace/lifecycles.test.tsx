// @vitest-environment happy-dom
// What the form and the dialog leave behind when they go away mid-way.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_GLOBAL, type ShellBridge } from '../../../../contract/bridge';
import { SpeechSetupMigrationDialog } from '../../../../src/views/workspace/SpeechSetupMigrationDialog';
import { WorkspaceConnectForm } from '../../../../src/views/workspace/WorkspaceConnectForm';
import { buttonNamed, cleanup, click, render, settle } from '../../components/renderInDom';
import { installFakeShell, removeFakeShell } from '../../fakeShell';

const model = (key: string, name: string, installed: boolean) => ({
  key,
  name,
  installed,
  size_bytes: 1,
  size_hint: '~1 MB',
  recommended: key === 'nemotron-q4',
  active_for_dictation: false,
  required_for_meetings: false,
});

// Holds the answer of one command until the test releases it.
function holdCommand(command: string) {
  const bridge = (globalThis as unknown as Record<string, ShellBridge>)[BRIDGE_GLOBAL];
  const passOn = bridge.invoke.bind(bridge);
  let release!: (value: unknown) => void;
  bridge.invoke = (name, args) => (name === command ? new Promise((resolve) => (release = resolve)) : passOn(name, args));
  return (value: unknown) => act(async () => release(value));
}

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
});

describe('going away mid-way', () => {
  it('a choice answered after the dialog closed does not finish it', async () => {
    installFakeShell({
      get_stt_setup_policy: { reply: { setup_kind: 'local_required' } },
      local_model_inventory: {
        reply: {
          setup_kind: 'local_required',
          recommended_model: 'nemotron-q4',
          existing_compatible_model: 'oriserve',
          reclaimable_bytes: 0,
          models: [model('nemotron-q4', 'Nemotron', true), model('oriserve', 'Oriserve Hinglish', true)],
        },
      },
    });
    const onDone = vi.fn();
    const view = render(<SpeechSetupMigrationDialog onDone={onDone} platform="linux" />);
    await settle(8);
    const release = holdCommand('choose_installed_local_model');
    click(buttonNamed(view.container, 'Continue with Oriserve Hinglish'));
    view.unmount();
    await release({ reclaimable_bytes: 0, models: [] });
    await settle(8);
    expect(onDone).not.toHaveBeenCalled();
  });

  it('the form closes the listener and stops taking tokens when it goes away', async () => {
    const shell = installFakeShell({ stop_enterprise_oauth_listener: { reply: null } });
    const view = render(<WorkspaceConnectForm onConnected={() => {}} />);
    await settle(8);
    expect(shell.listeners('enterprise-oauth-token')).toBe(1);
    view.unmount();
    await settle(8);
    expect(shell.listeners('enterprise-oauth-token')).toBe(0);
    expect(shell.calls.map((c) => c.command)).toContain('stop_enterprise_oauth_listener');
  });
});
