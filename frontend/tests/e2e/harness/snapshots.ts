import type { Json } from './fakeBridge';

// The core's snapshot of an idle Linux machine where every permission is granted; `extra` replaces or
// adds members.
export function idleSnapshot(extra: { [key: string]: Json } = {}): { [key: string]: Json } {
  return {
    state: 'idle',
    platform: 'linux',
    message_polish_mode: false,
    auto_paste_supported: true,
    accessibility_granted: true,
    microphone_granted: true,
    input_monitoring_granted: true,
    screen_recording_granted: true,
    history: [],
    ...extra,
  };
}
