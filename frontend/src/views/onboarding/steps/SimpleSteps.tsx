// The steps whose body is a button or two around a shared control: welcome, permissions, hotkey.
import { invoke } from '../../../shell/commandWrappers';
import type { AppSnapshot } from '../../../shell/types';
import { HotkeyPicker } from '../../HotkeyPicker';
import type { RecordKeyId } from '../../recordKeys';
import { BrowserContextCard, PermissionCard } from '../SetupCards';
import { CursorGlyph, KeyGlyph, MicGlyph } from '../glyphs';

export function WelcomeStep({ onStart }: { onStart: () => void }) {
  return (
    <button type="button" className="btn-primary btn-lg onb-primary" onClick={onStart}>
      Get started
    </button>
  );
}

const openSettings = (command: string) => () => {
  invoke(command, {}).catch((err) => console.warn('[onboarding] settings page did not open', err));
};

export interface PermissionsStepProps {
  pc: boolean;
  snapshot: AppSnapshot | null;
  granted: boolean;
  onMicrophone: () => void | Promise<void>;
  onAccessibility: () => void | Promise<void>;
  onInputMonitoring: () => void | Promise<void>;
  onContinue: () => void;
}

export function PermissionsStep(props: PermissionsStepProps) {
  const s = props.snapshot;
  return (
    <>
      <div className="onb-cards">
        <PermissionCard
          icon={<MicGlyph />}
          title="Microphone"
          description="Capture audio while you hold the hotkey."
          granted={s?.microphone_granted === true}
          onAllow={() => void props.onMicrophone()}
          onOpenSettings={openSettings('open_microphone_settings')}
        />
        {!props.pc && (
          <>
            <PermissionCard
              icon={<CursorGlyph />}
              title="Accessibility"
              description="Type polished text into the focused app."
              granted={s?.accessibility_granted === true}
              onAllow={() => void props.onAccessibility()}
              onOpenSettings={openSettings('open_accessibility_settings')}
            />
            <PermissionCard
              icon={<KeyGlyph />}
              title="Input Monitoring"
              description="Hear your hotkey from any app — even when Tolvane isn’t focused."
              granted={s?.input_monitoring_granted === true}
              onAllow={() => void props.onInputMonitoring()}
              onOpenSettings={openSettings('open_input_monitoring_settings')}
            />
            <BrowserContextCard />
          </>
        )}
      </div>
      <button type="button" className="btn-primary btn-lg onb-primary" disabled={!props.granted} onClick={props.onContinue}>
        {props.granted ? 'Continue' : 'Waiting for grants…'}
      </button>
      {!props.granted && (
        <p className="onb-note">
          Granted already but still waiting? Use “Open Settings” above, toggle it on, and switch back — Tolvane re-checks automatically.
        </p>
      )}
    </>
  );
}

export function HotkeyStep({ value, platform, onChange, onContinue }: { value: string; platform: string; onChange: (id: RecordKeyId) => void; onContinue: () => void }) {
  return (
    <>
      <HotkeyPicker value={value} platform={platform} onChange={onChange} />
      <button type="button" className="btn-primary btn-lg onb-primary" onClick={onContinue}>
        Continue
      </button>
    </>
  );
}
