import { describe, expect, it, vi } from 'vitest';
import { fetchWithTimeout, TIMEOUT_TEXT } from '../../../src/shell/workspace/fetchWithTimeout';
import { installFakeFetch } from '../fakeFetch';
import { useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

describe('fetchWithTimeout', () => {
  it('turns its own abort into the time-out text', async () => {
    vi.useFakeTimers();
    installFakeFetch({
      'GET https://slow.example.test/': (request) =>
        new Promise((_, reject) => request.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    });
    const request = fetchWithTimeout('https://slow.example.test/', {}, 8_000);
    const failed = expect(request).rejects.toThrow(TIMEOUT_TEXT);
    await vi.advanceTimersByTimeAsync(8_000);
    await failed;
  });
});
