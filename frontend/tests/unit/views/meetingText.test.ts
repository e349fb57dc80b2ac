import { describe, expect, it } from 'vitest';
import {
  detectSummaryHeading,
  emphasisPieces,
  firstParagraph,
  formatClock,
  meetingDateLabel,
  parseSummaryBlocks,
  relativeAgo,
  relativeShort,
  SPEAKER_PALETTE,
  speakerColor,
  stampPieces,
  stripEmphasis,
  summaryBodyBlocks,
  TAG_PALETTE,
  tagColor,
  wordCount,
  type SummaryBlock,
} from '../../../src/views/meetingText';

describe('detectSummaryHeading', () => {
  it.each<[string, string | null]>([
    ['Next steps:', 'Next steps'],
    ['1. Decisions', null],
    ['2) Pricing discussion', '2. Pricing discussion'],
    ['We agreed on the timeline.', null],
    ['## a', null],
    ['## Where we landed', 'Where we landed'],
    ['**Open questions**', 'Open questions'],
    ['__Budget__', 'Budget'],
    ['Risks and caution notes', 'Risks and caution notes'],
    ['The decisions we took', null],
    ['Action items', null],
    ['Action item owners', 'Action item owners'],
    ['action itemised list', null],
    ['Is the timeline right?', null],
    ['lowercase label:', null],
    ['### 3. Timeline:', '3. Timeline'],
    [`## ${'x'.repeat(121)}`, null],
    ['****', null],
  ])('%j → %j', (line, heading) => {
    expect(detectSummaryHeading(line)).toBe(heading);
  });
});

describe('parseSummaryBlocks', () => {
  it.each<[string, string, SummaryBlock[]]>([
    ['a label ending in a colon', 'Next steps:', [{ kind: 'heading', text: 'Next steps' }]],
    ['a plural is a bullet, not a heading', '1. Decisions', [{ kind: 'bullet', text: 'Decisions' }]],
    ['a numbered heading', '2) Pricing discussion', [{ kind: 'heading', index: '2', text: 'Pricing discussion' }]],
    [
      'sentences join one paragraph across line breaks',
      'We agreed on the timeline.\r\nIt holds.\n\nNew one',
      [
        { kind: 'paragraph', text: 'We agreed on the timeline. It holds.' },
        { kind: 'paragraph', text: 'New one' },
      ],
    ],
    ['a too short hash heading joins the paragraph', 'Intro\n## a', [{ kind: 'paragraph', text: 'Intro ## a' }]],
    ['an emoji opens a bullet', '🔥 Ship it', [{ kind: 'bullet', text: 'Ship it', emoji: '🔥' }]],
    ['an emoji with the variation selector', '⚠️ Watch out', [{ kind: 'bullet', text: 'Watch out', emoji: '⚠️' }]],
    [
      'quotes and bullets flush the paragraph',
      'some text\n>  said it\n- one\n• two\n3) three',
      [
        { kind: 'paragraph', text: 'some text' },
        { kind: 'quote', text: 'said it' },
        { kind: 'bullet', text: 'one' },
        { kind: 'bullet', text: 'two' },
        { kind: 'bullet', text: 'three' },
      ],
    ],
    ['blank text gives nothing', '  \n\n ', []],
  ])('%s', (_name, text, blocks) => {
    expect(parseSummaryBlocks(text)).toEqual(blocks);
  });
});

describe('inline emphasis', () => {
  it.each<[string, ReturnType<typeof emphasisPieces>]>([
    ['a **b** c', [{ kind: 'plain', text: 'a ' }, { kind: 'bold', text: 'b' }, { kind: 'plain', text: ' c' }]],
    ['a_b_c', [{ kind: 'plain', text: 'a' }, { kind: 'italic', text: 'b' }, { kind: 'plain', text: 'c' }]],
    ['**x** and *y*', [{ kind: 'bold', text: 'x' }, { kind: 'plain', text: ' and ' }, { kind: 'italic', text: 'y' }]],
    ['__u__', [{ kind: 'bold', text: 'u' }]],
    ['** nothing', [{ kind: 'plain', text: '** nothing' }]],
  ])('%j', (text, pieces) => {
    expect(emphasisPieces(text)).toEqual(pieces);
  });

  it.each([
    ['**Bold** and _it_ `code`', 'Bold and it code'],
    ['  stray * and _ marks ', 'stray  and  marks'],
    ['a_b_c', 'abc'],
  ])('stripEmphasis(%j) = %j', (text, plain) => {
    expect(stripEmphasis(text)).toBe(plain);
  });

  it('firstParagraph takes the first paragraph block, else the first line', () => {
    expect(firstParagraph('## Summary\nThe team met.\nAll good.\n\nMore')).toBe('The team met. All good.');
    expect(firstParagraph('\n- only a bullet\n- another')).toBe('- only a bullet');
  });
});

describe('time stamps in notes', () => {
  it('reads h:mm:ss and m:ss stamps and leaves malformed ones as text', () => {
    expect(stampPieces('see [1:02:05] and [0:07], not [2:5]')).toEqual([
      { kind: 'text', text: 'see ' },
      { kind: 'stamp', text: '[1:02:05]', seconds: 3725 },
      { kind: 'text', text: ' and ' },
      { kind: 'stamp', text: '[0:07]', seconds: 7 },
      { kind: 'text', text: ', not [2:5]' },
    ]);
  });
});

