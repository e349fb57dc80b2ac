// The Transcript tab: who spoke when, one row per segment that plays the audio from there, and
// re-transcription.
import { RetryIcon } from '../../shell/icons';
import { formatClock, inkOf, speakerColor } from '../meetingText';
import { CopyButton, copyText } from './CopyButton';
import type { MeetingCachedArtifacts, TranscriptSegment } from './meetingTypes';
import { speakerCount, stripWidths } from './playerRules';

export function SpeakerStrip({ segments, audioDurationMs }: { segments: TranscriptSegment[]; audioDurationMs: number | null | undefined }) {
  if (segments.length === 0) return null;
  const widths = stripWidths(segments, audioDurationMs);
  return (
    <div className="meeting-strip" aria-hidden="true">
      {segments.map((s, i) => (
        <span
          key={i}
          className="meeting-strip-block"
          style={{ width: `${widths[i]}%`, background: speakerColor(s.speaker_id) }}
          title={`${formatClock(s.start_ms)} ${s.speaker_name}`}
        />
      ))}
    </div>
  );
}

export interface TranscriptPanelProps {
  artifacts: MeetingCachedArtifacts | null;
  busy: boolean;
  onSeekSegment: (ms: number) => void;
  onRetranscribe: () => void;
}

export function TranscriptPanel({ artifacts, busy, onSeekSegment, onRetranscribe }: TranscriptPanelProps) {
  const segments = Array.isArray(artifacts?.segments) ? artifacts.segments : [];
  const transcript = artifacts?.transcript ?? '';
  const n = speakerCount(segments);
  return (
    <div className="meeting-tab-pane">
      <div className="meeting-tab-head">
        <div>
          <h3 className="meeting-tab-title">Transcript</h3>
          <p className="meeting-tab-sub">
            {n} speaker{n === 1 ? '' : 's'}
          </p>
        </div>
        <div className="meeting-tab-tools">
          <button type="button" className="btn-ghost" disabled={busy} onClick={onRetranscribe}>
            <span className={busy ? 'meeting-spin' : undefined}>
              <RetryIcon size={13} />
            </span>
            {busy ? 'Re-transcribing…' : 'Re-transcribe'}
          </button>
          <CopyButton label="Copy All" disabled={transcript.trim() === ''} onCopy={() => copyText(transcript.trim())} />
        </div>
      </div>
      <SpeakerStrip segments={segments} audioDurationMs={artifacts?.audio_duration_ms} />
      {segments.length > 0 ? (
        <ol className="meeting-segments">
          {segments.map((s, i) => (
            <li key={i}>
              <button type="button" className="meeting-segment" onClick={() => onSeekSegment(s.start_ms)}>
                <span className="meeting-segment-time">{formatClock(s.start_ms)}</span>
                <span className="meeting-segment-body">
                  <span className="meeting-segment-speaker" style={inkOf(speakerColor(s.speaker_id))}>
                    <span className="meeting-segment-dot" style={{ background: speakerColor(s.speaker_id) }} aria-hidden="true" />
                    {s.speaker_name}
                  </span>
                  <span className="meeting-segment-text">{s.text}</span>
                </span>
              </button>
            </li>
          ))}
        </ol>
      ) : transcript.trim() !== '' ? (
        <pre className="meeting-transcript-plain">{transcript}</pre>
      ) : (
        <p className="meeting-tab-empty">Transcript is not attached to this meeting yet.</p>
      )}
    </div>
  );
}
