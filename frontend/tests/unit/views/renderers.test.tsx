// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MarkdownView } from '../../../src/views/MarkdownView';
import { RichNoteText, SummaryDocument } from '../../../src/views/SummaryDocument';
import { cleanup, click, render } from '../components/renderInDom';

const opened = vi.hoisted(() => [] as string[]);
vi.mock('../../../src/shell/commandWrappers', () => ({
  openExternal: async (url: string) => {
    opened.push(url);
    return true;
  },
}));

afterEach(() => {
  cleanup();
  opened.length = 0;
});

describe('MarkdownView', () => {
  it('draws markup in the text as text and opens only http links through the shell', () => {
    const { container } = render(
      <MarkdownView text={'# <img src=x onerror=alert(1)>\n\nSee [site](https://a.test/) and [bad](javascript:alert(1)).\n\n<b>raw</b>'} />,
    );
    const root = container.querySelector('.kelo-md');
    expect(root).not.toBeNull();
    expect(container.querySelector('img, b')).toBeNull();
    expect(container.querySelector('h1')?.textContent).toBe('<img src=x onerror=alert(1)>');
    const links = container.querySelectorAll('a');
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute('href')).toBe('https://a.test/');
    expect(links[0].getAttribute('rel')).toContain('noreferrer');
    expect(root?.textContent).toContain('and bad).');
    click(links[0]);
    expect(opened).toEqual(['https://a.test/']);
  });

  it('draws tables, lists, code and quotes as their elements', () => {
    const { container } = render(
      <MarkdownView text={'| A | B |\n|---|---|\n| **1** | `2` |\n\n1. x\n2. y\n\n- z\n\n> q\n\n```\ncode <here>\n```'} />,
    );
    expect([...container.querySelectorAll('th')].map((c) => c.textContent)).toEqual(['A', 'B']);
    expect(container.querySelector('td strong')?.textContent).toBe('1');
    expect(container.querySelector('td code')?.textContent).toBe('2');
    expect(container.querySelectorAll('ol li')).toHaveLength(2);
    expect(container.querySelectorAll('ul li')).toHaveLength(1);
    expect(container.querySelector('blockquote')?.textContent).toBe('q');
    expect(container.querySelector('pre code')?.textContent).toBe('code <here>');
  });
});

describe('summary renderers', () => {
  it('SummaryDocument rules every heading after the first and badges numbered ones', () => {
    const { container } = render(<SummaryDocument text={'## Summary\nAll **good**.\n\n2) Pricing discussion\n🔥 Hot item\n- plain'} />);
    const headings = container.querySelectorAll('.meeting-doc-heading');
    expect(headings).toHaveLength(2);
    expect(headings[0].classList.contains('meeting-doc-heading--ruled')).toBe(false);
    expect(headings[1].classList.contains('meeting-doc-heading--ruled')).toBe(true);
    expect(headings[1].querySelector('.meeting-doc-index')?.textContent).toBe('2');
    expect(container.querySelector('p strong')?.textContent).toBe('good');
    expect(container.querySelector('.meeting-doc-emoji')?.textContent).toBe('🔥');
    expect(container.querySelectorAll('.meeting-doc-dot')).toHaveLength(1);
  });

  it('RichNoteText turns stamps into seek buttons only when it can seek', () => {
    const onSeek = vi.fn();
    const text = 'Agreed at [1:02:05] and **again [0:30]**, not [2:5]';
    const withSeek = render(<RichNoteText text={text} onSeek={onSeek} />);
    const stamps = withSeek.container.querySelectorAll('button.meeting-note-stamp');
    expect([...stamps].map((s) => s.textContent)).toEqual(['[1:02:05]', '[0:30]']);
    expect(stamps[0].getAttribute('title')).toBe('Jump to this point in the recording');
    click(stamps[0]);
    click(stamps[1]);
    expect(onSeek.mock.calls).toEqual([[3725], [30]]);
    const without = render(<RichNoteText text={text} />);
    expect(without.container.querySelector('button')).toBeNull();
    expect(without.container.textContent).toContain('[1:02:05]');
  });
});
