import { describe, expect, it } from 'vitest';
import {
  NOT_KEPT_NOT_HELD_TEXT,
  NOT_KEPT_NO_BACKEND_TEXT,
  accountInfo,
  avatarInitial,
  avatarTooltip,
  safeAvatarUrl,
  signInNotKeptText,
} from '../../../src/shell/header/account';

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

// The backend service keeps a sign-in: the account screen says so when it will not be kept.
describe('a sign-in the backend service does not keep', () => {
  it.each([
    ['the service could not be asked', null, NOT_KEPT_NO_BACKEND_TEXT],
    ['the service holds no sign-in', { connected: false, token: null }, NOT_KEPT_NOT_HELD_TEXT],
    ['an answer without a token', {}, NOT_KEPT_NOT_HELD_TEXT],
    ['the service holds this sign-in', { connected: true, token: 'ws-token', server_url: 'http://127.0.0.1:3100' }, null],
    ['an answer of another shape', 'yes', null],
    ['a token of another shape', { token: 7 }, null],
  ])('%s', (_name, status, text) => {
    expect(signInNotKeptText(status)).toBe(text);
  });

  it('says what keeps a sign-in in words', () => {
    expect(signInNotKeptText(null)).toBe(
      'This sign-in is not kept: Tolvane’s backend service keeps sign-ins, and it is not running, so Tolvane asks you to sign in again when it next starts.',
    );
  });
});
