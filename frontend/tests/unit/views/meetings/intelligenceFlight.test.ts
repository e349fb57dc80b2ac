import { describe, expect, it } from 'vitest';
import { generateIntelligenceOnce, intelligenceInFlight } from '../../../../src/views/meetings/intelligenceFlight';
import type { MeetingIntelligenceResult } from '../../../../src/views/meetings/meetingTypes';

function deferred() {
  let resolve!: (r: MeetingIntelligenceResult) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<MeetingIntelligenceResult>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('generateIntelligenceOnce', () => {
  it('starts one generation for two requests and forgets it when it settles', async () => {
    const calls: [string, string | null][] = [];
    const d = deferred();
    const generate = (id: string, context: string | null) => {
      calls.push([id, context]);
      return d.promise;
    };
    const first = generateIntelligenceOnce('m1', '  focus on pricing ', generate);
    const second = generateIntelligenceOnce('m1', 'other', generate);
    expect(second).toBe(first);
    expect(calls).toEqual([['m1', 'focus on pricing']]);
    d.resolve({ summary: 'S' });
    await expect(first).resolves.toEqual({ summary: 'S' });
    expect(intelligenceInFlight.has('m1')).toBe(false);
  });

  it('sends no context for blank text and forgets a failed call', async () => {
    const calls: (string | null)[] = [];
    const d = deferred();
    const call = generateIntelligenceOnce('m2', '   ', (_id, context) => {
      calls.push(context);
      return d.promise;
    });
    d.reject(new Error('busy'));
    await expect(call).rejects.toThrow('busy');
    expect(calls).toEqual([null]);
    expect(intelligenceInFlight.has('m2')).toBe(false);
  });
});
