import { describe, expect, it } from 'vitest';
import {
  NOTIFICATIONS_KEPT,
  addNotification,
  fromVocabToast,
  fromVoiceError,
  notificationId,
  relativeTime,
  unreadBadge,
  type HeaderNotification,
} from '../../../src/shell/header/notifications';

const NOTHING = { kind: 'error', title: 'Nothing recorded', body: 'We didn’t catch any speech. Try again — speak a little closer to the mic.' };

describe('the bell', () => {
  it.each([
    { name: 'no speech', payload: { message: 'No speech detected — try speaking again' }, entry: NOTHING },
    { name: 'no audio, no blank', payload: { message: 'NOAUDIO captured' }, entry: NOTHING },
    { name: 'empty transcript', payload: { message: 'Transcript was Empty', audio_id: 'a1' }, entry: NOTHING },
    { name: 'too short', payload: { message: 'Recording too short' }, entry: NOTHING },
    { name: 'another failure', payload: { message: 'Polish service unreachable', audio_id: 'a1' }, entry: { kind: 'error', title: 'Recording didn’t make it', body: 'Polish service unreachable' } },
    { name: 'no message, saved audio', payload: { message: '', audio_id: 'a1' }, entry: { kind: 'error', title: 'Recording didn’t make it', body: 'We saved the audio so you can retry it.' } },
    { name: 'no message, no audio', payload: { audio_id: null }, entry: { kind: 'error', title: 'Recording didn’t make it', body: 'Try again in a moment.' } },
    { name: 'not an object', payload: 'boom', entry: { kind: 'error', title: 'Recording didn’t make it', body: 'Try again in a moment.' } },
  ])('voice-error: $name', ({ payload, entry }) => {
    expect(fromVoiceError(payload)).toEqual(entry);
  });

  it.each([
    { kind: 'starred', entry: { kind: 'vocab-starred', title: 'Pinned to vocabulary', body: 'Tolvane will keep "Glossmere" even if you stop using it.' } },
    { kind: 'removed', entry: { kind: 'vocab-removed', title: 'Removed from vocabulary', body: 'Tolvane won’t recognise "Glossmere" any more.' } },
    { kind: 'queued', entry: { kind: 'info', title: 'Noticed your correction', body: 'Make this fix once more and Tolvane will remember "Glossmere".' } },
    { kind: 'added', entry: null },
    { kind: undefined, entry: null },
  ])('vocab-toast of kind $kind', ({ kind, entry }) => {
    expect(fromVocabToast({ kind, term: 'Glossmere', source: 'manual' })).toEqual(entry);
  });

  const content = { kind: 'info' as const, title: 't', body: 'b' };
  const filled = (n: number) => {
    let list: HeaderNotification[] = [];
    for (let i = 0; i < n; i += 1) list = addNotification(list, { ...content, title: `entry ${i}` }, 1_000 + i);
    return list;
  };

  it('keeps the fifty newest, newest first', () => {
    const list = filled(NOTIFICATIONS_KEPT + 1);
    expect(list).toHaveLength(50);
    expect(list[0].title).toBe('entry 50');
    expect(list.at(-1)!.title).toBe('entry 1');
    expect(list.every((n) => !n.read)).toBe(true);
  });

  it.each([
    { unread: 0, badge: null },
    { unread: 1, badge: '1' },
    { unread: 9, badge: '9' },
    { unread: 10, badge: '9+' },
  ])('$unread unread show $badge', ({ unread, badge }) => {
    const list = filled(unread + 2).map((n, i) => ({ ...n, read: i >= unread }));
    expect(unreadBadge(list)).toBe(badge);
  });

  it('names an entry by its time and five base-36 characters', () => {
    const values = [0, 0.5, 0.99, 0.1, 0.7];
    expect(notificationId(1_700_000_000_000, () => values.shift()!)).toBe('1700000000000-0iz3p');
    expect(notificationId(5)).toMatch(/^5-[0-9a-z]{5}$/);
  });

  it.each([
    { age: 0, shown: '1s ago' },
    { age: 59_000, shown: '59s ago' },
    { age: 61_000, shown: '1m ago' },
    { age: 59 * 60_000 + 59_000, shown: '59m ago' },
    { age: 3_600_000, shown: '1h ago' },
    { age: 23 * 3_600_000 + 3_599_000, shown: '23h ago' },
    { age: 49 * 3_600_000, shown: '2d ago' },
    { age: -5_000, shown: '1s ago' },
  ])('an entry $age ms old reads $shown', ({ age, shown }) => {
    expect(relativeTime(10_000_000_000 - age, 10_000_000_000)).toBe(shown);
  });
});
