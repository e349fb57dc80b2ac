// The open meeting's playback state: position, duration and play state of one audio element, the
// seeks of the slider, skips, transcript rows and chat time stamps.
import { useCallback, useEffect, useRef, useState } from 'react';
import { shellBridge } from '../../shell/bridge';

// The address under which the shell serves a local file to the page; none without a shell.
export function audioAddress(path: string | null | undefined): string | null {
  if (!path) return null;
  try {
    return shellBridge()?.convertFileSrc(path) ?? null;
  } catch {
    return null;
  }
}

export interface AudioPlayerState {
  audioRef: { current: HTMLAudioElement | null };
  address: string | null;
  position: number;
  duration: number;
  playing: boolean;
  speed: number;
  setPosition: (seconds: number) => void;
  setDuration: (seconds: number) => void;
  setPlaying: (on: boolean) => void;
  toggle: () => void;
  seek: (seconds: number) => void;
  playFromMs: (ms: number) => void;
}

export function useAudioPlayer(address: string | null, artifactDurationMs: number | null | undefined, speed: number): AudioPlayerState {
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [playing, setPlaying] = useState(false);

  useEffect(() => {
    setPosition(0);
    setDuration(typeof artifactDurationMs === 'number' && artifactDurationMs > 0 ? artifactDurationMs / 1000 : 0);
    setPlaying(false);
  }, [address, artifactDurationMs]);

  useEffect(() => {
    if (audioRef.current) audioRef.current.playbackRate = speed;
  }, [speed, address]);

  const toggle = useCallback(() => {
    const el = audioRef.current;
    if (!el) return;
    if (el.paused) {
      void el.play().catch(() => setPlaying(false));
      setPlaying(true);
    } else {
      el.pause();
      setPlaying(false);
    }
  }, []);

  const seek = useCallback((seconds: number) => {
    const el = audioRef.current;
    const to = Math.max(0, seconds);
    if (el) el.currentTime = to;
    setPosition(to);
  }, []);

  const playFromMs = useCallback((ms: number) => {
    const el = audioRef.current;
    if (!el) return;
    el.currentTime = Math.max(0, ms / 1000);
    setPosition(el.currentTime);
    void el.play().catch(() => setPlaying(false));
    setPlaying(true);
  }, []);

  return { audioRef, address, position, duration, playing, speed, setPosition, setDuration, setPlaying, toggle, seek, playFromMs };
}
