// The meeting's audio: play, a timeline that seeks, ten-second skips, the speed cycle and the
// download into the user's downloads folder.
import { Spinner } from '../../shell/icons';
import { DownloadGlyph, PauseGlyph, PlayGlyph } from '../history/glyphs';
import { formatClock } from '../meetingText';
import { BackGlyph, ForwardGlyph } from './glyphs';
import { progressPercent, shownDuration, shownPosition } from './playerRules';
import type { AudioPlayerState } from './useAudioPlayer';

export interface MeetingAudioPlayerProps {
  player: AudioPlayerState;
  artifactDurationMs: number | null | undefined;
  downloading: boolean;
  onSpeed: () => void;
  onDownload: () => void;
}

export function MeetingAudioPlayer({ player, artifactDurationMs, downloading, onSpeed, onDownload }: MeetingAudioPlayerProps) {
  const { address, audioRef, playing } = player;
  const duration = shownDuration(player.duration, artifactDurationMs);
  const position = shownPosition(player.position, duration);
  const progress = progressPercent(position, duration);
  const off = !address;
  return (
    <div className="meeting-player" data-playing={playing || undefined}>
      {address && (
        <audio
          ref={audioRef}
          src={address}
          preload="metadata"
          onLoadedMetadata={(event) => {
            const el = event.currentTarget;
            player.setDuration(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : 0);
            el.playbackRate = player.speed;
          }}
          onTimeUpdate={(event) => player.setPosition(event.currentTarget.currentTime)}
          onEnded={() => {
            player.setPosition(duration);
            player.setPlaying(false);
          }}
        />
      )}
      <button
        type="button"
        className="meeting-play"
        disabled={off}
        title={playing ? 'Pause audio' : 'Play audio'}
        aria-label={playing ? 'Pause audio' : 'Play audio'}
        onClick={player.toggle}
      >
        {playing ? <PauseGlyph size={15} /> : <PlayGlyph size={15} />}
      </button>
      <span className="meeting-clock" data-testid="player-position">
        {formatClock(position * 1000)}
      </span>
      <input
        type="range"
        className="audio-range"
        aria-label="Audio timeline"
        min={0}
        max={Math.max(1, duration)}
        step={0.1}
        value={position}
        disabled={off}
        style={{ ['--fill' as string]: `${progress}%` }}
        onChange={(event) => player.seek(Number(event.target.value))}
      />
      <span className="meeting-clock" data-testid="player-duration">
        {formatClock(duration * 1000)}
      </span>
      <button
        type="button"
        className="meeting-skip"
        disabled={off}
        title="Back 10 seconds"
        aria-label="Back 10 seconds"
        onClick={() => player.seek(Math.max(0, position - 10))}
      >
        <BackGlyph size={14} />
        <span className="meeting-skip-n">10</span>
      </button>
      <button
        type="button"
        className="meeting-skip"
        disabled={off}
        title="Forward 10 seconds"
        aria-label="Forward 10 seconds"
        onClick={() => player.seek(Math.min(duration, position + 10))}
      >
        <ForwardGlyph size={14} />
        <span className="meeting-skip-n">10</span>
      </button>
      <button type="button" className="meeting-speed" disabled={off} title="Playback speed" onClick={onSpeed}>
        {player.speed}x
      </button>
      <button
        type="button"
        className="meeting-icon-btn"
        disabled={off || downloading}
        title="Download audio"
        aria-label="Download audio"
        onClick={onDownload}
      >
        {downloading ? <Spinner size={13} /> : <DownloadGlyph size={14} />}
      </button>
    </div>
  );
}
