import { describe, expect, it } from 'vitest';
import { characterCount, footerText, holdDisabled, newProfile, parseAliases, warningText } from '../../../src/views/settings/developerRules';
import { NO_BACKEND_LOG_TEXT, canCopy, developerLogFailureText, developerLogText, logPathText, viewerText, type DebugLogs } from '../../../src/views/settings/logRules';
import { NOTIFICATIONS_UNAVAILABLE, permissionBanner, permissionFlags, permissionRows } from '../../../src/views/settings/permissionRows';
import { channelDescription, channelRow, diagnosticsDescription, diagnosticsRow, personaValue, prefText, sectionInfo } from '../../../src/views/settings/sections';
import type { AppSnapshot } from '../../../src/shell/types';
import { grantedSnapshot } from '../snapshots';

describe('aliases field', () => {
  it.each([
    ['payments api\nledger', ['payments api', 'ledger']],
    ['a, b,,c', ['a', 'b', 'c']],
    ['  spaced  \n\n , ', ['spaced']],
    ['', []],
  ])('%j gives %j', (text, aliases) => {
    expect(parseAliases(text)).toEqual(aliases);
  });
});

describe('developer footer and hold button', () => {
  it.each([
    [{ dirty: true, loaded: true }, 'Unsaved developer settings'],
    [{ dirty: true, loaded: false }, 'Unsaved developer settings'],
    [{ dirty: false, loaded: true }, 'Developer settings saved'],
    [{ dirty: false, loaded: false }, 'Loading developer settings'],
  ])('%j reads %s', (state, text) => {
    expect(footerText(state)).toBe(text);
  });

  it.each([
    [{ enabled: true, dirty: false, busy: false }, false],
    [{ enabled: false, dirty: false, busy: false }, true],
    [{ enabled: true, dirty: true, busy: false }, true],
    [{ enabled: true, dirty: false, busy: true }, true],
  ])('hold button for %j disabled: %s', (state, disabled) => {
    expect(holdDisabled(state)).toBe(disabled);
  });

  it('shows a warning without an alias as the message alone, and counts in the locale grouping', () => {
    expect(warningText({ profile_id: 'p', message: 'Too short.' })).toBe('Too short.');
    expect(warningText({ profile_id: 'p', alias: 'billing', message: 'taken' })).toBe('billing: taken');
    expect(characterCount(1234, 'en')).toBe('1,234 / 8,000 characters');
  });

  it('makes a new manual profile', () => {
    const p = newProfile(1700);
    expect(p).toMatchObject({ name: 'New Project', aliases: [], context: '', enabled: true, source_type: 'manual', updated_at: 1700 });
    expect(p.id).not.toBe(newProfile(1700).id);
  });
});

const snapshot = grantedSnapshot;

