// One meeting in the list: opens with a click, Enter or Space; the star toggles the favourite
// without opening the row. The row is one Tab stop; the arrow keys reach the star.
import { Spinner } from '../../shell/icons';
import { StarGlyph } from '../history/glyphs';
import { inkOf, meetingDateLabel, tagColor, wordCount } from '../meetingText';
import { compositeKeyDown } from '../compositeKeys';
import type { MeetingListEntry, MeetingOverviewEntry, MeetingSearchHit } from './meetingTypes';

export interface MeetingRowProps {
  meeting: MeetingListEntry;
  overview: MeetingOverviewEntry | undefined;
  title: string;
  hit: MeetingSearchHit | undefined;
  selected: boolean;
  // The stage of its processing while a job runs for it (after a stop or a crash), none otherwise.
  processing?: string | null;
  onOpen: () => void;
  onToggleFavorite: () => void;
}

export function MeetingRow({ meeting, overview, title, hit, selected, processing = null, onOpen, onToggleFavorite }: MeetingRowProps) {
  const words = overview ? overview.word_count : wordCount(meeting.agenda);
  const tags = overview?.tags ?? [];
  const favorite = overview?.favorite === true;
  const starLabel = favorite ? 'Remove from favorites' : 'Add to favorites';
  return (
    <div
      role="group"
      aria-label={title || 'Untitled meeting'}
      tabIndex={0}
      className="meeting-row"
      data-meeting-id={meeting.id}
      aria-current={selected || undefined}
      onClick={onOpen}
      onKeyDown={(event) => compositeKeyDown(event, onOpen)}
    >
      <div className="meeting-row-main">
        <div className="meeting-row-title">
          <span className="meeting-row-name">{title || 'Untitled meeting'}</span>
          {meeting.status === 'live' && (
            <span className="meeting-live-badge">
              <span className="meeting-live-dot animate-pulse" aria-hidden="true" />
              Live
            </span>
          )}
          {processing !== null && meeting.status !== 'live' && (
            <span className="meeting-processing-badge" data-testid="meeting-row-processing">
              <Spinner size={10} />
              Processing
            </span>
          )}
        </div>
        <div className="meeting-row-meta">
          <span>{meetingDateLabel(meeting)}</span>
          <span aria-hidden="true">·</span>
          <span>{processing !== null ? `${processing}…` : `${words} words`}</span>
          {overview && overview.action_count > 0 && (
            <>
              <span aria-hidden="true">·</span>
              <span>{overview.action_count} actions</span>
            </>
          )}
          {meeting.state_error && (
            <>
              <span aria-hidden="true">·</span>
              <span title={meeting.state_error}>Its processing record could not be read</span>
            </>
          )}
          {tags.length > 0 && (
            <span className="meeting-row-tag" style={inkOf(tagColor(tags[0]))}>
              #{tags[0]}
              {tags.length > 1 && <span className="meeting-row-tag-more"> +{tags.length - 1}</span>}
            </span>
          )}
        </div>
        {hit?.snippet && <p className="meeting-row-snippet">{hit.snippet}</p>}
      </div>
      <button
        type="button"
        className="meeting-star"
        data-on={favorite || undefined}
        title={starLabel}
        aria-label={starLabel}
        aria-pressed={favorite}
        tabIndex={-1}
        onClick={(event) => {
          event.stopPropagation();
          onToggleFavorite();
        }}
      >
        <StarGlyph size={15} filled={favorite} />
      </button>
    </div>
  );
}

export function MeetingRowPlaceholder({ index }: { index: number }) {
  const widths = ['68%', '56%', '44%'];
  return (
    <div className="meeting-row meeting-row--placeholder" aria-hidden="true">
      <div className="meeting-row-main">
        <div className="skeleton" style={{ height: 13, width: widths[index % 3] }} />
        <div className="skeleton" style={{ height: 10, width: '32%', marginTop: 9 }} />
      </div>
      <div className="skeleton" style={{ width: 22, height: 22, borderRadius: 7 }} />
    </div>
  );
}
