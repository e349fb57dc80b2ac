// Controls a small window cuts short, found in one pass inside the page: a button, tab or link
// whose label is cut (ellipsis or overflow) or wraps onto a second line, and a text field whose
// placeholder does not fit on its one line.
import type { Page } from '@playwright/test';

export interface Clipped {
  control: string;
  problem: string;
}

export async function clippedControls(page: Page, scope = 'body'): Promise<Clipped[]> {
  return page.evaluate((scopeSelector) => {
    const root = document.querySelector(scopeSelector) ?? document.body;
    const found: { control: string; problem: string }[] = [];
    const visible = (el: Element) => {
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility === 'visible';
    };
    const name = (el: Element) => `${el.tagName.toLowerCase()}${el.classList.length ? `.${[...el.classList].slice(0, 2).join('.')}` : ''} "${(el.textContent || (el as HTMLInputElement).placeholder || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
    const canvas = document.createElement('canvas').getContext('2d')!;
    for (const el of root.querySelectorAll('button, [role="tab"], a[href]')) {
      if (!visible(el) || (el.textContent ?? '').trim() === '') continue;
      // Its text and every element inside it that holds text: none may be cut or spill.
      for (const part of [el, ...el.querySelectorAll('*')]) {
        if (!(part instanceof HTMLElement) || !visible(part)) continue;
        const style = getComputedStyle(part);
        if (style.overflowX !== 'visible' && part.scrollWidth > part.clientWidth + 1) {
          found.push({ control: name(el), problem: 'label cut' });
          break;
        }
      }
      // A label on two lines of a control built for one (a pill, a tab: shorter than two lines),
      // or a line that spills out of its control: one run of its text has line boxes at more than
      // one height, or outside the control's box. A card that stacks a title over a wrapped
      // description is built for several lines.
      const box = el.getBoundingClientRect();
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if ((node.textContent ?? '').trim() === '' || !node.parentElement) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = [...range.getClientRects()].filter((r) => r.width > 1);
        const middles = lines.map((r) => r.top + r.height / 2);
        const textStyle = getComputedStyle(node.parentElement);
        const lineHeight = parseFloat(textStyle.lineHeight) || parseFloat(textStyle.fontSize) * 1.2;
        const wraps = middles.length > 1 && Math.max(...middles) - Math.min(...middles) > parseFloat(textStyle.fontSize) * 0.9;
        const spills = lines.some((r) => r.bottom > box.bottom + 1 || r.top < box.top - 1);
        if (spills || (wraps && box.height < 2 * lineHeight)) {
          found.push({ control: name(el), problem: spills ? 'label spills out' : 'label wraps' });
          break;
        }
      }
    }
    for (const el of root.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input[placeholder], textarea[placeholder]')) {
      if (!visible(el) || el.placeholder === '' || el.value !== '') continue;
      const style = getComputedStyle(el);
      // A box with room for several lines may wrap its placeholder; a one-line box may not.
      const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      if (el instanceof HTMLTextAreaElement && el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) >= 2 * lineHeight) continue;
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needed = canvas.measureText(el.placeholder).width;
      if (needed > room + 1) found.push({ control: name(el), problem: `placeholder needs ${Math.ceil(needed)} px, has ${Math.floor(room)}` });
    }
    return found;
  }, scope);
}