describe('formatters', () => {
  it.each([
    [3_725_000, '1:02:05'],
    [65_000, '1:05'],
    [999, '0:00'],
    [-5_000, '0:00'],
    [Number.NaN, '0:00'],
    [36_000_000, '10:00:00'],
  ])('formatClock(%d) = %s', (ms, text) => {
    expect(formatClock(ms)).toBe(text);
  });

  it.each([
    ['Speaker 1', 1],
    ['system 7', 1],
    ['  YOU ', 0],
    ['mic', 0],
    ['guest 12  ', 0],
    ['speaker 123456789012345678901', 123456789012345678901n % 6n],
  ])('speakerColor(%j) is palette colour %d', (id, index) => {
    expect(speakerColor(id)).toBe(SPEAKER_PALETTE[Number(index)]);
  });

  it('speakerColor hashes other ids case-insensitively, tagColor keeps case', () => {
    // "ab": 97*31+98 = 3105 → 3105 mod 6 = 3; "Ab": 65*31+98 = 2113 → 2113 mod 8 = 1.
    expect(speakerColor('AB')).toBe(SPEAKER_PALETTE[3]);
    expect(tagColor('Ab')).toBe(TAG_PALETTE[1]);
    expect(tagColor('ab')).toBe(TAG_PALETTE[3105 % 8]);
    // A long tag overflows 32 bits and goes negative; the absolute value picks the colour.
    let h = 0;
    for (const c of 'quarterly-planning-review') h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
    expect(h).toBeLessThan(0);
    expect(tagColor('quarterly-planning-review')).toBe(TAG_PALETTE[Math.abs(h) % 8]);
  });

  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (minutes: number) => now - minutes * 60_000;
  it.each<[number | null, string]>([
    [null, ''],
    [0, ''],
    [ago(0.5), 'just now'],
    [ago(59), '59m ago'],
    [ago(60), '1h ago'],
    [ago(23 * 60 + 59), '23h ago'],
    [ago(24 * 60), '1d ago'],
    [ago(6 * 24 * 60), '6d ago'],
  ])('relativeAgo(%s)', (t, text) => {
    expect(relativeAgo(t, now)).toBe(text);
  });

  it.each<[string | number | null, string]>([
    [null, ''],
    ['not a date', ''],
    [ago(0.2), 'now'],
    [ago(5), '5m'],
    [ago(180), '3h'],
    [ago(24 * 60 + 30), 'Yesterday'],
    [new Date(ago(3 * 24 * 60)).toISOString(), '3d'],
  ])('relativeShort(%s)', (t, text) => {
    expect(relativeShort(t, now)).toBe(text);
  });

  it('old times fall back to a locale date', () => {
    const old = ago(30 * 24 * 60);
    expect(relativeAgo(old, now)).toBe(new Date(old).toLocaleDateString(undefined, { day: 'numeric', month: 'short' }));
    expect(relativeShort(old, now)).toBe(new Date(old).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
  });

  it('meetingDateLabel prefers the scheduled time and reads "No date" otherwise', () => {
    const opts = { day: 'numeric', month: 'short', year: 'numeric' } as const;
    const scheduled = '2026-03-04T10:00:00Z';
    expect(meetingDateLabel({ scheduled_at: scheduled, created_at: '2025-01-01T00:00:00Z' })).toBe(
      new Date(scheduled).toLocaleDateString(undefined, opts),
    );
    expect(meetingDateLabel({ scheduled_at: null, created_at: scheduled })).toBe(
      new Date(scheduled).toLocaleDateString(undefined, opts),
    );
    expect(meetingDateLabel({})).toBe('No date');
    expect(meetingDateLabel({ created_at: 'garbage' })).toBe('No date');
  });

  it.each<[string | null | undefined, number]>([
    [undefined, 0],
    ['', 0],
    ['   ', 0],
    [' one  two\nthree\tfour ', 4],
  ])('wordCount(%j) = %d', (text, n) => {
    expect(wordCount(text)).toBe(n);
  });
});

describe('summaryBodyBlocks', () => {
  const SUMMARY = [
    'The team moves the launch to **June**.',
    '',
    '## Decisions',
    '- Launch moves to June',
    '',
    '## Next steps',
    '- Priya sends the plan',
  ].join('\n');
  const NEXT_STEPS: SummaryBlock[] = [
    { kind: 'heading', text: 'Next steps' },
    { kind: 'bullet', text: 'Priya sends the plan' },
  ];
  it.each<[string, string, boolean, SummaryBlock[]]>([
    ['the lead and the listed decisions are left out', SUMMARY, true, NEXT_STEPS],
    [
      'without a decisions list the section stays',
      SUMMARY,
      false,
      [{ kind: 'heading', text: 'Decisions' }, { kind: 'bullet', text: 'Launch moves to June' }, ...NEXT_STEPS],
    ],
    [
      'the lead is the first paragraph even below a heading',
      '## Summary\nWe met.\n\nMore detail.',
      true,
      [{ kind: 'heading', text: 'Summary' }, { kind: 'paragraph', text: 'More detail.' }],
    ],
    ['without a paragraph the first block is the lead', '- one\n- two', true, [{ kind: 'bullet', text: 'two' }]],
    ['a decisions section at the end goes to the end', 'Lead.\n\n## Key decisions\n- a\n- b', true, []],
  ])('%s', (_name, text, listed, blocks) => {
    expect(summaryBodyBlocks(text, listed)).toEqual(blocks);
    // What the lead box shows is never drawn again below it.
    expect(summaryBodyBlocks(text, listed).map((b) => b.text)).not.toContain(firstParagraph(text));
  });
});
