// The History page's one audio player: a recording's WAV bytes, fetched through the core, played
// from an in-memory object address. Starting one recording stops the other, and every stop
// releases the address, so none outlives its playback.
export interface PlayerHooks {
  onEnded: () => void;
  onError: () => void;
}

export interface AudioLike {
  play(): Promise<void>;
  pause(): void;
  addEventListener(type: 'ended' | 'error', listener: () => void): void;
}

export interface PlayerPlatform {
  createAddress(bytes: Uint8Array): string;
  releaseAddress(address: string): void;
  createAudio(address: string): AudioLike;
}

export const browserPlatform: PlayerPlatform = {
  createAddress: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/wav' })),
  releaseAddress: (address) => URL.revokeObjectURL(address),
  createAudio: (address) => new Audio(address),
};

export class HistoryPlayer {
  private audio: AudioLike | null = null;
  private address: string | null = null;

  constructor(private readonly platform: PlayerPlatform = browserPlatform) {}

  get active(): boolean {
    return this.audio !== null;
  }

  stop(): void {
    this.audio?.pause();
    this.audio = null;
    if (this.address !== null) this.platform.releaseAddress(this.address);
    this.address = null;
  }

  // Resolves true once playback has started, false when a later start took over meanwhile (that
  // one plays; this one is no failure). Rejects when it could not start; the player is idle then.
  async start(bytes: Uint8Array, hooks: PlayerHooks): Promise<boolean> {
    this.stop();
    const address = this.platform.createAddress(bytes);
    const audio = this.platform.createAudio(address);
    this.audio = audio;
    this.address = address;
    const mine = () => this.audio === audio;
    audio.addEventListener('ended', () => {
      if (!mine()) return;
      this.stop();
      hooks.onEnded();
    });
    audio.addEventListener('error', () => {
      if (!mine()) return;
      this.stop();
      hooks.onError();
    });
    try {
      await audio.play();
    } catch (err) {
      if (!mine()) return false;
      this.stop();
      throw err;
    }
    return mine();
  }
}
