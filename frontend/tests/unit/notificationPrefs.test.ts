import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  NOTIFICATION_PREFS_KEY,
  NOTIFICATION_ROWS,
  loadNotificationPrefs,
  notificationEnabled,
  toggledNotificationPrefs,
} from '../../src/statusbar/notificationPrefs';
import { BrokenStorage, installStorage, removeStorage } from './memoryStorage';

let storage: Storage;
beforeEach(() => {
  storage = installStorage();
});
afterEach(() => removeStorage());

const allOn = Object.fromEntries(NOTIFICATION_ROWS.map((r) => [r.key, true]));

describe('notification preferences', () => {
  it('lists the eight kinds in their settings order', () => {
    expect(NOTIFICATION_ROWS.map((r) => r.key)).toEqual(['learned', 'queued', 'confirm', 'negative', 'retrain', 'updates', 'error', 'sounds']);
  });

  it.each([
    { name: 'nothing stored', stored: null, prefs: allOn },
    { name: 'only sounds off', stored: '{"sounds": false}', prefs: { ...allOn, sounds: false } },
    { name: 'unparsable text', stored: '{nope', prefs: allOn },
    { name: 'a list', stored: '[false]', prefs: allOn },
    { name: 'two off', stored: '{"error": false, "learned": false, "extra": 1}', prefs: { ...allOn, error: false, learned: false } },
  ])('reads $name', ({ stored, prefs }) => {
    if (stored !== null) storage.setItem(NOTIFICATION_PREFS_KEY, stored);
    expect(loadNotificationPrefs()).toEqual(prefs);
  });

  it.each([
    { stored: '{"error": false}', kind: 'error' as const, on: false },
    { stored: '{"error": 0}', kind: 'error' as const, on: true },
    { stored: '{"error": null}', kind: 'error' as const, on: true },
    { stored: 'garbage', kind: 'updates' as const, on: true },
  ])('the pill counts $kind as on=$on for $stored', ({ stored, kind, on }) => {
    storage.setItem(NOTIFICATION_PREFS_KEY, stored);
    expect(notificationEnabled(kind)).toBe(on);
  });

  it('a toggle over unparsable text writes a full object that the pill reads at once', () => {
    storage.setItem(NOTIFICATION_PREFS_KEY, 'garbage');
    const next = toggledNotificationPrefs(loadNotificationPrefs(), 'error');
    expect(JSON.parse(storage.getItem(NOTIFICATION_PREFS_KEY)!)).toEqual({ ...allOn, error: false });
    expect(next.error).toBe(false);
    expect(notificationEnabled('error')).toBe(false);
    expect(notificationEnabled('sounds')).toBe(true);
  });

  it('a failing storage gives the defaults and ignores writes', () => {
    installStorage(new BrokenStorage());
    expect(loadNotificationPrefs()).toEqual(allOn);
    expect(toggledNotificationPrefs(loadNotificationPrefs(), 'sounds').sounds).toBe(false);
  });
});
