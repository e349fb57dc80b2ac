// The frame every set-up step is drawn in: the brand panel with its moving wave on the left, the
// step's form on the right.
import { useEffect, useRef, type ReactNode } from 'react';
import { BarsMark } from '../../shell/icons';
import { BackGlyph } from './glyphs';
import { WAVE_BARS, frameCounters, waveHeights } from './stepTexts';

const reducedMotion = () => {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
};

export function OnboardingWave() {
  const wrap = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const bars = Array.from(wrap.current?.children ?? []) as HTMLElement[];
    const paint = (t: number | null) => {
      const heights = waveHeights(t, bars.length);
      bars.forEach((bar, i) => {
        bar.style.height = `${heights[i].toFixed(1)}px`;
      });
    };
    if (reducedMotion()) {
      paint(null);
      return;
    }
    let frame = 0;
    const step = (ms: number) => {
      paint(ms / 1000);
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <div className="onb-wave-wrap" aria-hidden="true">
      <div className="onb-wave-halo" />
      <div className="onb-wave" ref={wrap}>
        {Array.from({ length: WAVE_BARS }, (_, i) => (
          <span key={i} className="onb-wave-bar" />
        ))}
      </div>
    </div>
  );
}

export interface OnboardingStepFrameProps {
  step: string;
  index: number;
  count: number;
  eyebrow: string;
  title: string;
  subtitle: string;
  tagline: string;
  kicker: string;
  quote: string;
  bottomNote?: string;
  onBack?: () => void;
  // Off where the step puts the focus elsewhere itself.
  focusTitle?: boolean;
  children: ReactNode;
}

export function OnboardingStepFrame(props: OnboardingStepFrameProps) {
  const counters = frameCounters(props.index, props.count, props.bottomNote);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const focusTitle = props.focusTitle !== false;
  // A new step starts the keyboard at its title, so Tab walks the new form from the top.
  useEffect(() => {
    if (focusTitle) titleRef.current?.focus({ preventScroll: true });
  }, [props.step, focusTitle]);
  return (
    <div className="onb-split" data-step={props.step}>
      <div className="onb-drag drag-region" data-drag-region aria-hidden="true" />
      <aside className="onb-brand" aria-label="Tolvane">
        <div className="onb-brand-lockup">
          <span className="mk">
            <BarsMark size={16} />
          </span>
          Tolvane
        </div>
        <div className="onb-brand-center">
          <OnboardingWave />
          <p className="onb-brand-headline">{props.tagline}</p>
        </div>
        <div className="onb-brand-foot">
          <div className="onb-brand-kicker">{props.kicker}</div>
          <p className="onb-brand-quote">“{props.quote}”</p>
        </div>
      </aside>
      <section className="onb-form" aria-labelledby="onb-title">
        <div className="onb-top">
          {counters.back && props.onBack ? (
            <button type="button" className="onb-back" aria-label="Back" onClick={props.onBack}>
              <BackGlyph />
            </button>
          ) : (
            <span />
          )}
          {counters.topRight && <span className="onb-count">{counters.topRight}</span>}
        </div>
        <div className="onb-center">
          <div className="onb-eyebrow">{props.eyebrow}</div>
          <h1 className="onb-title" id="onb-title" ref={titleRef} tabIndex={-1}>
            {props.title}
          </h1>
          <p className="onb-subtitle">{props.subtitle}</p>
          <div className="onb-body">{props.children}</div>
        </div>
        <footer className="onb-footer">{counters.footer}</footer>
      </section>
    </div>
  );
}
