// Assistant answers drawn from the compact markdown reader. Every text goes in as a text node;
// links open through the shell, and only for http and https targets.
import type { MouseEvent, ReactNode } from 'react';
import { openExternal } from '../shell/commandWrappers';
import { inlinePieces, parseMarkdown, type InlinePiece, type MdBlock } from './markdown';

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string) {
  // The webview must not navigate away from the page; the shell opens the browser instead.
  event.preventDefault();
  void openExternal(href);
}

// Plain runs stay bare strings (React draws them as text nodes), which keeps long answers light.
function renderPieces(pieces: InlinePiece[]): ReactNode[] {
  return pieces.map((piece, i) => {
    switch (piece.kind) {
      case 'text':
        return piece.text;
      case 'code':
        return <code key={i}>{piece.text}</code>;
      case 'link':
        return (
          <a key={i} href={piece.href} target="_blank" rel="noreferrer noopener" onClick={(e) => openLink(e, piece.href)}>
            {piece.text}
          </a>
        );
      case 'bold':
        return <strong key={i}>{renderPieces(piece.children)}</strong>;
      case 'italic':
        return <em key={i}>{renderPieces(piece.children)}</em>;
    }
  });
}

export const Inline = ({ text }: { text: string }) => <>{renderPieces(inlinePieces(text))}</>;

function Block({ block }: { block: MdBlock }) {
  switch (block.kind) {
    case 'code':
      return (
        <pre>
          <code>{block.text}</code>
        </pre>
      );
    case 'heading': {
      const Tag = `h${block.level}` as 'h1' | 'h2' | 'h3' | 'h4';
      return (
        <Tag>
          <Inline text={block.text} />
        </Tag>
      );
    }
    case 'rule':
      return <hr />;
    case 'table':
      return (
        <table>
          <thead>
            <tr>
              {block.header.map((cell, i) => (
                <th key={i}>
                  <Inline text={cell} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {block.rows.map((row, r) => (
              <tr key={r}>
                {row.map((cell, i) => (
                  <td key={i}>
                    <Inline text={cell} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    case 'quote':
      return (
        <blockquote>
          <Inline text={block.text} />
        </blockquote>
      );
    case 'list': {
      const items = block.items.map((item, i) => (
        <li key={i}>
          <Inline text={item} />
        </li>
      ));
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case 'paragraph':
      return (
        <p>
          <Inline text={block.text} />
        </p>
      );
  }
}

export function MarkdownView({ text, className }: { text: string; className?: string }) {
  const blocks = parseMarkdown(text);
  return (
    <div className={className ? `kelo-md ${className}` : 'kelo-md'}>
      {blocks.map((block, i) => (
        <Block key={i} block={block} />
      ))}
    </div>
  );
}
