import { describe, expect, it } from 'vitest';
import { accountInfo, avatarInitial, avatarTooltip, safeAvatarUrl } from '../../../src/shell/header/account';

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
