import { describe, expect, it } from 'vitest';
import { HistoryPlayer, type AudioLike, type PlayerPlatform } from '../../../src/views/history/historyPlayer';

// Audio elements whose play() the test settles by hand, and a record of addresses made and freed.
class FakeAudio implements AudioLike {
  paused = false;
  private readonly listeners = new Map<string, () => void>();
  private settle: { resolve: () => void; reject: (e: Error) => void } | null = null;
  constructor(readonly address: string) {}
  play(): Promise<void> {
    return new Promise((resolve, reject) => {
      this.settle = { resolve, reject };
    });
  }
  pause(): void {
    this.paused = true;
    // A browser rejects a pending play() when the element is paused.
    this.settle?.reject(new Error('AbortError: play() was interrupted by a call to pause()'));
  }
  addEventListener(type: 'ended' | 'error', listener: () => void): void {
    this.listeners.set(type, listener);
  }
  started() {
    this.settle?.resolve();
  }
  fire(type: 'ended' | 'error') {
    this.listeners.get(type)?.();
  }
}

function fakePlatform() {
  const audios: FakeAudio[] = [];
  const live = new Set<string>();
  let n = 0;
  const platform: PlayerPlatform = {
    createAddress: () => {
      const address = `blob:${++n}`;
      live.add(address);
      return address;
    },
    releaseAddress: (address) => live.delete(address),
    createAudio: (address) => {
      const audio = new FakeAudio(address);
      audios.push(audio);
      return audio;
    },
  };
  return { platform, audios, live };
}

const bytes = new Uint8Array([1, 2, 3]);
const quiet = { onEnded: () => {}, onError: () => {} };

describe('HistoryPlayer', () => {
  it('a later start takes over a pending one without counting it as a failure', async () => {
    const { platform, audios, live } = fakePlatform();
    const player = new HistoryPlayer(platform);
    const first = player.start(bytes, quiet);
    const second = player.start(bytes, quiet);
    await expect(first).resolves.toBe(false);
    audios[1].started();
    await expect(second).resolves.toBe(true);
    expect(audios[0].paused).toBe(true);
    expect([...live]).toEqual([audios[1].address]);
    player.stop();
    expect(live.size).toBe(0);
    expect(player.active).toBe(false);
  });

  it('ends and errors release the address and tell the page once', async () => {
    const { platform, audios, live } = fakePlatform();
    const player = new HistoryPlayer(platform);
    const seen: string[] = [];
    const hooks = { onEnded: () => seen.push('ended'), onError: () => seen.push('error') };
    const playing = player.start(bytes, hooks);
    audios[0].started();
    await playing;
    audios[0].fire('ended');
    expect(live.size).toBe(0);
    const again = player.start(bytes, hooks);
    audios[1].started();
    await again;
    audios[1].fire('error');
    // A superseded element's late events change nothing.
    audios[0].fire('error');
    expect(seen).toEqual(['ended', 'error']);
    expect(live.size).toBe(0);
  });

  it('a start that fails leaves the player idle and rejects', async () => {
    const { platform, live } = fakePlatform();
    const player = new HistoryPlayer({
      ...platform,
      createAudio: (address) => {
        const audio = platform.createAudio(address) as FakeAudio;
        audio.play = () => Promise.reject(new Error('NotSupportedError'));
        return audio;
      },
    });
    await expect(player.start(bytes, quiet)).rejects.toThrow('NotSupportedError');
    expect(player.active).toBe(false);
    expect(live.size).toBe(0);
  });
});
