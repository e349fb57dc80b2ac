// The steps whose body is a button or two around a shared control: welcome, permissions, hotkey.
import { invoke } from '../../../shell/commandWrappers';
import { linuxReadinessRows, type ReadinessKey } from '../../../shell/desktopReadiness';
import type { ReactNode } from 'react';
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
  // Linux has no grants: the step shows what the program found, with the record key's name.
  linux?: boolean;
  keyLabel?: string;
  onCheckAgain?: () => void | Promise<void>;
  snapshot: AppSnapshot | null;
  granted: boolean;
  onMicrophone: () => void | Promise<void>;
  onAccessibility: () => void | Promise<void>;
  onInputMonitoring: () => void | Promise<void>;
  onContinue: () => void;
}

const READINESS_GLYPHS: Record<ReadinessKey, ReactNode> = {
  microphone: <MicGlyph />,
  accessibility: <CursorGlyph />,
  'input-monitoring': <KeyGlyph />,
};

function LinuxReadinessStep(props: PermissionsStepProps) {
  const check = () => void (props.onCheckAgain ?? props.onMicrophone)();
  return (
    <>
      <div className="onb-cards">
        {linuxReadinessRows(props.snapshot, props.keyLabel ?? 'The record key').map((row) => (
          <PermissionCard
            key={row.key}
            icon={READINESS_GLYPHS[row.key]}
            title={row.title}
            description={row.text}
            granted={row.ready}
            readyLabel="Found"
            actionLabel="Check again"
            onAllow={check}
          />
        ))}
      </div>
      <button type="button" className="btn-primary btn-lg onb-primary" onClick={props.onContinue}>
        {props.granted ? 'Continue' : 'Continue without a microphone'}
      </button>
      {!props.granted && (
        <p className="onb-note">
          Tolvane checks again every few seconds: once a microphone is found, this step goes on by itself. Without one you can
          still read your history and meetings, but not dictate or record.
        </p>
      )}
    </>
  );
}

export function PermissionsStep(props: PermissionsStepProps) {
  if (props.linux) return <LinuxReadinessStep {...props} />;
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
