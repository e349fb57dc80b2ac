// Playback of saved dictations on the dashboard. The bytes come from the core; the page wraps them
// as WAV data behind an object address and plays that. Two owners share the machinery: the today
// list, whose rows hand one current clip to each other, and each "Recent dictations" card, whose
// rows share one player.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getRecordingAudioBytes } from '../../shell/commandWrappers';

export interface PlaybackDeps {
  fetchBytes: (id: string) => Promise<Uint8Array | null>;
  createAudio: (url: string) => HTMLAudioElement;
  createUrl: (blob: Blob) => string;
  revokeUrl: (url: string) => void;
}

export const browserPlayback: PlaybackDeps = {
  fetchBytes: (id) => getRecordingAudioBytes(id),
  createAudio: (url) => new Audio(url),
  createUrl: (blob) => URL.createObjectURL(blob),
  revokeUrl: (url) => URL.revokeObjectURL(url),
};

let deps: PlaybackDeps = browserPlayback;

// Tests swap in their own audio element and address makers; the answer puts the old ones back.
export function setPlaybackDeps(next: PlaybackDeps): () => void {
  const previous = deps;
  deps = next;
  return () => {
    deps = previous;
  };
}

export const playbackDeps = (): PlaybackDeps => deps;

async function bytesOf(id: string): Promise<Uint8Array | null> {
  try {
    const bytes = await deps.fetchBytes(id);
    return bytes && bytes.length > 0 ? bytes : null;
  } catch {
    return null;
  }
}

const wavBlob = (bytes: Uint8Array) => new Blob([bytes as BlobPart], { type: 'audio/wav' });

// ---- today rows: one current clip for the whole list ----

interface CurrentClip {
  owner: symbol;
  audio: HTMLAudioElement;
  url: string;
  // Tells the owning row its clip was taken away, so it leaves its playing state.
  cutOff: () => void;
}

let current: CurrentClip | null = null;

function release(clip: CurrentClip) {
  clip.audio.pause();
  deps.revokeUrl(clip.url);
}

export const todayClipOwner = (): symbol | null => current?.owner ?? null;

// Stops this row's clip when it is the current one; answers whether it was.
export function stopTodayClip(owner: symbol): boolean {
  if (!current || current.owner !== owner) return false;
  const clip = current;
  current = null;
  release(clip);
  return true;
}

// Starts a row's clip, cutting off any other row's. `onEnd` runs once when the clip ends, fails
// or is cut off; it does not run when the row itself stops it. `wanted` is asked once the bytes
// are in: a row that was stopped or went away meanwhile starts nothing.
export async function startTodayClip(owner: symbol, id: string, onEnd: () => void, wanted: () => boolean): Promise<boolean> {
  const bytes = await bytesOf(id);
  if (!bytes || !wanted()) return false;
  const url = deps.createUrl(wavBlob(bytes));
  const audio = deps.createAudio(url);
  if (current) {
    const previous = current;
    current = null;
    release(previous);
    if (previous.owner !== owner) previous.cutOff();
  }
  const clip: CurrentClip = { owner, audio, url, cutOff: onEnd };
  current = clip;
  const finish = () => {
    if (current !== clip) return;
    current = null;
    deps.revokeUrl(url);
    onEnd();
  };
  audio.addEventListener('ended', finish);
  audio.addEventListener('error', finish);
  try {
    await audio.play();
  } catch {
    finish();
    return false;
  }
  return current === clip;
}

// ---- a card's shared player ----

export interface ClipPlayer {
  playingId: string | null;
  play(id: string): void;
  stop(): void;
}

export function useClipPlayer(): ClipPlayer {
  const [playingId, setPlayingId] = useState<string | null>(null);
  const clip = useRef<{ id: string; audio: HTMLAudioElement | null; url: string | null } | null>(null);
  const live = useRef(true);

  const stop = useCallback(() => {
    const held = clip.current;
    clip.current = null;
    if (held?.audio) held.audio.pause();
    if (held?.url) deps.revokeUrl(held.url);
    if (live.current) setPlayingId(null);
  }, []);

  const play = useCallback(
    (id: string) => {
      if (clip.current?.id === id) {
        stop();
        return;
      }
      stop();
      // Claimed before the fetch so a second press meanwhile, or another row's, supersedes it.
      const mine = { id, audio: null as HTMLAudioElement | null, url: null as string | null };
      clip.current = mine;
      void (async () => {
        const bytes = await bytesOf(id);
        if (clip.current !== mine || !live.current) return;
        if (!bytes) {
          clip.current = null;
          return;
        }
        mine.url = deps.createUrl(wavBlob(bytes));
        mine.audio = deps.createAudio(mine.url);
        const end = () => {
          if (clip.current === mine) stop();
        };
        mine.audio.addEventListener('ended', end);
        mine.audio.addEventListener('error', end);
        try {
          await mine.audio.play();
          if (clip.current === mine && live.current) setPlayingId(id);
        } catch {
          end();
        }
      })();
    },
    [stop],
  );

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      stop();
    };
  }, [stop]);

  return { playingId, play, stop };
}
