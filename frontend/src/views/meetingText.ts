// Pure text rules shared by the meeting views and the assistant: a line-level parser for model
// summaries, inline emphasis, time stamps, and the small formatters for clocks, relative times,
// dates, word counts and palette colours. Nothing here builds markup.

export type SummaryBlockKind = 'paragraph' | 'heading' | 'quote' | 'bullet';

export interface SummaryBlock {
  kind: SummaryBlockKind;
  text: string;
  index?: string;
  emoji?: string;
}

const HEADING_KEYWORDS = [
  'meeting',
  'mom',
  'context',
  'participant',
  'stakeholder',
  'client',
  'agency',
  'discussion',
  'question',
  'concern',
  'clarification',
  'explanation',
  'option',
  'expectation',
  'success',
  'decision',
  'alignment',
  'risk',
  'caution',
  'open point',
  'action item',
  'next step',
  'follow-up',
  'message',
  'email',
  'interpretation',
  'background',
  'current state',
  'objective',
  'requirement',
  'proposal',
  'deliverable',
  'positioning',
  'timeline',
  'summary',
  'notes',
  'seo',
  'geo',
  'visibility',
  'commercial',
  'pricing',
];

// A keyword counts only when no letter, digit or underscore touches it, so plurals do not match.
const KEYWORD_RE = new RegExp(
  `(?<![\\p{L}\\p{N}_])(?:${HEADING_KEYWORDS.join('|')})(?![\\p{L}\\p{N}_])`,
  'iu',
);
const HASH_MARK = /^#{1,6}\s+/;
const NUMBERED = /^(\d{1,2})[.)]\s+(.+)$/;
const LABEL_LINE = /^[A-Z][A-Za-z0-9 /&-]{2,42}:$/;

export function detectSummaryHeading(line: string): string | null {
  const hashed = HASH_MARK.test(line);
  const bold = /^(\*\*|__)/.test(line) && /(\*\*|__)$/.test(line) && line.length > 4;
  const core = line.replace(HASH_MARK, '').replace(/\*\*|__/g, '').trim();
  const numbered = NUMBERED.exec(core);
  const title = (numbered ? numbered[2] : core).replace(/:$/, '').trim();
  if (title.length < 3 || title.length > 120 || /[.!?]$/.test(title)) return null;
  if (!hashed && !bold && !KEYWORD_RE.test(title) && !LABEL_LINE.test(core)) return null;
  return numbered ? `${numbered[1]}. ${title}` : title;
}

const HEADING_INDEX = /^(\d{1,2})\.\s+(.+)$/;
const QUOTE = /^> ?(.*)$/;
const BULLET = /^(?:[-*•]|\d+[.)])\s+(.*)$/;
const EMOJI_BULLET = /^(\p{Extended_Pictographic}\uFE0F?)\s+(.+)$/u;

export function parseSummaryBlocks(text: string): SummaryBlock[] {
  const blocks: SummaryBlock[] = [];
  let pending: string[] = [];
  const flush = () => {
    const joined = pending.join(' ').trim();
    if (joined !== '') blocks.push({ kind: 'paragraph', text: joined });
    pending = [];
  };
  for (const raw of text.replace(/\r\n/g, '\n').split('\n')) {
    const line = raw.trim();
    if (line === '') {
      flush();
      continue;
    }
    const heading = detectSummaryHeading(line);
    if (heading !== null) {
      flush();
      const numbered = HEADING_INDEX.exec(heading);
      blocks.push(numbered ? { kind: 'heading', index: numbered[1], text: numbered[2] } : { kind: 'heading', text: heading });
      continue;
    }
    const quote = QUOTE.exec(line);
    if (quote) {
      flush();
      blocks.push({ kind: 'quote', text: quote[1].trim() });
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      flush();
      blocks.push({ kind: 'bullet', text: bullet[1].trim() });
      continue;
    }
    const emoji = EMOJI_BULLET.exec(line);
    if (emoji) {
      flush();
      blocks.push({ kind: 'bullet', text: emoji[2].trim(), emoji: emoji[1] });
      continue;
    }
    pending.push(line);
  }
  flush();
  return blocks;
}

// Pieces of inline emphasis: plain runs, bold and italic, left to right.
export type EmphasisPiece = { kind: 'plain' | 'bold' | 'italic'; text: string };

// Bold is tried first, so at the same place a double marker wins over a single one.
const EMPHASIS = /\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([\s\S]+?)\*|_([\s\S]+?)_/g;

export function emphasisPieces(text: string): EmphasisPiece[] {
  const pieces: EmphasisPiece[] = [];
  let at = 0;
  EMPHASIS.lastIndex = 0;
  for (let m = EMPHASIS.exec(text); m !== null; m = EMPHASIS.exec(text)) {
    if (m.index > at) pieces.push({ kind: 'plain', text: text.slice(at, m.index) });
    const bold = m[1] ?? m[2];
    pieces.push(bold !== undefined ? { kind: 'bold', text: bold } : { kind: 'italic', text: m[3] ?? m[4] });
    at = m.index + m[0].length;
  }
  if (at < text.length) pieces.push({ kind: 'plain', text: text.slice(at) });
  return pieces;
}

