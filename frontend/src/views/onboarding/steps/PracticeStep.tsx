// The practice step: a real dictation into a box of this page. It listens to the dictation
// events only while it is shown.
import { useEffect, useRef, useState } from 'react';
import { ErrorNotice } from '../../../shell/ErrorNotice';
import { getSoundSettings } from '../../../shell/commandWrappers';
import { subscribeEvent } from '../../../shell/events';
import type { RecordKeyMode } from '../../recordKeys';
import { practicePlaceholder } from '../stepTexts';

export const FILL_DELAY_MS = 250;
export const NOTHING_CAUGHT_MS = 3500;
export const PRACTICE_FAILED_TEXT = 'That didn’t go through. Try again.';

type DictationPhase = 'idle' | 'recording' | 'processing';

export function PracticeStep({ keyLabel, keyMode, onFinish }: { keyLabel: string; keyMode: RecordKeyMode; onFinish: () => void }) {
  const [text, setText] = useState('');
  const [gotWords, setGotWords] = useState(false);
  const [phase, setPhase] = useState<DictationPhase>('idle');
  // The take's failure as the core gave it; the notice describes it.
  const [error, setError] = useState('');
  const [warn, setWarn] = useState(false);
  const [soundSettings, setSoundSettings] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const gotWordsRef = useRef(false);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  const sawWords = () => {
    gotWordsRef.current = true;
    setGotWords(true);
    setError('');
    setWarn(false);
  };

  useEffect(() => {
    box.current?.focus();
  }, []);

  // Asked before any take fails, so a sound failure can offer the desktop's sound settings at once.
  useEffect(() => {
    let live = true;
    void getSoundSettings().then((found) => {
      if (live) setSoundSettings(found);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const cancelPending = () => {
      if (pending.current !== null) clearTimeout(pending.current);
      pending.current = null;
    };
    const watchForNothing = () => {
      pending.current = setTimeout(() => {
        pending.current = null;
        if (!gotWordsRef.current) setWarn(true);
      }, NOTHING_CAUGHT_MS);
    };
    const offs = [
      subscribeEvent('voice-error', (payload) => {
        cancelPending();
        setWarn(false);
        setPhase('idle');
        const message = payload && typeof payload === 'object' ? (payload as { message?: unknown }).message : undefined;
        setError(typeof message === 'string' && message.trim() !== '' ? message : PRACTICE_FAILED_TEXT);
      }),
      subscribeEvent('app-state', (payload) => {
        const state = payload && typeof payload === 'object' ? (payload as { state?: unknown }).state : undefined;
        if (state === 'recording') {
          setError('');
          setWarn(false);
          setPhase('recording');
          box.current?.focus();
        } else if (state === 'processing') {
          setPhase('processing');
        } else {
          setPhase('idle');
        }
      }),
      subscribeEvent('voice-done', (payload) => {
        setPhase('idle');
        cancelPending();
        const polished = payload && typeof payload === 'object' ? (payload as { polished?: unknown }).polished : undefined;
        const words = typeof polished === 'string' ? polished : '';
        if (words.trim() === '') {
          watchForNothing();
          return;
        }
        pending.current = setTimeout(() => {
          pending.current = null;
          const field = box.current;
          if (field && (field.value.trim() === '' || !gotWordsRef.current)) {
            setText(words);
            sawWords();
            field.focus();
          }
          watchForNothing();
        }, FILL_DELAY_MS);
      }),
    ];
    return () => {
      cancelPending();
      for (const off of offs) off();
    };
  }, []);

  const toggle = keyMode === 'toggle';
  let hint;
  if (phase === 'recording') hint = <>Listening… keep speaking.</>;
  else if (phase === 'processing') hint = <>Polishing your words…</>;
  else if (toggle)
    hint = (
      <>
        Tap <kbd className="onb-try-kbd">{keyLabel}</kbd> to start, tap again to send.
      </>
    );
  else
    hint = (
      <>
        Hold <kbd className="onb-try-kbd">{keyLabel}</kbd> and speak, then release.
      </>
    );

  return (
    <div className="onb-stack" data-practice={phase} data-got-words={gotWords ? 'true' : 'false'}>
      <div className="onb-try-readaloud">
        <div className="onb-try-readaloud-label">Not sure what to say? Read this aloud</div>
        <div className="onb-try-readaloud-text">“Kal ka demo ready hai — let’s ship it.”</div>
      </div>
      <textarea
        ref={box}
        className="onb-try-field"
        aria-label="Your first dictation"
        placeholder={practicePlaceholder(keyMode, keyLabel)}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          if (e.target.value.trim() !== '') sawWords();
        }}
      />
      <div className={`onb-try-hint${phase !== 'idle' ? ' onb-try-hint--live' : ''}`} role="status">
        {phase !== 'idle' && <span className="onb-live-dot" aria-hidden="true" />}
        {hint}
      </div>
      <ErrorNotice error={error} soundSettings={soundSettings} />
      {warn && !error && (
        <p className="onb-try-warn" role="alert">
          Didn’t catch anything — click into the box above, then hold the key and speak a little louder.
        </p>
      )}
      <button type="button" className="btn-primary btn-lg onb-primary" disabled={!gotWords} onClick={onFinish}>
        {gotWords ? 'Perfect — finish setup' : 'Waiting for your first words…'}
      </button>
      <button type="button" className="onb-skip-link onb-skip-center" onClick={onFinish}>
        Skip for now
      </button>
    </div>
  );
}
