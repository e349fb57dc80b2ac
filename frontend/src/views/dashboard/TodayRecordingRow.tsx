// One of today's dictations in the editorial layout: its text and age, and on hover or focus the
// actions to play, copy and download it. All today rows share one current clip.
import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../../shell/icons';
import { downloadRecordingAudio } from '../../shell/commandWrappers';
import { AppIcon } from '../AppIcon';
import { useAppIdentity } from '../appIdentityCache';
import { appDisplayName } from '../displayRules';
import type { Recording } from '../historyCache';
import { playbackDeps, startTodayClip, stopTodayClip } from './audioPlayback';
import { appOf, hasAudioId, relativeAge, textOf, todayRowFileName, wordsOf } from './dashboardFigures';
import { useRowFocus } from './useRowFocus';
import { DownloadIcon, PlayIcon, StopIcon } from './viewIcons';

export const TODAY_COPIED_MS = 1500;

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function TodayRecordingRow({ record, now }: { record: Recording; now: number }) {
  const [copied, setCopied] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [hasAudio, setHasAudio] = useState(() => hasAudioId(record));
  const owner = useRef(Symbol(record.id));
  const live = useRef(true);
  // Each press gets a number; a fetch that finishes after a later press starts nothing.
  const attempt = useRef(0);
  const focus = useRowFocus();
  const app = appOf(record);
  const identity = useAppIdentity(app);
  const text = textOf(record);
  const words = wordsOf(record);

  useEffect(() => {
    live.current = true;
    const me = owner.current;
    return () => {
      live.current = false;
      attempt.current += 1;
      stopTodayClip(me);
    };
  }, []);

  // A record without an audio id may still have a saved clip; ask once per record, not again on
  // every refresh of the cache that hands us a fresh copy of it.
  const id = record.id;
  const withId = hasAudioId(record);
  useEffect(() => {
    if (withId) {
      setHasAudio(true);
      return;
    }
    let current = true;
    void playbackDeps()
      .fetchBytes(id)
      .then(
        (bytes) => {
          if (current && bytes && bytes.length > 0) setHasAudio(true);
        },
        () => {},
      );
    return () => {
      current = false;
    };
  }, [id, withId]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), TODAY_COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    if (await copyText(text)) {
      if (live.current) setCopied(true);
    }
  };

  const togglePlay = async () => {
    const mine = ++attempt.current;
    if (playing) {
      stopTodayClip(owner.current);
      setPlaying(false);
      return;
    }
    setPlaying(true);
    const started = await startTodayClip(
      owner.current,
      record.id,
      () => {
        if (live.current) setPlaying(false);
      },
      () => live.current && attempt.current === mine,
    );
    if (!started && live.current && attempt.current === mine) setPlaying(false);
  };

  const download = async () => {
    if (downloading) return;
    setDownloading(true);
    await downloadRecordingAudio(record.id, todayRowFileName(record)).catch(() => null);
    if (live.current) setDownloading(false);
  };

  const shown = focus.active || playing || copied || downloading;
  return (
    <li
      className={`dash-today-row${shown ? ' is-active' : ''}`}
      data-testid="today-row"
      data-record-id={record.id}
      data-playing={playing ? 'true' : 'false'}
      tabIndex={0}
      aria-label={text || 'Dictation'}
      {...focus.handlers}
    >
      <AppIcon appKey={app} size={26} radius={7} fallbackSize={14} />
      <div className="dash-today-main">
        <div className="dash-today-text" title={text}>
          {text}
        </div>
        <div className="dash-today-meta">
          <span className="dash-mono">{relativeAge(record.timestamp_ms, now)}</span>
          {words > 0 && <span>{words} words</span>}
          {app !== '' && <span className="dash-today-app">{appDisplayName(app, identity)}</span>}
        </div>
      </div>
      <div className="dash-row-actions" inert={!shown || undefined}>
        {hasAudio && (
          <button
            type="button"
            className={`dash-icon-btn${playing ? ' is-on' : ''}`}
            aria-label={playing ? 'Stop' : 'Play audio'}
            title={playing ? 'Stop' : 'Play audio'}
            onClick={(e) => {
              e.stopPropagation();
              void togglePlay();
            }}
          >
            {playing ? <StopIcon size={13} /> : <PlayIcon size={13} />}
          </button>
        )}
        <button
          type="button"
          className={`dash-icon-btn${copied ? ' is-on' : ''}`}
          aria-label="Copy to clipboard"
          title="Copy to clipboard"
          data-copied={copied ? 'true' : 'false'}
          onClick={(e) => {
            e.stopPropagation();
            void copy();
          }}
        >
          {copied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
        </button>
        {hasAudio && (
          <button
            type="button"
            className="dash-icon-btn"
            aria-label="Download WAV"
            title="Download WAV"
            disabled={downloading}
            onClick={(e) => {
              e.stopPropagation();
              void download();
            }}
          >
            <DownloadIcon size={14} />
          </button>
        )}
      </div>
    </li>
  );
}
