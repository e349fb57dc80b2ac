// What the snapshot's permission flags mean on a Linux desktop, where nothing is granted: the
// program probes for a sound server with an input source (microphone), the accessibility bus
// (accessibility) and an X display on which the record key is grabbed (input monitoring). Each
// row says what was found, or what is missing and what to do. The set-up step and Settings →
// Permissions both show these rows.
import type { AppSnapshot } from './types';

export type ReadinessKey = 'microphone' | 'accessibility' | 'input-monitoring';

export interface ReadinessRow {
  key: ReadinessKey;
  title: string;
  ready: boolean;
  text: string;
}

export const NO_MICROPHONE = 'No microphone found: check that PulseAudio or PipeWire is running and a microphone is connected.';

export function linuxReadinessRows(snapshot: AppSnapshot | null, keyLabel: string): ReadinessRow[] {
  const microphone = snapshot?.microphone_granted === true;
  const accessibility = snapshot?.accessibility_granted === true;
  const recordKey = snapshot?.input_monitoring_granted === true;
  return [
    {
      key: 'microphone',
      title: 'Microphone',
      ready: microphone,
      text: microphone ? 'Found — the sound server has an input for Tolvane to record.' : NO_MICROPHONE,
    },
    {
      key: 'accessibility',
      title: 'Accessibility',
      ready: accessibility,
      text: accessibility
        ? 'Found — Tolvane can read the field you dictate into.'
        : 'The accessibility bus does not answer: run Tolvane inside your desktop session with AT-SPI enabled. Dictation still types, without reading the field first.',
    },
    {
      key: 'input-monitoring',
      title: 'Record key',
      ready: recordKey,
      text: recordKey
        ? `Found — ${keyLabel} is watched on your X display.`
        : `${keyLabel} can’t be watched: Tolvane needs an X display (DISPLAY set) where no other program holds that key.`,
    },
  ];
}

// The set-up step waits for these; the others only say what they would add.
export const READINESS_REQUIRED: readonly ReadinessKey[] = ['microphone'];
