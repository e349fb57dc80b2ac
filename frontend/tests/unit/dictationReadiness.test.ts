import { describe, expect, it } from 'vitest';
import { CLOUD_KEY_MISSING, CLOUD_PROVIDER } from '../../src/shell/cloudReadiness';
import { NO_MICROPHONE } from '../../src/shell/desktopReadiness';
import { NO_SPEECH_MODEL, firstMissing } from '../../src/shell/dictationReadiness';
import type { AppSnapshot } from '../../src/shell/types';
import { grantedSnapshot } from './snapshots';

const linux = (extra: Partial<AppSnapshot> = {}): AppSnapshot => grantedSnapshot('linux', extra);
const cloudReady = { dictation_provider: CLOUD_PROVIDER, dictation_ready: true };
const cloudNoKey = { dictation_provider: CLOUD_PROVIDER, dictation_ready: false };
const REFUSED = 'The speech service address "http://192.0.2.7" was refused: plain http:// is allowed only on this machine.';
const cloudRefused = { dictation_provider: CLOUD_PROVIDER, dictation_ready: false, cloud_address_refusal: REFUSED };
const noModel = { dictation_provider: 'on-device/whisper', dictation_ready: false };

describe('the first thing dictation needs that is missing', () => {
  it.each([
    // A bare desktop: nothing found, and the microphone comes first.
    ['nothing found', linux({ microphone_granted: false, accessibility_granted: false, input_monitoring_granted: false }), cloudNoKey, 'microphone', 'No microphone found', NO_MICROPHONE],
    ['no X display for the key', linux({ input_monitoring_granted: false }), cloudReady, 'input-monitoring', 'Record key can’t be watched', 'The record key can’t be watched: Tolvane needs an X display (DISPLAY set) where no other program holds that key.'],
    ['found everything but the cloud key', linux(), cloudNoKey, 'speech', 'No DeepInfra key set', CLOUD_KEY_MISSING],
    ['a key, but an address the program refuses', linux(), cloudRefused, 'speech', 'Speech address refused', REFUSED],
    ['no on-device model', linux(), noModel, 'speech', 'No speech model installed', NO_SPEECH_MODEL],
    // Dictation still types without the accessibility bus.
    ['only accessibility missing', linux({ accessibility_granted: false }), cloudReady, null, null, null],
    ['all there', linux(), cloudReady, null, null, null],
    // An unread or failed report says nothing about speech.
    ['speech report not read', linux(), null, null, null, null],
    ['another platform asks at first use', grantedSnapshot('windows', { microphone_granted: false }), cloudNoKey, 'speech', 'No DeepInfra key set', CLOUD_KEY_MISSING],
  ] as const)('%s', (_name, snapshot, report, key, short, text) => {
    const missing = firstMissing(snapshot, report);
    expect(missing === null ? [null, null, null] : [missing.key, missing.short, missing.text]).toEqual([key, short, text]);
  });

  it('knows nothing before the first snapshot', () => {
    expect(firstMissing(null, cloudNoKey)).toBeNull();
  });
});
