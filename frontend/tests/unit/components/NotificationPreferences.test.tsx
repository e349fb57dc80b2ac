// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NotificationPreferences } from '../../../src/statusbar/NotificationPreferences';
import { NOTIFICATION_PREFS_KEY, NOTIFICATION_ROWS, notificationEnabled } from '../../../src/statusbar/notificationPrefs';
import { BrokenStorage, installStorage, removeStorage } from '../memoryStorage';
import { buttonNamed, cleanup, click, render } from './renderInDom';

let storage: Storage;
beforeEach(() => {
  storage = installStorage();
});
afterEach(() => {
  cleanup();
  removeStorage();
});

// Label, description and switch state of every row, in the order shown.
function rows(container: HTMLElement) {
  return [...container.querySelectorAll('.notif-prefs-row')].map((row) => ({
    label: row.querySelector('.notif-prefs-label')?.textContent,
    description: row.querySelector('.notif-prefs-desc')?.textContent,
    on: row.querySelector('[role="switch"]')?.getAttribute('aria-checked') === 'true',
  }));
}

const allOn = NOTIFICATION_ROWS.map((r) => ({ label: r.label, description: r.description, on: true }));
const stored = () => JSON.parse(storage.getItem(NOTIFICATION_PREFS_KEY)!) as Record<string, boolean>;

describe('NotificationPreferences', () => {
  it('shows the intro and every kind in order, all on without a stored choice', () => {
    const { container } = render(<NotificationPreferences />);
    expect(container.querySelector('.notif-prefs-intro')?.textContent).toBe(
      'Choose which notifications appear in the floating status bar.',
    );
    expect(rows(container)).toEqual(allOn);
    expect(rows(container).map((r) => r.label)).toEqual([
      'Word learned', 'Correction noticed', 'Ambiguous term', 'Wrong correction',
      'Model updated', 'App update ready', 'Errors', 'Sound effects',
    ]);
  });

  it('lays a partial stored object over the defaults', () => {
    storage.setItem(NOTIFICATION_PREFS_KEY, '{"sounds": false}');
    const { container } = render(<NotificationPreferences />);
    expect(rows(container).map((r) => [r.label, r.on])).toEqual(
      NOTIFICATION_ROWS.map((r) => [r.label, r.key !== 'sounds']),
    );
    const sounds = buttonNamed(container, 'Sound effects');
    expect(sounds?.className).toBe('toggle-sm');
    expect(buttonNamed(container, 'Errors')?.className).toBe('toggle-sm on');
  });

  it('overwrites unparsable stored text with a full object on the first toggle', () => {
    storage.setItem(NOTIFICATION_PREFS_KEY, '{not json');
    const { container } = render(<NotificationPreferences />);
    expect(rows(container)).toEqual(allOn);
    click(buttonNamed(container, 'Errors'));
    expect(stored()).toEqual(Object.fromEntries(NOTIFICATION_ROWS.map((r) => [r.key, r.key !== 'error'])));
    expect(rows(container).find((r) => r.label === 'Errors')?.on).toBe(false);
    // What the pill reads at its next event.
    expect(notificationEnabled('error')).toBe(false);
    expect(notificationEnabled('learned')).toBe(true);
  });

  it('turns a kind back on with a second toggle and keeps the others', () => {
    storage.setItem(NOTIFICATION_PREFS_KEY, '{"queued": false}');
    const { container } = render(<NotificationPreferences />);
    click(buttonNamed(container, 'Model updated'));
    click(buttonNamed(container, 'Model updated'));
    expect(stored()).toMatchObject({ queued: false, retrain: true });
    expect(rows(container).filter((r) => !r.on).map((r) => r.label)).toEqual(['Correction noticed']);
  });

  it('still toggles on screen when the storage fails', () => {
    installStorage(new BrokenStorage());
    const { container } = render(<NotificationPreferences />);
    expect(rows(container)).toEqual(allOn);
    click(buttonNamed(container, 'Sound effects'));
    expect(rows(container).find((r) => r.label === 'Sound effects')?.on).toBe(false);
  });
});
