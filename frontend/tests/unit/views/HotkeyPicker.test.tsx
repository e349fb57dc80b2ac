// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { HotkeyPicker } from '../../../src/views/HotkeyPicker';
import { CAPTURE_HINT } from '../../../src/views/recordKeys';
import { cleanup, click, render } from '../components/renderInDom';

afterEach(cleanup);

const press = (code: string, key = code) => {
  const event = new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true });
  act(() => {
    document.body.dispatchEvent(event);
  });
  return event;
};

describe('HotkeyPicker', () => {
  it('shows a stored fn on Windows as Caps Lock with its warning and no fn chip', () => {
    const { container } = render(<HotkeyPicker value="fn" onChange={() => {}} platform="windows" />);
    expect(container.querySelector('.hk-current-label')?.textContent).toBe('Caps Lock');
    expect(container.querySelector('.hk-mode')?.textContent).toBe('hold to talk');
    expect(container.querySelector('.hk-warn.hk-warn-warning')?.textContent).toContain('ALL CAPS');
    const labels = [...container.querySelectorAll('.hk-chip-label')].map((c) => c.textContent);
    expect(labels).not.toContain('Fn / Globe');
    expect(container.querySelector('.hk-chip-active .hk-chip-label')?.textContent).toBe('Caps Lock');
    expect(container.querySelectorAll('.hk-chip-check')).toHaveLength(1);
    expect(container.querySelector('.hk-foot')?.textContent).toBe('A single key you hold while speaking.');
  });

  it('captures a physical key, keeps listening with a hint on other keys, and cancels on Escape', () => {
    const onChange = vi.fn();
    const { container } = render(<HotkeyPicker value="caps_lock" onChange={onChange} platform="macos" />);
    expect(container.querySelector('.hk-mode')?.textContent).toBe('tap to start/stop');
    click(container.querySelector('.hk-capture'));
    expect(container.querySelector('.hk-capturing')).not.toBeNull();
    expect(container.querySelector('.hk-capture-note')).not.toBeNull();
    expect(container.querySelector('.hk-warn')).toBeNull();

    const letter = press('KeyA', 'a');
    expect(letter.defaultPrevented).toBe(true);
    expect(container.querySelector('.hk-hint')?.textContent).toBe(CAPTURE_HINT);
    expect(container.querySelector('.hk-capture-note')).toBeNull();
    expect(container.querySelector('.hk-capturing')).not.toBeNull();

    press('Escape');
    expect(container.querySelector('.hk-capturing')).toBeNull();
    expect(container.querySelector('.hk-hint')).toBeNull();
    expect(onChange).not.toHaveBeenCalled();

    // Not listening any more: a key press is left alone.
    expect(press('AltRight', 'Alt').defaultPrevented).toBe(false);

    click(container.querySelector('.hk-capture'));
    press('AltRight', 'AltGraph');
    expect(onChange).toHaveBeenCalledWith('right_option');
    expect(container.querySelector('.hk-capturing')).toBeNull();
  });

  it('a chip reports its key, the current one too, and leaves capture mode', () => {
    const onChange = vi.fn();
    const { container } = render(<HotkeyPicker value="left_shift" onChange={onChange} platform="windows" />);
    click(container.querySelector('.hk-capture'));
    click(container.querySelector('.hk-chip-active'));
    expect(onChange).toHaveBeenLastCalledWith('left_shift');
    expect(container.querySelector('.hk-capturing')).toBeNull();
    click(container.querySelector('.hk-chip[title="Right Alt"]'));
    expect(onChange).toHaveBeenLastCalledWith('right_option');
  });

  it('the disabled flag disables the button and every chip', () => {
    const { container } = render(<HotkeyPicker value="caps_lock" onChange={() => {}} platform="windows" disabled />);
    const buttons = [...container.querySelectorAll('button')];
    expect(buttons.length).toBeGreaterThan(1);
    expect(buttons.every((b) => b.disabled)).toBe(true);
  });
});
