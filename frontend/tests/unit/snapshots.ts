// The dictation snapshot of a machine where every permission is granted and nothing records;
// `fields` replace or add fields.
import type { AppSnapshot } from '../../src/shell/types';

export const grantedSnapshot = (platform: string, fields: Partial<AppSnapshot> = {}): AppSnapshot => ({
  state: 'idle',
  platform,
  message_polish_mode: false,
  auto_paste_supported: true,
  accessibility_granted: true,
  microphone_granted: true,
  input_monitoring_granted: true,
  screen_recording_granted: true,
  ...fields,
});
