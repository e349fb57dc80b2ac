// @vitest-environment happy-dom
// The meeting AI key's section over the fake shell, with and without a credential store: it says
// beforehand that a key cannot be kept, and a refused save says in words what is missing and what
// to do, the store's own text folded under "Details".
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { MEETING_AI_KEY_DESCRIPTION, MeetingAiKeyGroup } from '../../../src/views/settings/MeetingAiKeyGroup';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';
import { buttonNamed, cleanup, render } from '../components/renderInDom';

const NO_SERVICE =
  'no Secret Service on the session bus (credential store: The name org.freedesktop.secrets was not provided by any .service files)';
const REFUSED = `failed to write meeting settings: credential store is unavailable: ${NO_SERVICE}`;

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

async function renderWith(answers: Record<string, Answer>) {
  installFakeShell(answers);
  const { container } = render(<MeetingAiKeyGroup />);
  await settle();
  return container;
}

function typeKey(container: HTMLElement, key: string) {
  const input = container.querySelector('input[aria-label="Meeting AI key"]') as HTMLInputElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, key);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const description = (c: HTMLElement) => c.querySelector('[data-testid="meeting-ai-key-description"]')?.textContent;
const outcome = (c: HTMLElement) => c.querySelector('[role="status"]');

describe('the meeting AI key', () => {
  it('with a credential store says where the key is kept and saves it', async () => {
    const c = await renderWith({
      get_credential_store: { reply: { available: true, reason: null } },
      meeting_settings_set: { reply: null },
    });
    expect(description(c)).toBe(MEETING_AI_KEY_DESCRIPTION);
    expect(c.querySelector('[data-testid="reason-details"]')).toBeNull();
    typeKey(c, 'sk-1');
    act(() => buttonNamed(c, 'Save')!.click());
    await settle();
    expect(outcome(c)?.textContent).toBe('Key saved to the credential store.');
  });

  it('without one says beforehand that a key is not kept, and a refused save says what to do', async () => {
    const c = await renderWith({
      get_credential_store: { reply: { available: false, reason: NO_SERVICE } },
      meeting_settings_set: { reject: REFUSED },
    });
    expect(description(c)).toBe(
      "Used for meeting summaries, digests and chat (TOLVANE_MEETING_AI_API_KEY). It can only be kept in your system's credential store, " +
        'never in a file, and right now no keyring is running in this session: a key saved here is not kept. Start a keyring, such as ' +
        'GNOME Keyring, then start Tolvane again. Without one, DEEPSEEK_API_KEY from the environment is used.',
    );
    expect(description(c)).not.toContain('Kept in your system');

    typeKey(c, 'sk-2');
    act(() => buttonNamed(c, 'Save')!.click());
    await settle();
    const said = outcome(c)!;
    expect(said.firstChild?.textContent).toBe(
      'The key was not saved: no keyring is running in this session. Start a keyring, such as GNOME Keyring, then start Tolvane again.',
    );
    // The raw reason is behind the details control, not in the sentence.
    expect(said.firstChild?.textContent).not.toContain('org.freedesktop.secrets');
    expect(said.querySelector('details code')?.textContent).toBe(REFUSED);
  });

  it('a failure of another kind keeps its text for the details', async () => {
    const c = await renderWith({
      get_credential_store: { reply: { available: true, reason: null } },
      meeting_settings_set: { reject: 'failed to write meeting settings: Read-only file system' },
    });
    typeKey(c, 'sk-3');
    act(() => buttonNamed(c, 'Save')!.click());
    await settle();
    expect(outcome(c)!.firstChild?.textContent).toBe('The key could not be stored.');
    expect(outcome(c)!.querySelector('details code')?.textContent).toBe('failed to write meeting settings: Read-only file system');
  });
});
