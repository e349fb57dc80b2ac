// The voice pill's level meter. It animates on the display's frames only while shown, keeps the
// bar heights outside React state and redraws through a small wrapping counter, so the pill's own
// state (and its size requests) do not change on every level event.
import { useEffect, useRef, useState } from 'react';
import { BAR_COUNT, barHeights, barOpacity, barScale, restingHeights, type VisualizerMode } from './visualizer';

export interface VisualizerProps {
  mode: VisualizerMode;
  // The newest voice level, read on each frame.
  level: () => number;
  label: string;
  className: string;
}

const BARS = Array.from({ length: BAR_COUNT }, (_, i) => i);

export function VoiceVisualizer({ mode, level, label, className }: VisualizerProps) {
  const heights = useRef<number[]>(restingHeights());
  const opacity = useRef(1);
  const [, setFrame] = useState(0);
  const phase = mode.kind === 'processing' ? mode.phase : '';
  const levelRef = useRef(level);
  levelRef.current = level;

  useEffect(() => {
    const current: VisualizerMode = mode.kind === 'processing' ? { kind: 'processing', phase } : { kind: 'recording' };
    const raf = globalThis.requestAnimationFrame?.bind(globalThis);
    const cancel = globalThis.cancelAnimationFrame?.bind(globalThis);
    if (!raf || !cancel) return;
    let started: number | null = null;
    let handle = 0;
    const frame = (time: number) => {
      if (started === null) started = time;
      const value = levelRef.current();
      heights.current = barHeights(current, (time - started) / 1000, value);
      opacity.current = barOpacity(current, value);
      setFrame((n) => (n + 1) % 1000);
      handle = raf(frame);
    };
    handle = raf(frame);
    return () => {
      cancel(handle);
      heights.current = restingHeights();
    };
  }, [mode.kind, phase]);

  return (
    <span className={`sb-survey-visualizer ${className}`} role="img" aria-label={label} title={label}>
      {BARS.map((i) => (
        <i key={i} style={{ transform: barScale(heights.current[i]), opacity: opacity.current }} />
      ))}
    </span>
  );
}
