// Whether dictation can run, from what the program reports: the desktop's readiness rows (the
// ones Settings → Permissions shows) and the speech runtime (what Settings → Models shows). The
// sidebar and the dashboard name the first thing missing instead of saying ready.
import { CLOUD_KEY_MISSING, CLOUD_PROVIDER, cloudAddressRefusal } from './cloudReadiness';
import { linuxReadinessRows, type ReadinessKey } from './desktopReadiness';
import type { AppSnapshot } from './types';

export interface MissingNeed {
  key: ReadinessKey | 'speech';
  // A few words for the sidebar card.
  short: string;
  // The whole sentence, with what to do.
  text: string;
}

export const NO_SPEECH_MODEL = 'No speech model is installed: download one in Settings → Models, or choose Cloud Whisper there.';

// Dictation types without reading the field first, so the accessibility row is not needed.
const NEEDED: readonly ReadinessKey[] = ['microphone', 'input-monitoring'];

const SHORT: Record<ReadinessKey, string> = {
  microphone: 'No microphone found',
  accessibility: 'No accessibility bus',
  'input-monitoring': 'Record key can’t be watched',
};

// The speech runtime's report (`get_stt_runtime`); none while unread or when the read failed, which
// says nothing about speech.
export function speechMissing(report: unknown): MissingNeed | null {
  if (!report || typeof report !== 'object') return null;
  const { dictation_ready: ready, dictation_provider: provider } = report as { dictation_ready?: unknown; dictation_provider?: unknown };
  if (ready !== false) return null;
  const refusal = cloudAddressRefusal(report);
  if (provider === CLOUD_PROVIDER && refusal) return { key: 'speech', short: 'Speech address refused', text: refusal };
  if (provider === CLOUD_PROVIDER) return { key: 'speech', short: 'No DeepInfra key set', text: CLOUD_KEY_MISSING };
  return { key: 'speech', short: 'No speech model installed', text: NO_SPEECH_MODEL };
}

// The first thing dictation needs that the program did not find; none when nothing is known missing.
export function firstMissing(snapshot: AppSnapshot | null, speechReport: unknown): MissingNeed | null {
  if (snapshot?.platform === 'linux') {
    const rows = linuxReadinessRows(snapshot, 'The record key');
    const row = rows.find((r) => NEEDED.includes(r.key) && !r.ready);
    if (row) return { key: row.key, short: SHORT[row.key], text: row.text };
  }
  return snapshot ? speechMissing(speechReport) : null;
}
