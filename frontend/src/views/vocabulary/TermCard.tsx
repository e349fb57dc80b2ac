// One vocabulary term: its source, type and status, its learned fixes on request, and the pin,
// edit and delete actions. A click on the main row opens the editor.
import { compositeKeyDown } from '../compositeKeys';
import { ArrowGlyph, ChevronGlyph, PencilGlyph, SparkGlyph, StarGlyph, TrashGlyph } from '../history/glyphs';
import type { AliasRow, VocabRow } from '../vocabularyCache';
import { STATUS_LOOK, fixCountLabel, isPinned, relativeTime, typeChip, type TermStatus, type TermView } from './termRules';

export function SourceBadge({ row }: { row: VocabRow }) {
  if (row.source === 'starred')
    return (
      <span className="vx-source vx-source--starred" title="You pinned this word">
        <StarGlyph size={12} filled />
      </span>
    );
  if (row.source === 'manual')
    return (
      <span className="vx-source vx-source--manual" title="You added this word yourself">
        <PencilGlyph size={12} />
      </span>
    );
  return (
    <span className="vx-source vx-source--auto" title="Learned automatically from your corrections">
      <SparkGlyph size={12} />
    </span>
  );
}

export function StatusChip({ status }: { status: TermStatus }) {
  const look = STATUS_LOOK[status];
  return (
    <span className={`vx-status vx-status--${status}`} title={look.explanation}>
      <span className="vx-status-dot" aria-hidden="true" />
      {look.label}
    </span>
  );
}

export function FixList({ fixes }: { fixes: AliasRow[] }) {
  return (
    <ul className="vx-fixes">
      {fixes.map((fix, i) => (
        <li key={`${fix.transcript_form}-${i}`} className="vx-fix">
          <s className="vx-fix-from">{fix.transcript_form}</s>
          <span className="vx-fix-arrow">
            <ArrowGlyph size={11} />
          </span>
          <span className="vx-fix-to">{fix.correct_form}</span>
          {typeof fix.use_count === 'number' && fix.use_count > 0 ? <span className="vx-fix-count">{fix.use_count}×</span> : null}
          {!fix.active ? (
            <span className="vx-chip vx-chip--pending" title="Not yet approved — won't fire until confirmed">
              pending
            </span>
          ) : null}
        </li>
      ))}
    </ul>
  );
}

export function TermCard({
  view,
  now,
  expanded,
  flashed,
  onToggleFixes,
  onOpen,
  onPin,
  onDelete,
}: {
  view: TermView;
  now: number;
  expanded: boolean;
  flashed: boolean;
  onToggleFixes: () => void;
  onOpen: () => void;
  onPin: () => void;
  onDelete: () => void;
}) {
  const { row, fixes, status } = view;
  const pinned = isPinned(row);
  const chip = typeChip(row.term_type);
  const used = typeof row.use_count === 'number' ? row.use_count : 0;
  const when = relativeTime(row.last_used, now);
  return (
    <article
      className={`vx-card${flashed ? ' vx-card--flash' : ''}${pinned ? ' vx-card--pinned' : ''}`}
      data-term={row.term}
      data-status={status}
    >
      <div className="vx-card-row">
        <div
          className="vx-card-main"
          role="group"
          tabIndex={0}
          aria-label={`Edit ${row.term}`}
          onClick={onOpen}
          onKeyDown={(event) => compositeKeyDown(event, onOpen)}
        >
          <div className="vx-card-line">
            <SourceBadge row={row} />
            <span className="vx-term">{row.term}</span>
            {chip !== '' ? <span className="vx-chip vx-chip--type">{chip}</span> : null}
            {pinned && status !== 'starred' ? (
              <span className="vx-pin-mark" title="Pinned">
                <StarGlyph size={10} filled />
              </span>
            ) : null}
          </div>
          <div className="vx-card-sub">
            <StatusChip status={status} />
            {fixes.length > 0 ? (
              <button
                type="button"
                className={`vx-fix-toggle${expanded ? ' vx-fix-toggle--open' : ''}`}
                aria-expanded={expanded}
                tabIndex={-1}
                onClick={(e) => {
                  e.stopPropagation();
                  onToggleFixes();
                }}
              >
                {fixCountLabel(view)}
                <ChevronGlyph size={11} />
              </button>
            ) : null}
            {used > 0 ? <span className="vx-sub-item">used {used}×</span> : null}
            {when !== '' ? <span className="vx-sub-item">{when}</span> : null}
          </div>
        </div>
        <div className="vx-card-actions">
          <button
            type="button"
            className={`vx-icon-btn${pinned ? ' vx-icon-btn--pinned' : ''}`}
            title={pinned ? 'Unpin — stop biasing cloud STT' : 'Pin — bias cloud STT toward this word'}
            aria-label={pinned ? 'Unpin' : 'Pin'}
            aria-pressed={pinned}
            onClick={onPin}
          >
            <StarGlyph size={14} filled={pinned} />
          </button>
          <button type="button" className="vx-icon-btn" title="Edit details" aria-label="Edit details" onClick={onOpen}>
            <PencilGlyph size={14} />
          </button>
          <button type="button" className="vx-icon-btn vx-icon-btn--danger" title="Delete term (and its learned fixes)" aria-label="Delete term" onClick={onDelete}>
            <TrashGlyph size={14} />
          </button>
        </div>
      </div>
      {expanded && fixes.length > 0 ? (
        <div className="vx-card-fixes">
          <div className="vx-fixes-head">Learned fixes — STT mishearing → corrected</div>
          <FixList fixes={fixes} />
        </div>
      ) : null}
    </article>
  );
}
