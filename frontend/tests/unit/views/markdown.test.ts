import { describe, expect, it } from 'vitest';
import { INLINE_PIECE_CAP, inlinePieces, parseMarkdown, safeLinkTarget, type MdBlock } from '../../../src/views/markdown';

describe('parseMarkdown blocks', () => {
  it.each<[string, string, MdBlock[]]>([
    [
      'a code block keeps its lines and skips the fences',
      'intro\n```ts\nconst a = 1;\n\n  b()\n```\nafter',
      [
        { kind: 'paragraph', text: 'intro' },
        { kind: 'code', text: 'const a = 1;\n\n  b()' },
        { kind: 'paragraph', text: 'after' },
      ],
    ],
    ['an unclosed fence runs to the end', '```\nx\ny', [{ kind: 'code', text: 'x\ny' }]],
    [
      'headings: levels five and six are drawn as four',
      '# One\n###### Six\n#NoSpace',
      [
        { kind: 'heading', level: 1, text: 'One' },
        { kind: 'heading', level: 4, text: 'Six' },
        { kind: 'paragraph', text: '#NoSpace' },
      ],
    ],
    ['rules of any marker with spaces', '---\n * * *\n___  ', [{ kind: 'rule' }, { kind: 'rule' }, { kind: 'rule' }]],
    [
      'a table with header, separator and rows',
      '| Name | Role |\n|---|:--:|\n| Ada | lead |\nBo | dev\n\nafter',
      [
        { kind: 'table', header: ['Name', 'Role'], rows: [['Ada', 'lead'], ['Bo', 'dev']] },
        { kind: 'paragraph', text: 'after' },
      ],
    ],
    [
      'pipes without a separator line are one paragraph',
      'a | b\nc | d',
      [{ kind: 'paragraph', text: 'a | b c | d' }],
    ],
    ['consecutive quote lines join', '> one\n>two\n  > three', [{ kind: 'quote', text: 'one two three' }]],
    [
      'bullets and numbers form separate lists; source numbers are dropped',
      '- a\n* b\n+ c\n7. x\n9. y',
      [
        { kind: 'list', ordered: false, items: ['a', 'b', 'c'] },
        { kind: 'list', ordered: true, items: ['x', 'y'] },
      ],
    ],
    [
      'a paragraph stops at a block start but keeps rule and table lines',
      'line one\nline two\n---\n| a |\n# Head\nrest\r\n\r\nlast',
      [
        { kind: 'paragraph', text: 'line one line two --- | a |' },
        { kind: 'heading', level: 1, text: 'Head' },
        { kind: 'paragraph', text: 'rest' },
        { kind: 'paragraph', text: 'last' },
      ],
    ],
  ])('%s', (_name, source, blocks) => {
    expect(parseMarkdown(source)).toEqual(blocks);
  });
});

describe('inline pieces', () => {
  it.each<[string, string, ReturnType<typeof inlinePieces>]>([
    [
      'code wins and shows its text literally',
      'run `**x**` now',
      [
        { kind: 'text', text: 'run ' },
        { kind: 'code', text: '**x**' },
        { kind: 'text', text: ' now' },
      ],
    ],
    [
      'an https link',
      'see [docs](https://example.test/a?b=1)',
      [
        { kind: 'text', text: 'see ' },
        { kind: 'link', text: 'docs', href: 'https://example.test/a?b=1' },
      ],
    ],
    ['a javascript: link stays text', '[click](javascript:alert(1))', [{ kind: 'text', text: 'click' }, { kind: 'text', text: ')' }]],
    ['a relative link stays text', '[home](/index)', [{ kind: 'text', text: 'home' }]],
    [
      'bold is formatted again inside',
      '**a _b_**',
      [{ kind: 'bold', children: [{ kind: 'text', text: 'a ' }, { kind: 'italic', children: [{ kind: 'text', text: 'b' }] }] }],
    ],
    ['double underscores bold, single asterisks italic', '__b__*i*', [
      { kind: 'bold', children: [{ kind: 'text', text: 'b' }] },
      { kind: 'italic', children: [{ kind: 'text', text: 'i' }] },
    ]],
    ['empty markers stay text', '** and `` and []()', [{ kind: 'text', text: '** and `` and []()' }]],
  ])('%s', (_name, text, pieces) => {
    expect(inlinePieces(text)).toEqual(pieces);
  });

  it('stops after the piece cap and keeps the rest as one plain piece', () => {
    // Each "`a` " gives two pieces (the code and the blank after it).
    const text = '`a` '.repeat(INLINE_PIECE_CAP);
    const pieces = inlinePieces(text);
    expect(pieces).toHaveLength(INLINE_PIECE_CAP + 1);
    const last = pieces[pieces.length - 1];
    // Nothing is lost: every character is either formatted or in the plain remainder.
    expect(last).toEqual({ kind: 'text', text: '`a` '.repeat(INLINE_PIECE_CAP / 2) });
  });

  it.each([
    ['http://a.test/', 'http://a.test/'],
    ['HTTPS://A.test', 'https://a.test/'],
    ['mailto:x@y.z', null],
    ['file:///etc/passwd', null],
    ['data:text/html,hi', null],
    ['not a url', null],
  ])('safeLinkTarget(%j) = %j', (target, href) => {
    expect(safeLinkTarget(target)).toBe(href);
  });
});
