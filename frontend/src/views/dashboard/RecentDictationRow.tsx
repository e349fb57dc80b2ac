// One dictation of the split layout's "Recent dictations" card. Its word count gives way to the
// copy, listen and download buttons while the row is hovered, focused or busy; playback goes
// through the card's one player.
import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../../shell/icons';
import { downloadRecordingAudio } from '../../shell/commandWrappers';
import { AppIcon } from '../AppIcon';
import { useAppIdentity } from '../appIdentityCache';
import { appDisplayName } from '../displayRules';
import type { Recording } from '../historyCache';
import { copyText } from './TodayRecordingRow';
import { appOf, clockTime, hasAudioId, recentRowFileName, wordsOf } from './dashboardFigures';
import { useRowFocus } from './useRowFocus';
import { DownloadIcon, NoAudioIcon, PauseIcon, PlayIcon } from './viewIcons';

export const RECENT_COPIED_MS = 1400;

export interface RecentDictationRowProps {
  record: Recording;
  playing: boolean;
  onPlay: () => void;
  onDownloaded: (path: string) => void;
}

export function RecentDictationRow({ record, playing, onPlay, onDownloaded }: RecentDictationRowProps) {
  const [copied, setCopied] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const live = useRef(true);
  const focus = useRowFocus();
  const app = appOf(record);
  const identity = useAppIdentity(app);
  const audio = hasAudioId(record);
  const polished = typeof record.polished === 'string' ? record.polished : '';
  const name = appDisplayName(app, identity);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), RECENT_COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    if ((await copyText(polished)) && live.current) setCopied(true);
  };

  const download = async () => {
    if (!audio || downloading) return;
    setDownloading(true);
    const path = await downloadRecordingAudio(record.id, recentRowFileName(record)).catch(() => null);
    if (typeof path === 'string' && path !== '') onDownloaded(path);
    if (live.current) setDownloading(false);
  };

  const shown = focus.active || playing || copied || downloading;
  return (
    <li
      className={`dash-recent-row${focus.hovered ? ' is-hovered' : ''}${shown ? ' is-active' : ''}`}
      data-testid="recent-row"
      data-record-id={record.id}
      data-playing={playing ? 'true' : 'false'}
      tabIndex={0}
      aria-label={polished || 'Dictation'}
      {...focus.handlers}
    >
      <div className="dash-recent-line">
        <span className="dash-mono dash-recent-time">{clockTime(record.timestamp_ms)}</span>
        {app !== '' && (
          <span className="dash-app-chip">
            <AppIcon appKey={app} size={16} radius={4} fallbackSize={10} />
            <span className="dash-app-chip-name">{name}</span>
          </span>
        )}
        <span className="dash-recent-end">
          <span className="dash-recent-words" aria-hidden={shown || undefined}>
            {wordsOf(record)} w
          </span>
          <span className="dash-recent-actions" inert={!shown || undefined}>
            <button
              type="button"
              className={`dash-mini-btn${copied ? ' is-on' : ''}`}
              aria-label={copied ? 'Copied' : 'Copy text'}
              title={copied ? 'Copied' : 'Copy text'}
              onClick={(e) => {
                e.stopPropagation();
                void copy();
              }}
            >
              {copied ? <CheckIcon size={12} /> : <CopyIcon size={12} />}
            </button>
            <button
              type="button"
              className={`dash-mini-btn${playing ? ' is-on' : ''}`}
              aria-label={!audio ? 'No audio' : playing ? 'Pause' : 'Listen'}
              title={!audio ? 'No audio' : playing ? 'Pause' : 'Listen'}
              disabled={!audio}
              onClick={(e) => {
                e.stopPropagation();
                onPlay();
              }}
            >
              {!audio ? <NoAudioIcon size={12} /> : playing ? <PauseIcon size={11} /> : <PlayIcon size={11} />}
            </button>
            <button
              type="button"
              className="dash-mini-btn"
              aria-label={audio ? 'Download audio' : 'No audio'}
              title={audio ? 'Download audio' : 'No audio'}
              disabled={!audio || downloading}
              onClick={(e) => {
                e.stopPropagation();
                void download();
              }}
            >
              <DownloadIcon size={12} />
            </button>
          </span>
        </span>
      </div>
      <div className="dash-recent-text" title={polished}>
        {polished}
      </div>
    </li>
  );
}
