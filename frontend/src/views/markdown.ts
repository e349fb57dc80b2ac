// The compact markdown reader for assistant answers: block structure by line rules, and inline
// pieces by a left-to-right scan. It returns plain records; MarkdownView draws them as text nodes.

export type InlinePiece =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'link'; text: string; href: string }
  | { kind: 'bold'; children: InlinePiece[] }
  | { kind: 'italic'; children: InlinePiece[] };

export type MdBlock =
  | { kind: 'code'; text: string }
  | { kind: 'heading'; level: 1 | 2 | 3 | 4; text: string }
  | { kind: 'rule' }
  | { kind: 'table'; header: string[]; rows: string[][] }
  | { kind: 'quote'; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'paragraph'; text: string };

// Answers of any size stay cheap: one inline scan stops after this many pieces and keeps the rest
// as plain text.
export const INLINE_PIECE_CAP = 5000;

const FENCE = /^\s*```/;
const HEADING = /^\s*(#{1,6})\s+(.+)$/;
const RULE = /^(?:\s*[-*_]){3,}\s*$/;
const TABLE_SEPARATOR = /^\s*\|?[ :-]+\|[ :|-]*$/;
const QUOTE = /^\s*> ?(.*)$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+\.\s+(.*)$/;

const startsBlock = (line: string) =>
  FENCE.test(line) || HEADING.test(line) || QUOTE.test(line) || BULLET.test(line) || NUMBERED.test(line);

export function tableCells(line: string): string[] {
  return line
    .replace(/^\s*\|/, '')
    .replace(/\|\s*$/, '')
    .split('|')
    .map((cell) => cell.trim());
}

export function parseMarkdown(source: string): MdBlock[] {
  const lines = source.replace(/\r\n/g, '\n').split('\n');
  const blocks: MdBlock[] = [];
  let i = 0;
  const run = (re: RegExp): string[] => {
    const out: string[] = [];
    for (let m = re.exec(lines[i] ?? ''); i < lines.length && m !== null; m = re.exec(lines[i] ?? '')) {
      out.push(m[1]);
      i++;
    }
    return out;
  };
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    if (FENCE.test(line)) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) body.push(lines[i++]);
      i++; // the closing fence, or past the end
      blocks.push({ kind: 'code', text: body.join('\n') });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const level = Math.min(4, heading[1].length) as 1 | 2 | 3 | 4;
      blocks.push({ kind: 'heading', level, text: heading[2].trim() });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ kind: 'rule' });
      i++;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_SEPARATOR.test(lines[i + 1])) {
      const header = tableCells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].trim() !== '' && lines[i].includes('|')) rows.push(tableCells(lines[i++]));
      blocks.push({ kind: 'table', header, rows });
      continue;
    }
    if (QUOTE.test(line)) {
      blocks.push({ kind: 'quote', text: run(QUOTE).join(' ') });
      continue;
    }
    if (BULLET.test(line)) {
      blocks.push({ kind: 'list', ordered: false, items: run(BULLET) });
      continue;
    }
    if (NUMBERED.test(line)) {
      blocks.push({ kind: 'list', ordered: true, items: run(NUMBERED) });
      continue;
    }
    const paragraph = [line.trim()];
    i++;
    while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i])) paragraph.push(lines[i++].trim());
    blocks.push({ kind: 'paragraph', text: paragraph.join(' ') });
  }
  return blocks;
}

// At the same place the earlier form wins: code, link, double asterisks, double underscores,
// single asterisks, single underscores. None of them may hold its own marker.
const INLINE = /`([^`]+)`|\[([^\]]+)\]\(([^)]+)\)|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*]+)\*|_([^_]+)_/g;

export function safeLinkTarget(target: string): string | null {
  try {
    const url = new URL(target);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

export function inlinePieces(text: string, budget = { left: INLINE_PIECE_CAP }): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  const re = new RegExp(INLINE.source, 'g');
  let at = 0;
  const push = (piece: InlinePiece) => {
    pieces.push(piece);
    budget.left--;
  };
  while (at < text.length) {
    if (budget.left <= 0) {
      pieces.push({ kind: 'text', text: text.slice(at) });
      return pieces;
    }
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) break;
    if (m.index > at) {
      push({ kind: 'text', text: text.slice(at, m.index) });
      at = m.index;
      if (budget.left <= 0) continue;
    }
    if (m[1] !== undefined) push({ kind: 'code', text: m[1] });
    else if (m[2] !== undefined) {
      const href = safeLinkTarget(m[3]);
      push(href ? { kind: 'link', text: m[2], href } : { kind: 'text', text: m[2] });
    } else if (m[4] !== undefined || m[5] !== undefined) {
      push({ kind: 'bold', children: inlinePieces(m[4] ?? m[5], budget) });
    } else {
      push({ kind: 'italic', children: inlinePieces(m[6] ?? m[7], budget) });
    }
    at = m.index + m[0].length;
  }
  if (at < text.length) pieces.push({ kind: 'text', text: text.slice(at) });
  return pieces;
}
