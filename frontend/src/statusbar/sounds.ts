// Short synthesised sounds that mark the pill's steps. One audio context serves the window; it is
// made at the first sound, so a user with sounds off never gets one.
import { notificationEnabled } from './notificationPrefs';

export type SoundName =
  | 'chimeUp'
  | 'chimeDown'
  | 'ding'
  | 'whoosh'
  | 'lowThud'
  | 'levelUp'
  | 'knock'
  | 'alert'
  | 'shimmer'
  | 'tick';

// A tone rises to its peak in 10 ms and decays exponentially over its duration.
interface Tone {
  kind: 'tone';
  frequency: number;
  wave: OscillatorType;
  peak: number;
  duration: number;
  delay: number;
}

// A sweep glides exponentially to its end frequency by half its duration while it fades out.
interface Sweep {
  kind: 'sweep';
  from: number;
  to: number;
  wave: OscillatorType;
  gain: number;
  duration: number;
}

type Voice = Tone | Sweep;

const tone = (frequency: number, wave: OscillatorType, peak: number, duration: number, delay: number): Tone => ({
  kind: 'tone',
  frequency,
  wave,
  peak,
  duration,
  delay,
});

export const SOUNDS: Record<SoundName, Voice[]> = {
  chimeUp: [tone(660, 'sine', 0.1, 0.12, 0), tone(880, 'sine', 0.1, 0.12, 0.07)],
  chimeDown: [tone(880, 'sine', 0.1, 0.1, 0), tone(660, 'sine', 0.1, 0.1, 0.06)],
  ding: [tone(1046, 'sine', 0.08, 0.15, 0), tone(1318, 'sine', 0.08, 0.15, 0.06)],
  whoosh: [{ kind: 'sweep', from: 440, to: 1760, wave: 'sine', gain: 0.06, duration: 0.15 }],
  lowThud: [{ kind: 'sweep', from: 220, to: 110, wave: 'triangle', gain: 0.12, duration: 0.2 }],
  levelUp: [tone(523, 'sine', 0.09, 0.2, 0), tone(659, 'sine', 0.09, 0.2, 0.08), tone(784, 'sine', 0.09, 0.2, 0.16)],
  knock: [tone(330, 'triangle', 0.1, 0.06, 0), tone(330, 'triangle', 0.1, 0.06, 0.1)],
  alert: [tone(440, 'triangle', 0.1, 0.12, 0), tone(330, 'triangle', 0.1, 0.12, 0.1)],
  shimmer: [
    tone(784, 'sine', 0.05, 0.3, 0),
    tone(988, 'sine', 0.05, 0.3, 0.04),
    tone(1175, 'sine', 0.05, 0.3, 0.08),
    tone(1568, 'sine', 0.05, 0.3, 0.12),
  ],
  tick: [tone(1200, 'sine', 0.06, 0.06, 0)],
};

// Exponential ramps cannot reach zero; this is "silent".
const SILENT = 0.001;

type ContextMaker = () => AudioContext;

let context: AudioContext | null = null;
let makeContext: ContextMaker = () => new AudioContext();

// Tests give their own context maker; null restores the browser's and forgets the context.
export function setAudioContextMaker(maker: ContextMaker | null): void {
  makeContext = maker ?? (() => new AudioContext());
  context = null;
}

function audio(): AudioContext {
  if (!context) context = makeContext();
  if (context.state === 'suspended') void context.resume().catch(() => {});
  return context;
}

function play(ctx: AudioContext, voice: Voice): void {
  const now = ctx.currentTime;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = voice.wave;
  osc.connect(gain);
  gain.connect(ctx.destination);
  if (voice.kind === 'tone') {
    const start = now + voice.delay;
    const end = start + voice.duration;
    osc.frequency.setValueAtTime(voice.frequency, start);
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(voice.peak, start + 0.01);
    gain.gain.exponentialRampToValueAtTime(SILENT, end);
    osc.start(start);
    osc.stop(end);
  } else {
    osc.frequency.setValueAtTime(voice.from, now);
    osc.frequency.exponentialRampToValueAtTime(voice.to, now + voice.duration / 2);
    gain.gain.setValueAtTime(voice.gain, now);
    gain.gain.exponentialRampToValueAtTime(SILENT, now + voice.duration);
    osc.start(now);
    osc.stop(now + voice.duration);
  }
}

// Plays nothing with the sounds category off; a sound is never worth an error.
export function playSound(name: SoundName | null | undefined): void {
  if (!name || !notificationEnabled('sounds')) return;
  try {
    const ctx = audio();
    for (const voice of SOUNDS[name]) play(ctx, voice);
  } catch {
    // no audio output, or the context was refused
  }
}
