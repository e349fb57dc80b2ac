// Meeting summaries and notes drawn from the line-level summary parser, with inline emphasis and,
// in notes, time stamps that seek the recording. Texts are text nodes only.
import { Fragment, type ReactNode } from 'react';
import { emphasisPieces, parseSummaryBlocks, stampPieces, type SummaryBlock } from './meetingText';

function Emphasis({ text, stamp }: { text: string; stamp?: (part: string, key: number) => ReactNode }) {
  return (
    <>
      {emphasisPieces(text).map((piece, i) => {
        const body = stamp ? stamp(piece.text, i) : piece.text;
        if (piece.kind === 'bold') return <strong key={i}>{body}</strong>;
        if (piece.kind === 'italic') return <em key={i}>{body}</em>;
        return <Fragment key={i}>{body}</Fragment>;
      })}
    </>
  );
}

// Drawn from the text, or from blocks a caller has already picked out of it.
export function SummaryDocument({ text, blocks }: { text?: string; blocks?: SummaryBlock[] }) {
  let headings = 0;
  return (
    <div className="meeting-doc">
      {(blocks ?? parseSummaryBlocks(text ?? '')).map((block, i) => {
        switch (block.kind) {
          case 'heading': {
            headings += 1;
            const later = headings > 1 ? ' meeting-doc-heading--ruled' : '';
            return (
              <h3 key={i} className={`meeting-doc-heading${later}`}>
                {block.index !== undefined ? (
                  <span className="meeting-doc-index">{block.index}</span>
                ) : (
                  <span className="meeting-doc-bar" aria-hidden="true" />
                )}
                <span>
                  <Emphasis text={block.text} />
                </span>
              </h3>
            );
          }
          case 'quote':
            return (
              <blockquote key={i} className="meeting-doc-quote">
                <Emphasis text={block.text} />
              </blockquote>
            );
          case 'bullet':
            return (
              <div key={i} className="meeting-doc-bullet">
                {block.emoji !== undefined ? (
                  <span className="meeting-doc-emoji" aria-hidden="true">
                    {block.emoji}
                  </span>
                ) : (
                  <span className="meeting-doc-dot" aria-hidden="true" />
                )}
                <span className="meeting-doc-text">
                  <Emphasis text={block.text} />
                </span>
              </div>
            );
          case 'paragraph':
            return (
              <p key={i} className="meeting-doc-text">
                <Emphasis text={block.text} />
              </p>
            );
        }
      })}
    </div>
  );
}

function withStamps(text: string, onSeek: ((seconds: number) => void) | undefined, key: number): ReactNode {
  if (!onSeek) return text;
  return stampPieces(text).map((piece, i) =>
    piece.kind === 'stamp' ? (
      <button
        key={`${key}-${i}`}
        type="button"
        className="meeting-note-stamp"
        title="Jump to this point in the recording"
        onClick={() => onSeek(piece.seconds)}
      >
        {piece.text}
      </button>
    ) : (
      <Fragment key={`${key}-${i}`}>{piece.text}</Fragment>
    ),
  );
}

export function RichNoteText({ text, onSeek }: { text: string; onSeek?: (seconds: number) => void }) {
  const stamp = (part: string, key: number) => withStamps(part, onSeek, key);
  return (
    <div className="meeting-note">
      {parseSummaryBlocks(text).map((block, i) => {
        const body = <Emphasis text={block.text} stamp={stamp} />;
        switch (block.kind) {
          case 'heading':
            return (
              <h4 key={i} className="meeting-note-heading">
                {body}
              </h4>
            );
          case 'quote':
            return (
              <blockquote key={i} className="meeting-note-quote">
                {body}
              </blockquote>
            );
          case 'bullet':
            return (
              <div key={i} className="meeting-note-bullet">
                <span className="meeting-note-marker" aria-hidden="true">
                  {block.emoji ?? '•'}
                </span>
                <span>{body}</span>
              </div>
            );
          case 'paragraph':
            return (
              <p key={i} className="meeting-note-text">
                {body}
              </p>
            );
        }
      })}
    </div>
  );
}

export const KeyCap = ({ label }: { label: string }) => <kbd className="meeting-keycap">{label}</kbd>;
