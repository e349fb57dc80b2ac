import { describe, expect, it } from 'vitest';
import { CLOUD_KEY_MISSING, CLOUD_PROVIDER, cloudReadinessOf, readCloudReadiness } from '../../src/shell/cloudReadiness';

describe('cloud readiness from the speech runtime report', () => {
  it.each([
    ['ready with a key', { dictation_provider: CLOUD_PROVIDER, dictation_ready: true }, { state: 'ready' }],
    ['without a key', { dictation_provider: CLOUD_PROVIDER, dictation_ready: false }, { state: 'no-key', text: CLOUD_KEY_MISSING }],
    [
      'a key, but an address the program refuses',
      { dictation_provider: CLOUD_PROVIDER, dictation_ready: false, cloud_address_refusal: 'The speech service address "http://192.0.2.7" was refused.' },
      { state: 'failed', text: 'The speech service address "http://192.0.2.7" was refused.' },
    ],
    ['a readiness that is not true', { dictation_provider: CLOUD_PROVIDER, dictation_ready: 'yes' }, { state: 'no-key', text: CLOUD_KEY_MISSING }],
    ['an on-device path not ready', { dictation_provider: 'on-device/whisper', dictation_ready: false }, { state: 'failed', text: 'Dictation is not set to cloud speech on this device.' }],
    ['no report', null, { state: 'failed', text: 'Tolvane could not read its speech setup.' }],
  ])('%s', (_name, report, expected) => {
    expect(cloudReadinessOf(report)).toEqual(expected);
  });

  it('asks the program for its report, and a refused ask is its sentence', async () => {
    const asked: string[] = [];
    const found = await readCloudReadiness(async (name) => {
      asked.push(name);
      return { dictation_provider: CLOUD_PROVIDER, dictation_ready: false };
    });
    expect(asked).toEqual(['get_stt_runtime']);
    expect(found).toEqual({ state: 'no-key', text: CLOUD_KEY_MISSING });
    expect(await readCloudReadiness(() => Promise.reject(new Error('backend not yet started')))).toEqual({ state: 'failed', text: 'backend not yet started' });
  });

  it('names the variable and where it is read', () => {
    expect(CLOUD_KEY_MISSING).toContain('DEEPINFRA_API_KEY');
    expect(CLOUD_KEY_MISSING).toContain('.env');
  });
});