describe('permission rows', () => {
  const rows = (s: AppSnapshot | null, n: Parameters<typeof permissionRows>[1] = 'prompt') =>
    permissionRows(permissionFlags(s), n, 'Caps Lock').map((r) => [r.key, r.granted, r.action, r.description]);

  it('shows microphone and notifications only on Windows', () => {
    expect(rows(snapshot('windows')).map((r) => r[0])).toEqual(['microphone', 'notifications']);
  });

  it('shows on Linux what the program found on the desktop, and what to do where something is missing', () => {
    const nothing = snapshot('linux', { microphone_granted: false, accessibility_granted: false, input_monitoring_granted: false });
    expect(rows(nothing)).toEqual([
      ['microphone', false, 'Check again', 'No microphone found: check that PulseAudio or PipeWire is running and a microphone is connected.'],
      [
        'accessibility',
        false,
        'Check again',
        'The accessibility bus does not answer: run Tolvane inside your desktop session with AT-SPI enabled. Dictation still types, without reading the field first.',
      ],
      [
        'input-monitoring',
        false,
        'Check again',
        'Caps Lock can’t be watched: Tolvane needs an X display (DISPLAY set) where no other program holds that key.',
      ],
      ['notifications', false, 'Allow', 'Tolvane asks once to send learning-edit notifications.'],
    ]);
    const found = permissionRows(permissionFlags(snapshot('linux')), 'granted', 'Right Super');
    expect(found.map((r) => [r.title, r.granted, r.readyLabel, r.description])).toEqual([
      ['Microphone', true, 'Found', 'Found — the sound server has an input for Tolvane to record.'],
      ['Accessibility', true, 'Found', 'Found — Tolvane can read the field you dictate into.'],
      ['Record key', true, 'Found', 'Found — Right Super is watched on your X display.'],
      ['Notifications', true, undefined, 'Granted — Tolvane will notify you when a learning edit is ready to review.'],
    ]);
    // Only one part missing: the others still say they were found.
    const noKey = rows(snapshot('linux', { input_monitoring_granted: false })).map((r) => [r[0], r[1]]);
    expect(noKey).toEqual([
      ['microphone', true],
      ['accessibility', true],
      ['input-monitoring', false],
      ['notifications', false],
    ]);
    expect(permissionBanner(permissionFlags(nothing), 'Caps Lock')).toEqual([]);
  });

  it.each([
    ['windows', 'denied', 'Denied — open Windows Settings → System → Notifications & actions → Tolvane to enable.', 'Open Settings'],
    ['linux', 'denied', 'Denied — open your desktop’s Settings → Notifications → Tolvane to enable.', 'Open Settings'],
    ['macos', 'denied', 'Denied — open System Settings → Notifications → Tolvane to enable.', 'Open Settings'],
    ['windows', 'prompt', 'Tolvane asks once to send learning-edit notifications.', 'Allow'],
    ['windows', 'unknown', 'Tolvane asks once to send learning-edit notifications.', 'Allow'],
    ['linux', 'unavailable', NOTIFICATIONS_UNAVAILABLE, 'Check again'],
  ] as const)('notifications on %s when %s', (platform, state, description, action) => {
    const row = permissionRows(permissionFlags(snapshot(platform)), state, 'Caps Lock').find((r) => r.key === 'notifications')!;
    expect([row.description, row.action, row.granted]).toEqual([description, action, false]);
  });

  it.each([
    ['windows', 'Required for dictation. Windows asks the first time you start recording.'],
    ['macos', 'Required for dictation. macOS will ask once, then use System Settings if denied.'],
  ])('a missing microphone on %s', (platform, description) => {
    expect(rows(snapshot(platform, { microphone_granted: false }))[0]).toEqual(['microphone', false, 'Allow', description]);
  });

  it('shows five rows on the other platform, and no snapshot counts as that platform with nothing granted', () => {
    expect(rows(null).map((r) => [r[0], r[1]])).toEqual([
      ['microphone', false],
      ['accessibility', false],
      ['notifications', false],
      ['input-monitoring', false],
      ['screen-recording', false],
    ]);
  });

  it('says "macOS only" in place of four actions without auto-paste', () => {
    const actions = rows(snapshot('macos', { auto_paste_supported: false })).map((r) => r[2]);
    expect(actions).toEqual(['Allow', null, null, null, null]);
  });

  it('names the record key in the input-monitoring texts and the banner', () => {
    const flags = permissionFlags(snapshot('macos', { input_monitoring_granted: false, accessibility_granted: false }));
    const row = permissionRows(flags, 'granted', 'Right ⌥').find((r) => r.key === 'input-monitoring')!;
    expect(row.description).toBe(
      'Required for the Right ⌥ recording hotkey to work. Opens System Settings → Privacy & Security → Input Monitoring.',
    );
    expect(permissionBanner(flags, 'Right ⌥')).toEqual([
      { name: 'Accessibility', text: ' — lets Tolvane paste text directly into any app.' },
      { name: 'Input Monitoring', text: ' — lets Tolvane listen for the Right ⌥ recording hotkey.' },
    ]);
    expect(permissionBanner({ ...flags, autoPaste: false }, 'Right ⌥')).toEqual([]);
    expect(permissionBanner(permissionFlags(snapshot('windows')), 'Caps Lock')).toEqual([]);
  });
});

