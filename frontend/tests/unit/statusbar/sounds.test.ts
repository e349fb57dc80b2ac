import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NOTIFICATION_PREFS_KEY } from '../../../src/statusbar/notificationPrefs';
import { playSound, setAudioContextMaker } from '../../../src/statusbar/sounds';
import { BrokenStorage, installStorage, removeStorage } from '../memoryStorage';

// An audio context that writes down what the sounds schedule, with times relative to its clock.
class RecordingContext {
  state = 'running';
  currentTime = 10;
  resumed = 0;
  log: string[] = [];
  destination = {};
  resume() {
    this.resumed += 1;
    this.state = 'running';
    return Promise.resolve();
  }
  private param(name: string) {
    const at = (t: number) => (t - this.currentTime).toFixed(3);
    return {
      setValueAtTime: (v: number, t: number) => this.log.push(`${name} set ${v} @${at(t)}`),
      linearRampToValueAtTime: (v: number, t: number) => this.log.push(`${name} linear ${v} @${at(t)}`),
      exponentialRampToValueAtTime: (v: number, t: number) => this.log.push(`${name} exp ${v} @${at(t)}`),
    };
  }
  createOscillator() {
    const ctx = this;
    const osc = {
      frequency: this.param('freq'),
      set type(wave: string) {
        ctx.log.push(`wave ${wave}`);
      },
      connect: () => {},
      start: (t: number) => ctx.log.push(`start @${(t - ctx.currentTime).toFixed(3)}`),
      stop: (t: number) => ctx.log.push(`stop @${(t - ctx.currentTime).toFixed(3)}`),
    };
    return osc;
  }
  createGain() {
    return { gain: this.param('gain'), connect: () => {} };
  }
}

let made: RecordingContext[];
beforeEach(() => {
  made = [];
  installStorage();
  setAudioContextMaker(() => {
    const ctx = new RecordingContext();
    made.push(ctx);
    return ctx as unknown as AudioContext;
  });
});
afterEach(() => {
  setAudioContextMaker(null);
  removeStorage();
});

describe('sounds', () => {
  it('a tone rises in 10 ms and decays to silence over its duration, after its delay', () => {
    playSound('chimeUp');
    expect(made[0].log).toEqual([
      'wave sine',
      'freq set 660 @0.000',
      'gain set 0 @0.000',
      'gain linear 0.1 @0.010',
      'gain exp 0.001 @0.120',
      'start @0.000',
      'stop @0.120',
      'wave sine',
      'freq set 880 @0.070',
      'gain set 0 @0.070',
      'gain linear 0.1 @0.080',
      'gain exp 0.001 @0.190',
      'start @0.070',
      'stop @0.190',
    ]);
  });

  it('a sweep reaches its end frequency at half its duration while it fades', () => {
    playSound('lowThud');
    expect(made[0].log).toEqual([
      'wave triangle',
      'freq set 220 @0.000',
      'freq exp 110 @0.100',
      'gain set 0.12 @0.000',
      'gain exp 0.001 @0.200',
      'start @0.000',
      'stop @0.200',
    ]);
  });

  it('one context serves every sound and is resumed when found suspended', () => {
    playSound('tick');
    made[0].state = 'suspended';
    playSound('whoosh');
    expect(made).toHaveLength(1);
    expect(made[0].resumed).toBe(1);
  });

  it.each([
    { name: 'sounds off', setup: (s: Storage) => s.setItem(NOTIFICATION_PREFS_KEY, '{"sounds": false}'), contexts: 0 },
    { name: 'other categories off', setup: (s: Storage) => s.setItem(NOTIFICATION_PREFS_KEY, '{"error": false}'), contexts: 1 },
    { name: 'unreadable preferences', setup: (s: Storage) => s.setItem(NOTIFICATION_PREFS_KEY, '{oops'), contexts: 1 },
  ])('with $name, $contexts context(s) made', ({ setup, contexts }) => {
    setup(installStorage());
    playSound('ding');
    expect(made).toHaveLength(contexts);
  });

  it('a failing storage means sounds on, and no name plays nothing', () => {
    installStorage(new BrokenStorage());
    playSound(null);
    expect(made).toHaveLength(0);
    playSound('knock');
    expect(made).toHaveLength(1);
  });

  it('a refused context is swallowed', () => {
    setAudioContextMaker(() => {
      throw new Error('no audio device');
    });
    expect(() => playSound('alert')).not.toThrow();
  });
});
