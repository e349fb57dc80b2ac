import { describe, expect, it } from 'vitest';
import { INSECURE_SERVER_TEXT } from '../../../../src/shell/workspace/fetchWithTimeout';
import {
  IDLE,
  TEXTS,
  acceptsTokenEvent,
  insecureServerText,
  isBusy,
  listenerOf,
  normaliseAddress,
  signInAddress,
  signInStep,
  tokenOfEvent,
  type SignIn,
  type SignInMove,
} from '../../../../src/views/workspace/signInRules';

const waiting: SignIn = { ...IDLE, phase: 'waiting', address: 'https://w.example/auth/lark?callback_port=4100' };
const submitting: SignIn = { ...waiting, phase: 'submitting', token: 'tok' };
const failed: SignIn = { ...waiting, phase: 'error', message: 'Invalid or expired token', tokenShown: true, token: 'bad' };

describe('the sign-in address', () => {
  it.each([
    ['https://w.example', { port: 4100, state: 'c0ffee' }, 'https://w.example/auth/lark?callback_port=4100&state=c0ffee'],
    ['  https://w.example///  ', { port: 4100, state: 'a b&c' }, 'https://w.example/auth/lark?callback_port=4100&state=a+b%26c'],
    ['https://w.example', { port: 4100, state: null }, 'https://w.example/auth/lark?callback_port=4100'],
    ['https://w.example/', null, 'https://w.example/auth/lark'],
    ['http://127.0.0.1:3100//', null, 'http://127.0.0.1:3100/auth/lark'],
  ])('%j with listener %j opens %s', (server, listener, expected) => {
    expect(signInAddress(server, listener)).toBe(expected);
  });

  it.each([
    ['the port and state', { port: 4100, state: 'c0ffee' }, { port: 4100, state: 'c0ffee' }],
    ['the bare port of an older core', 4100, { port: 4100, state: null }],
    ['the bare port as text', '4100', { port: 4100, state: null }],
    ['an empty state', { port: 4100, state: '' }, { port: 4100, state: null }],
    ['a state that is no text', { port: 4100, state: 7 }, { port: 4100, state: null }],
    ['no port', { state: 'c0ffee' }, null],
    ['port zero', { port: 0, state: 'c0ffee' }, null],
    ['nothing', null, null],
  ])('the listener answer with %s: %j', (_name, answer, expected) => {
    expect(listenerOf(answer)).toEqual(expected);
  });

  it('the address of a started listener carries its state back to the callback', () => {
    const url = new URL(signInAddress('https://w.example', listenerOf({ port: 4100, state: 'c0ffee' })));
    expect(url.searchParams.get('callback_port')).toBe('4100');
    expect(url.searchParams.get('state')).toBe('c0ffee');
  });

  it.each([
    [' https://w.example/ ', 'https://w.example'],
    ['https://w.example/team//', 'https://w.example/team'],
    ['', ''],
  ])('normalises %j to %j', (raw, expected) => {
    expect(normaliseAddress(raw)).toBe(expected);
  });

  it.each([
    ['http://workspace.example', INSECURE_SERVER_TEXT],
    ['HTTP://10.0.0.4:3100/', INSECURE_SERVER_TEXT],
    ['http://127.0.0.1:3100', null],
    ['http://localhost:3100', null],
    ['https://workspace.example', null],
    ['workspace.example', null],
  ])('a plain-http address of another machine is refused before any check: %s', (address, expected) => {
    expect(insecureServerText(address)).toBe(expected);
  });
});

describe('the sign-in moves', () => {
  const cases: [string, SignIn, SignInMove, Partial<SignIn>][] = [
    ['opening the browser waits', IDLE, { kind: 'opened', address: 'u' }, { phase: 'waiting', address: 'u' }],
    ['a browser that does not open asks for the token', IDLE, { kind: 'browser-failed', address: 'u' }, { phase: 'error', address: 'u', message: TEXTS.browserFailed, tokenShown: true, unopened: true }],
    ['trying again forgets the unopened address', { ...failed, unopened: true }, { kind: 'starting' }, { unopened: false }],
    ['the time-out ends the waiting', waiting, { kind: 'timed-out' }, { phase: 'error', message: TEXTS.timedOut }],
    ['a late time-out leaves a submission alone', submitting, { kind: 'timed-out' }, { phase: 'submitting', message: '' }],
    ['a late time-out leaves idle alone', IDLE, { kind: 'timed-out' }, { phase: 'idle', message: '' }],
    ['an empty token reminds and changes nothing else', waiting, { kind: 'empty-token' }, { phase: 'waiting', message: TEXTS.emptyToken }],
    ['a token submits and clears the message', { ...waiting, message: TEXTS.emptyToken }, { kind: 'submitting', token: 'abc' }, { phase: 'submitting', token: 'abc', message: '' }],
    ['a failure shows its message', submitting, { kind: 'failed', message: 'Invalid or expired token' }, { phase: 'error', message: 'Invalid or expired token' }],
    ['a failure without a message says "Invalid token"', submitting, { kind: 'failed', message: '  ' }, { phase: 'error', message: TEXTS.invalidToken }],
    ['editing the token clears the message', failed, { kind: 'edit-token', token: 'x' }, { phase: 'error', token: 'x', message: '' }],
    ['starting again hides the token field and clears the message', failed, { kind: 'starting' }, { tokenShown: false, message: '' }],
    ['reset returns to idle from anywhere', failed, { kind: 'reset' }, IDLE],
  ];
  it.each(cases)('%s', (_name, from, move, expected) => {
    expect(signInStep(from, move)).toMatchObject(expected);
  });

  it('is busy only while waiting or submitting', () => {
    expect([IDLE, waiting, submitting, failed].map(isBusy)).toEqual([false, true, true, false]);
  });

  // A token from the event is taken only while this form waits for the sign-in it started: in the
  // browser it opened, or at the address the user opens by hand when no browser could be opened.
  it('accepts a token event only while its own sign-in is under way', () => {
    const unopened = signInStep(IDLE, { kind: 'browser-failed', address: 'u' });
    expect([IDLE, waiting, submitting, failed, unopened].map(acceptsTokenEvent)).toEqual([false, true, false, false, true]);
  });

  it.each([
    [{ token: ' abc ' }, 'abc'],
    [{ token: '' }, null],
    [{ token: 7 }, null],
    [null, null],
    ['abc', null],
  ])('the event payload %j carries the token %j', (payload, expected) => {
    expect(tokenOfEvent(payload)).toBe(expected);
  });
});
