import { describe, expect, it } from 'vitest';
import { accountInfo, avatarInitial, avatarTooltip, safeAvatarUrl, signInNotKeptText } from '../../../src/shell/header/account';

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
  it.each([
    [
      'no keyring service',
      { available: false, reason: 'no session bus at unix:path=/run/user/1000/bus' },
      'This sign-in will not be kept: no keyring service (Secret Service) answers on the session bus (no session bus at unix:path=/run/user/1000/bus), so Tolvane forgets it when it closes and asks again next time.',
    ],
    [
      'no reason given',
      { available: false, reason: null },
      'This sign-in will not be kept: no keyring service (Secret Service) answers on the session bus, so Tolvane forgets it when it closes and asks again next time.',
    ],
    ['a store that answers', { available: true, reason: null }, null],
    ['no answer', null, null],
    ['an answer of another shape', { available: 'no' }, null],
  ])('%s', (_name, answer, text) => {
    expect(signInNotKeptText(answer)).toBe(text);
  });
});
