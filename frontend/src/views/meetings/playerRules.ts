// The audio player's and transcript's pure rules: the speed cycle, the shown clock figures, the
// saved file's name and the speaker strip's block widths.
import type { TranscriptSegment } from './meetingTypes';

const SPEEDS = [1, 1.25, 1.5, 2];

export function nextSpeed(speed: number): number {
  const at = SPEEDS.indexOf(speed);
  return at < 0 ? 1 : SPEEDS[(at + 1) % SPEEDS.length];
}

export function shownDuration(elementSeconds: number, artifactMs: number | null | undefined): number {
  if (elementSeconds > 0 && Number.isFinite(elementSeconds)) return elementSeconds;
  if (typeof artifactMs === 'number' && artifactMs > 0) return artifactMs / 1000;
  return 0;
}

export const shownPosition = (position: number, duration: number) => Math.min(position, Math.max(1, duration));

export function progressPercent(position: number, duration: number): number {
  return duration > 0 ? Math.min(100, (position / duration) * 100) : 0;
}

const NAME_LIMIT = 60;

export function downloadFileName(title: string | null | undefined, audioPath: string): string {
  const cleaned = (title || 'meeting').replace(/[^A-Za-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '').slice(0, NAME_LIMIT);
  const base = audioPath.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  const ext = (dot >= 0 ? base.slice(dot + 1) : '').toLowerCase();
  return `${cleaned || 'meeting'}.${ext || 'wav'}`;
}

export function speakerCount(segments: TranscriptSegment[] | null | undefined): number {
  return new Set((segments ?? []).map((s) => s.speaker_id)).size;
}

// Each block's share of the strip in per cent; a short turn in a long meeting keeps a sliver.
export function stripWidths(segments: TranscriptSegment[], audioDurationMs: number | null | undefined): number[] {
  const longest = segments.reduce((m, s) => Math.max(m, s.end_ms), 0);
  const total = audioDurationMs && audioDurationMs > 0 ? audioDurationMs : longest;
  return segments.map((s) => Math.max(0.35, (Math.max(500, s.end_ms - s.start_ms) / Math.max(1, total)) * 100));
}
