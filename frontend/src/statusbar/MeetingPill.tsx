// The meeting pill: a small always-on-top bar that says a meeting records and for how long. A click
// brings the main window forward; a drag moves the pill. It draws its own look, so the pill window
// needs nothing of the main window's style sheet.
import { useEffect, useRef, useState, type CSSProperties, type PointerEvent } from 'react';
import { rejectionText, shellCall } from '../shell/bridge';
import { invoke } from '../shell/commandWrappers';
import { subscribeEvent } from '../shell/events';
import { PILL_IDLE_TEXT, elapsedText, isClick, nextActive, nextStartedAt, pressMoved, type Press } from './meetingPillRules';

export const PILL_TICK_MS = 1_000;

const KEYFRAMES = `
@keyframes tolvane-ring {
  0% { transform: scale(0.7); opacity: 0.55; }
  70% { transform: scale(2.4); opacity: 0; }
  100% { transform: scale(2.4); opacity: 0; }
}
@keyframes tolvane-dot {
  0%, 100% { transform: scale(1); opacity: 1; }
  50% { transform: scale(0.82); opacity: 0.6; }
}
@keyframes tolvane-eq {
  0%, 100% { transform: scaleY(0.32); }
  50% { transform: scaleY(1); }
}`;

const BARS: [number, number][] = [
  [0.62, 0],
  [0.94, 0.12],
  [0.52, 0.3],
  [0.8, 0.06],
];

const bar: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 11,
  width: '100%',
  height: '100%',
  boxSizing: 'border-box',
  padding: '0 16px',
  borderRadius: 26,
  overflow: 'hidden',
  background: 'linear-gradient(135deg, rgba(36,36,42,0.99), rgba(15,15,19,1))',
  border: '1px solid rgba(255,255,255,0.10)',
  boxShadow: 'inset 0 1px 0 rgba(255,255,255,0.09)',
  color: '#fff',
  fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
  userSelect: 'none',
  WebkitUserSelect: 'none',
  cursor: 'pointer',
  touchAction: 'none',
};

const idleDot: CSSProperties = { width: 8, height: 8, borderRadius: '50%', flex: 'none', background: 'rgba(255,255,255,0.45)' };
const dotBox: CSSProperties = { position: 'relative', width: 10, height: 10, flex: 'none' };
const ring: CSSProperties = {
  position: 'absolute',
  inset: 0,
  borderRadius: '50%',
  background: 'rgba(255,69,58,0.55)',
  animation: 'tolvane-ring 1.8s ease-out infinite',
};
const dot: CSSProperties = {
  position: 'absolute',
  inset: 0,
  borderRadius: '50%',
  background: 'radial-gradient(circle at 35% 35%, #ff7a70, #ff3b30)',
  boxShadow: '0 0 8px rgba(255,59,48,0.75)',
  animation: 'tolvane-dot 1.8s ease-in-out infinite',
};
const word: CSSProperties = { fontSize: 11.5, fontWeight: 600, letterSpacing: 0.3, color: 'rgba(255,255,255,0.92)', whiteSpace: 'nowrap' };
const end: CSSProperties = { display: 'flex', alignItems: 'center', gap: 9, marginLeft: 'auto' };
const bars: CSSProperties = { display: 'flex', alignItems: 'center', gap: 2.5, height: 15 };
const eq = (duration: number, delay: number): CSSProperties => ({
  width: 2.5,
  height: 15,
  borderRadius: 2,
  background: 'linear-gradient(180deg, #ff7a70, #ff3b30)',
  transformOrigin: 'center',
  animation: `tolvane-eq ${duration}s ease-in-out ${delay}s infinite`,
});
const clock: CSSProperties = {
  fontSize: 13.5,
  fontWeight: 650,
  fontVariantNumeric: 'tabular-nums',
  letterSpacing: 0.2,
  color: '#fff',
  minWidth: '4ch',
  textAlign: 'right',
};

export function MeetingPill() {
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [active, setActive] = useState(false);
  const [, setTick] = useState(0);
  const press = useRef<Press | null>(null);

  useEffect(() => {
    let live = true;
    // A status event is newer than the answer to the opening read.
    let superseded = false;
    const follow = (status: unknown) => {
      setStartedAt((current) => nextStartedAt(current, status));
      setActive((current) => nextActive(current, status));
    };
    const off = subscribeEvent('meeting-engine-state', (status) => {
      superseded = true;
      if (live) follow(status);
    });
    invoke('meeting_engine_get_status', {}).then(
      (status) => {
        if (live && !superseded) follow(status);
      },
      () => {},
    );
    const timer = setInterval(() => setTick((t) => t + 1), PILL_TICK_MS);
    return () => {
      live = false;
      off();
      clearInterval(timer);
    };
  }, []);

  const down = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    press.current = { x: event.clientX, y: event.clientY, moved: false };
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    if (!pressMoved(press.current, event.clientX, event.clientY)) return;
    shellCall('window:start_dragging').catch((err) => console.warn('[meeting] start dragging failed', rejectionText(err)));
  };
  const up = () => {
    const clicked = isClick(press.current);
    press.current = null;
    if (clicked) invoke('focus_main_from_pill', {}).catch(() => {});
  };

  return (
    <div
      data-window="meeting-pill"
      data-recording={active || undefined}
      style={bar}
      title="Click to open Tolvane · drag to move"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={() => (press.current = null)}
    >
      <style>{KEYFRAMES}</style>
      {active ? (
        <>
          <span style={dotBox} aria-hidden="true">
            <span style={ring} />
            <span style={dot} />
          </span>
          <span style={word}>Recording</span>
          <span style={end}>
            <span style={bars} aria-hidden="true">
              {BARS.map(([duration, delay], i) => (
                <span key={i} style={eq(duration, delay)} />
              ))}
            </span>
            <span style={clock} data-testid="meeting-pill-clock">
              {elapsedText(startedAt, Date.now())}
            </span>
          </span>
        </>
      ) : (
        <>
          <span style={idleDot} aria-hidden="true" />
          <span style={word}>{PILL_IDLE_TEXT}</span>
        </>
      )}
    </div>
  );
}