export function stripEmphasis(text: string): string {
  return text
    .replace(EMPHASIS, (_all, a, b, c, d) => a ?? b ?? c ?? d)
    .replace(/[*_`]/g, '')
    .trim();
}

export function firstParagraph(text: string): string {
  const paragraph = parseSummaryBlocks(text).find((b) => b.kind === 'paragraph');
  if (paragraph) return paragraph.text;
  return text.trim().split('\n')[0] ?? '';
}

const DECISIONS_HEADING = /\bdecisions?\b/i;

// The summary's blocks below the lead that the AI summary box already shows (firstParagraph), and,
// when the decisions are listed on their own, without the summary's own decisions section (its
// heading up to the next heading): each thing is read once.
export function summaryBodyBlocks(text: string, decisionsListed: boolean): SummaryBlock[] {
  const blocks = parseSummaryBlocks(text);
  const lead = blocks.findIndex((b) => b.kind === 'paragraph');
  const rest = blocks.filter((_b, i) => i !== (lead >= 0 ? lead : 0));
  if (!decisionsListed) return rest;
  const kept: SummaryBlock[] = [];
  let skipping = false;
  for (const block of rest) {
    if (block.kind === 'heading') skipping = DECISIONS_HEADING.test(block.text);
    if (!skipping) kept.push(block);
  }
  return kept;
}

// A time stamp inside note text: [m:ss] or [h:mm:ss], hours and minutes of one or two digits.
export type StampPiece = { kind: 'text'; text: string } | { kind: 'stamp'; text: string; seconds: number };

const STAMP = /\[(?:(\d{1,2}):)?(\d{1,2}):(\d{2})\]/g;

export function stampPieces(text: string): StampPiece[] {
  const pieces: StampPiece[] = [];
  let at = 0;
  STAMP.lastIndex = 0;
  for (let m = STAMP.exec(text); m !== null; m = STAMP.exec(text)) {
    if (m.index > at) pieces.push({ kind: 'text', text: text.slice(at, m.index) });
    const seconds = Number(m[1] ?? 0) * 3600 + Number(m[2]) * 60 + Number(m[3]);
    pieces.push({ kind: 'stamp', text: m[0], seconds });
    at = m.index + m[0].length;
  }
  if (at < text.length) pieces.push({ kind: 'text', text: text.slice(at) });
  return pieces;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatClock(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const SPEAKER_PALETTE = [
  'hsl(226 80% 78%)',
  'hsl(142 70% 65%)',
  'hsl(38 90% 72%)',
  'hsl(354 85% 75%)',
  'hsl(280 70% 75%)',
  'hsl(180 60% 65%)',
] as const;

export const TAG_PALETTE = [
  'hsl(320 76% 70%)',
  'hsl(154 68% 62%)',
  'hsl(30 86% 62%)',
  'hsl(248 84% 72%)',
  'hsl(205 86% 68%)',
  'hsl(45 92% 64%)',
  'hsl(3 72% 64%)',
  'hsl(180 60% 60%)',
] as const;

// A palette colour handed to the style sheets as the text's ink (--ink), which draw it as it is
// on dark surfaces and darker on light ones.
export const inkOf = (color: string) => ({ '--ink': color }) as Record<string, string>;

export function speakerColor(speaker: string): string {
  const id = speaker.trim().toLowerCase();
  if (id === 'you' || id === 'mic') return SPEAKER_PALETTE[0];
  const digits = /(\d+)$/.exec(id);
  if (digits) {
    // Digit by digit, so a number too long for a double still lands on the right colour.
    let rest = 0;
    for (const d of digits[1]) rest = (rest * 10 + Number(d)) % SPEAKER_PALETTE.length;
    return SPEAKER_PALETTE[rest];
  }
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return SPEAKER_PALETTE[h % SPEAKER_PALETTE.length];
}

export function tagColor(tag: string): string {
  let h = 0;
  for (let i = 0; i < tag.length; i++) h = (Math.imul(h, 31) + tag.charCodeAt(i)) | 0;
  return TAG_PALETTE[Math.abs(h) % TAG_PALETTE.length];
}

const MINUTE = 60_000;

export function relativeAgo(epochMs: number | null | undefined, now: number = Date.now()): string {
  if (epochMs === null || epochMs === undefined || epochMs === 0 || !Number.isFinite(epochMs)) return '';
  const minutes = Math.floor((now - epochMs) / MINUTE);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return new Date(epochMs).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

export function relativeShort(date: string | number | null | undefined, now: number = Date.now()): string {
  if (date === null || date === undefined || date === '') return '';
  const t = new Date(date).getTime();
  if (!Number.isFinite(t)) return '';
  const minutes = Math.floor((now - t) / MINUTE);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  const days = Math.floor(hours / 24);
  if (days === 1) return 'Yesterday';
  if (days < 7) return `${days}d`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export interface DatedMeeting {
  scheduled_at?: string | number | null;
  created_at?: string | number | null;
}

export function meetingDateLabel(meeting: DatedMeeting): string {
  const value = meeting.scheduled_at || meeting.created_at;
  if (value === null || value === undefined || value === '') return 'No date';
  const date = new Date(value);
  if (!Number.isFinite(date.getTime())) return 'No date';
  try {
    return date.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  } catch {
    return 'No date';
  }
}

export function wordCount(text?: string | null): number {
  if (!text) return 0;
  return text
    .trim()
    .split(/\s+/)
    .filter((piece) => piece !== '').length;
}
