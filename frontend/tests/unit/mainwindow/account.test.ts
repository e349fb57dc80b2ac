import { describe, expect, it } from 'vitest';
import { accountInfo, avatarInitial, avatarTooltip, safeAvatarUrl, signInNotKeptDetail, signInNotKeptText } from '../../../src/shell/header/account';

describe('the account avatar', () => {
  it.each([
    { name: 'a name with an accented lower-case letter', connection: { email: 'ada@example.test', larkName: 'élodie Martin' }, initial: 'É', tooltip: 'élodie Martin' },
    { name: 'a name made of a letter outside the basic plane', connection: { email: 'x@example.test', larkName: '𝒶lex' }, initial: '𝒶', tooltip: '𝒶lex' },
    { name: 'no name', connection: { email: 'ada@example.test' }, initial: 'A', tooltip: 'ada@example.test' },
    { name: 'a blank name', connection: { email: ' zoe@example.test ', larkName: '   ' }, initial: 'Z', tooltip: 'zoe@example.test' },
    { name: 'no name and no e-mail', connection: { email: '' }, initial: 'U', tooltip: 'Profile' },
    { name: 'signed out', connection: null, initial: 'U', tooltip: 'Profile' },
  ])('$name', ({ connection, initial, tooltip }) => {
    const info = accountInfo(connection);
    expect(avatarInitial(info)).toBe(initial);
    expect(avatarTooltip(info)).toBe(tooltip);
  });

  it.each([
    { address: 'https://img.example.test/a.png', shown: 'https://img.example.test/a.png' },
    { address: 'http://img.example.test/a.png', shown: null },
    { address: 'javascript:alert(1)', shown: null },
    { address: 'data:image/png;base64,AAAA', shown: null },
    { address: '//img.example.test/a.png', shown: null },
    { address: '', shown: null },
  ])('loads the picture at "$address" only over https', ({ address, shown }) => {
    expect(safeAvatarUrl(address)).toBe(shown);
  });
});

describe('a sign-in the credential store cannot keep', () => {
  const NO_BUS = 'no session bus (DBUS_SESSION_BUS_ADDRESS is not set)';
  const NO_SERVICE =
    'no Secret Service on the session bus (credential store: The name org.freedesktop.secrets was not provided by any .service files)';
  it.each([
    [
      'no session bus',
      { available: false, reason: NO_BUS },
      'This sign-in will not be kept, because this session has no message bus (D-Bus), so no keyring can be reached: Tolvane forgets it when it closes and asks again next time. Start Tolvane from a desktop session that runs a keyring, such as GNOME Keyring.',
      NO_BUS,
    ],
    [
      'no keyring on the bus',
      { available: false, reason: NO_SERVICE },
      'This sign-in will not be kept, because no keyring is running in this session: Tolvane forgets it when it closes and asks again next time. Start a keyring, such as GNOME Keyring, then start Tolvane again.',
      NO_SERVICE,
    ],
    [
      'no reason given',
      { available: false, reason: null },
      'This sign-in will not be kept, because the system keyring could not be used: Tolvane forgets it when it closes and asks again next time. Check that your keyring, such as GNOME Keyring, runs and is unlocked, then start Tolvane again.',
      null,
    ],
    ['a store that answers', { available: true, reason: null }, null, null],
    ['no answer', null, null, null],
    ['an answer of another shape', { available: 'no' }, null, null],
  ])('%s: the sentence says what is missing and what to do, the reason goes to the details', (_name, answer, text, detail) => {
    expect(signInNotKeptText(answer)).toBe(text);
    expect(signInNotKeptDetail(answer)).toBe(detail);
    // The store's own words never sit inside the sentence.
    if (text && detail) expect(text).not.toContain(detail);
  });
});
