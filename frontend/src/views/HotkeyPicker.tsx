// The record-key picker: a capture button that listens for one physical key, a hint or warning
// line, and one chip per offered key. It only reports a choice; the caller stores it and passes
// the accepted value back in.
import { useEffect, useState } from 'react';
import { AlertIcon, CheckIcon } from '../shell/icons';
import { captureDecision, recordKeyChoices, recordKeyMode, recordKeyWarning, resolveRecordKey, type RecordKeyId } from './recordKeys';
import { platformFamily } from '../shell/platform';

export interface HotkeyPickerProps {
  value: string | null | undefined;
  onChange: (id: RecordKeyId) => void;
  platform: string | null | undefined;
  disabled?: boolean;
}

const KeyboardIcon = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
    <rect x="2.5" y="6" width="19" height="12" rx="2.5" />
    <path d="M6.5 10h1M10.5 10h1M14.5 10h1M18 10h-.5M7 14h10" strokeLinecap="round" />
  </svg>
);

export function HotkeyPicker({ value, onChange, platform, disabled = false }: HotkeyPickerProps) {
  const [capturing, setCapturing] = useState(false);
  const [hint, setHint] = useState('');
  const current = resolveRecordKey(value, platform);
  const mode = recordKeyMode(current.id, platform);
  const warning = recordKeyWarning(current.id, platform);
  const pc = platformFamily(platform, 'mac') === 'pc';

  useEffect(() => {
    if (!capturing) return;
    // Capture phase on the window, so no other handler of the page sees the key meant for us.
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const decision = captureDecision(event, platform);
      if (decision.kind === 'hint') {
        setHint(decision.text);
        return;
      }
      setHint('');
      setCapturing(false);
      if (decision.kind === 'choose') onChange(decision.id);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [capturing, onChange, platform]);

  return (
    <div className="hk-picker">
      <button
        type="button"
        className={`hk-capture${capturing ? ' hk-capturing' : ''}`}
        disabled={disabled}
        onClick={() => {
          setHint('');
          setCapturing((on) => !on);
        }}
      >
        {capturing ? (
          <span className="hk-current">
            <KeyboardIcon />
            <span className="hk-capture-prompt"> Press a modifier key… </span>
            <span className="hk-esc">Esc to cancel</span>
          </span>
        ) : (
          <span className="hk-current">
            <span className="hk-keycap">{current.glyph}</span>
            <span className="hk-current-label">{current.label}</span>
            <span className="hk-mode">{mode === 'toggle' ? 'tap to start/stop' : 'hold to talk'}</span>
            <span className="hk-change">Change</span>
          </span>
        )}
      </button>
      {hint !== '' && (
        <p className="hk-hint" role="status">
          {hint}
        </p>
      )}
      {capturing && hint === '' && (
        <p className="hk-capture-note">
          {pc ? 'Some keys (media keys) can’t be detected here — tap it below instead.' : 'Some keys (Fn / Globe, media keys) can’t be detected here — tap it below instead.'}
        </p>
      )}
      {!capturing && warning && (
        <p className={`hk-warn hk-warn-${warning.severity}`}>
          <AlertIcon size={13} />
          <span>{warning.text}</span>
        </p>
      )}
      <div className="hk-chips" role="group" aria-label="Record key presets">
        {recordKeyChoices(platform).map((choice) => {
          const active = choice.id === current.id;
          return (
            <button
              key={choice.id}
              type="button"
              className={`hk-chip${active ? ' hk-chip-active' : ''}`}
              title={choice.label}
              aria-pressed={active}
              disabled={disabled}
              onClick={() => {
                setHint('');
                setCapturing(false);
                onChange(choice.id);
              }}
            >
              <span className="hk-chip-glyph">{choice.glyph}</span>
              <span className="hk-chip-label">{choice.label}</span>
              {active && (
                <span className="hk-chip-check" aria-hidden="true">
                  <CheckIcon size={11} />
                </span>
              )}
            </button>
          );
        })}
      </div>
      <p className="hk-foot">
        {pc
          ? 'A single key you hold while speaking.'
          : 'A single key you hold while speaking. macOS needs Input Monitoring for global hotkeys.'}
      </p>
    </div>
  );
}