describe('log texts', () => {
  const logs: DebugLogs = { desktop_path: '/d/hesk.log', backend_path: '/b/backend.log', desktop: 'd', backend: '', combined: 'c\n' };

  it.each([
    [logs, 'combined', '/d/hesk.log + /b/backend.log'],
    [logs, 'desktop', '/d/hesk.log'],
    [logs, 'backend', '/b/backend.log'],
    [null, 'combined', 'hesk.log + backend.log'],
    [{ desktop_path: '', backend_path: '/b.log' }, 'combined', 'hesk.log + /b.log'],
  ] as const)('path of %j for %s', (record, source, text) => {
    expect(logPathText(record, source)).toBe(text);
  });

  it.each([
    [logs, 'desktop', false, 'd', true],
    [logs, 'backend', false, '(empty)', false],
    [logs, 'combined', true, 'Loading logs...', true],
    [null, 'combined', false, '(logs unavailable)', false],
    [{ ...logs, combined: '  \n' }, 'combined', false, '  \n', false],
  ] as const)('viewer of %j for %s (loading %s)', (record, source, loading, text, copyable) => {
    expect(viewerText(record, source, loading)).toBe(text);
    expect(canCopy(record, source)).toBe(copyable);
  });

  it('shows an empty developer log as such', () => {
    expect(developerLogText('')).toBe('(log is empty)');
    expect(developerLogText('line')).toBe('line');
  });

  it.each<[string, string]>([
    ['could not read /home/ada/.local/share/Tolvane/logs/backend.log: No such file or directory', NO_BACKEND_LOG_TEXT],
    ['could not read /home/ada/logs/backend.log: Permission denied', 'could not read /home/ada/logs/backend.log: Permission denied'],
    ['could not read /l/backend.log: stream did not contain valid UTF-8', 'could not read /l/backend.log: stream did not contain valid UTF-8'],
  ])('a backend log read that failed with %j', (rejection, text) => {
    expect(developerLogFailureText(rejection)).toBe(text);
  });
});

describe('general preference texts', () => {
  it('reads shown defaults and stores an empty persona as none', () => {
    expect(prefText(null, 'tone_preset', 'neutral')).toBe('neutral');
    expect(prefText({ tone_preset: '' }, 'tone_preset', 'neutral')).toBe('neutral');
    expect(prefText({ tone_preset: 'casual' }, 'tone_preset', 'neutral')).toBe('casual');
    expect(personaValue('')).toBeNull();
    expect(personaValue(' x ')).toBe(' x ');
  });

  it('describes the diagnostics switch by its inverse field and the channel', () => {
    expect(diagnosticsDescription(true)).toMatch(/^On — anonymous crash reports/);
    expect(diagnosticsDescription(false)).toBe('Off — zero telemetry leaves your machine. See PRIVACY.md.');
    expect(channelDescription('beta')).toMatch(/^Beta — preview builds/);
    expect(channelDescription('stable')).toBe('Stable — recommended for most users.');
  });

  // A switch or channel that would do nothing in this build is shown as not available, with why.
  it.each([
    { reporting: true, uploading: true, offered: true, text: /^On — anonymous crash reports/ },
    { reporting: false, uploading: null, offered: true, text: /^Off — zero telemetry/ },
    { reporting: true, uploading: false, offered: false, text: /^Not available in this build — it has no diagnostics address/ },
  ])('diagnostics when reporting=$reporting and uploading=$uploading', ({ reporting, uploading, offered, text }) => {
    const row = diagnosticsRow(reporting, uploading);
    expect(row.offered).toBe(offered);
    expect(row.description).toMatch(text);
  });

  it.each([
    { channel: 'beta', updatesItself: true, offered: true, text: /^Beta — preview builds/ },
    { channel: 'stable', updatesItself: false, offered: false, text: /^Not available in this build — it does not update itself/ },
    { channel: 'beta', updatesItself: false, offered: false, text: /^Not available in this build/ },
  ])('the $channel channel when updatesItself=$updatesItself', ({ channel, updatesItself, offered, text }) => {
    const row = channelRow(channel, updatesItself);
    expect(row.offered).toBe(offered);
    expect(row.description).toMatch(text);
  });

  it('knows the ten sections and nothing else', () => {
    expect(sectionInfo('developer')?.navLabel).toBeNull();
    expect(sectionInfo('billing')).toBeNull();
  });
});
