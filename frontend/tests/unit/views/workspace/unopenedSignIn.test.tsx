// @vitest-environment happy-dom
// A browser sign-in the program could not open a browser for: the form shows the address to open
// by hand and the token field, and the sign-in's own callback still finishes it.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceConnectForm } from '../../../../src/views/workspace/WorkspaceConnectForm';
import { TEXTS } from '../../../../src/views/workspace/signInRules';
import { buttonNamed, cleanup, click, render, settle } from '../../components/renderInDom';
import { installFakeFetch } from '../../fakeFetch';
import { installFakeShell, removeFakeShell } from '../../fakeShell';

const SERVER = 'http://127.0.0.1:3100';

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('a sign-in no browser opened for', () => {
  it('shows the address to open by hand and still takes the callback of that sign-in', async () => {
    localStorage.setItem('hesk:enterprise', JSON.stringify({ serverUrl: SERVER, accountId: '', email: 'a@b.c', authSource: 'lark' }));
    const shell = installFakeShell({
      start_enterprise_oauth_listener: { reply: { port: 4711, state: 'st-1' } },
      stop_enterprise_oauth_listener: { reply: null },
      open_external: { reject: 'failed to open: xdg-open ended with exit code: 3' },
    });
    // A browser that blocks the tab the page would open instead.
    vi.stubGlobal('open', () => null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeFetch({ [`GET ${SERVER}/v1/auth/me`]: { status: 401 } });
    const view = render(<WorkspaceConnectForm onConnected={() => {}} />);
    await settle();
    click(buttonNamed(view.container, 'Continue with Lark'));
    await settle();

    const form = view.container.querySelector('[data-testid="workspace-connect-form"]')!;
    expect(form.getAttribute('data-sign-in')).toBe('error');
    expect(form.querySelector('[role="alert"]')?.textContent).toBe(TEXTS.browserFailed);
    const address = form.querySelector<HTMLInputElement>('[data-testid="open-by-hand"] input');
    expect(address?.value).toBe(`${SERVER}/auth/lark?callback_port=4711&state=st-1`);
    expect(form.querySelector('#ws-token')).not.toBeNull();

    // The page the user opened by hand calls back: the form submits that token.
    act(() => shell.fire('enterprise-oauth-token', { token: 'from-the-callback' }));
    await settle();
    expect(form.querySelector('[role="alert"]')?.textContent).toBe('Invalid or expired token');
  });
});
