import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterPing, initialHealth, levelOf, pingOnce, type PingOutcome } from '../../src/shell/healthMonitor';
import { installFakeFetch } from './fakeFetch';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const ok = (level: string): PingOutcome => ({ kind: 'answered', level });
const failed: PingOutcome = { kind: 'failed' };

interface Seen {
  level: string;
  showOverlay: boolean;
  justRecovered: boolean;
}

describe('health monitor decisions', () => {
  it.each([
    { name: 'one failure then healthy shows nothing', pings: [failed, ok('green')], last: { level: 'green', showOverlay: false, justRecovered: false } },
    { name: 'two orange answers show recovering', pings: [ok('orange'), ok('orange')], last: { level: 'orange', showOverlay: true, justRecovered: false } },
    { name: 'two failures show reconnecting', pings: [failed, failed], last: { level: 'unreachable', showOverlay: true, justRecovered: false } },
    { name: 'a red and a failure count together', pings: [ok('red'), failed], last: { level: 'unreachable', showOverlay: true, justRecovered: false } },
    { name: 'green after the overlay recovers', pings: [failed, failed, ok('green')], last: { level: 'green', showOverlay: false, justRecovered: true } },
    { name: 'an unknown level is healthy and resets the count', pings: [ok('orange'), ok('purple'), ok('orange')], last: { level: 'orange', showOverlay: false, justRecovered: false } },
    { name: 'healthy without a prior outage does not announce', pings: [ok('green'), ok('green')], last: { level: 'green', showOverlay: false, justRecovered: false } },
  ])('$name', ({ pings, last }) => {
    let state = initialHealth;
    let recovered = false;
    for (const ping of pings) ({ state, recovered } = afterPing(state, ping));
    const seen: Seen = { level: state.level, showOverlay: state.showOverlay, justRecovered: state.justRecovered };
    expect(seen).toEqual(last);
    expect(recovered).toBe(last.justRecovered);
  });

  it.each([
    { body: { level: 'orange' }, level: 'orange' },
    { body: {}, level: 'green' },
    { body: { level: 3 }, level: 'green' },
    { body: null, level: 'green' },
  ])('level of $body is $level', ({ body, level }) => {
    expect(levelOf(body)).toBe(level);
  });
});

describe('one ping', () => {
  it.each([
    { name: 'level answered', answer: { json: { level: 'red' } }, outcome: ok('red') },
    { name: 'bad status', answer: { status: 503, json: { level: 'green' } }, outcome: failed },
    { name: 'unparsable body', answer: { text: 'up' }, outcome: failed },
    { name: 'no connection', answer: { throws: new TypeError('Failed to fetch') }, outcome: failed },
  ])('$name', async ({ answer, outcome }) => {
    const fetch = installFakeFetch({ 'GET http://127.0.0.1:7/v1/health/ping': answer });
    expect(await pingOnce('http://127.0.0.1:7')).toEqual(outcome);
    expect(fetch.seen[0].headers.authorization).toBeUndefined();
  });

  it('gives up after 3 seconds', async () => {
    vi.useFakeTimers();
    installFakeFetch({
      'GET http://127.0.0.1:7/v1/health/ping': (r) =>
        new Promise((_, reject) => r.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    });
    const ping = pingOnce('http://127.0.0.1:7');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await ping).toEqual(failed);
  });
});
