// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { PracticeStep } from '../../src/views/onboarding/steps/PracticeStep';
import { installFakeShell, removeFakeShell, type Answer } from './fakeShell';
import { buttonNamed, cleanup, click, render } from './components/renderInDom';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const settle = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });

const NO_MIC = 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.';
const NO_SOUND_SERVER = 'Tolvane can’t reach a sound server — start PulseAudio or PipeWire, then try again.';

// A failed practice take on Linux says what the desktop lacks; the button to the sound settings is
// there only when the program found some, and it opens them.
describe('the practice step’s sound failures', () => {
  it.each([
    { name: 'sound settings found', answer: { reply: 'gnome-control-center' } as Answer, button: true },
    { name: 'none installed', answer: { reply: null } as Answer, button: false },
    { name: 'the program could not say', answer: { reject: 'not ready' } as Answer, button: false },
  ])('$name', async ({ answer, button }) => {
    const shell = installFakeShell({ get_sound_settings: answer, open_microphone_settings: { reply: true } });
    const { container } = render(<PracticeStep keyLabel="Caps Lock" keyMode="hold" onFinish={() => {}} />);
    await settle();
    expect(shell.calls.map((c) => c.command)).toEqual(['get_sound_settings']);
    for (const [raw, shown] of [
      ['no input device found', NO_MIC],
      ['could not connect to the default PulseAudio server: Connection refused', NO_SOUND_SERVER],
    ]) {
      act(() => shell.fire('voice-error', { message: raw }));
      expect(container.querySelector('.err-notice-msg')?.textContent).toBe(shown);
      const open = buttonNamed(container, 'Open Sound settings');
      expect(open !== null, raw).toBe(button);
      expect(container.querySelectorAll('.err-notice button')).toHaveLength(button ? 1 : 0);
    }
    if (button) {
      click(buttonNamed(container, 'Open Sound settings'));
      expect(shell.calls.map((c) => c.command)).toEqual(['get_sound_settings', 'open_microphone_settings']);
    }
  });

  it('shows a take that failed without a reason as a failed take', async () => {
    const shell = installFakeShell({ get_sound_settings: { reply: 'pavucontrol' } });
    const { container } = render(<PracticeStep keyLabel="Caps Lock" keyMode="hold" onFinish={() => {}} />);
    await settle();
    act(() => shell.fire('voice-error', { message: '  ' }));
    expect(container.querySelector('.err-notice-msg')?.textContent).toBe('That didn’t go through. Try again.');
    expect(container.querySelector('.err-notice button')).toBeNull();
  });
});
