// Every visible text of a page against the colours painted beneath it, in one pass inside the
// page: the contrast floor is 4.5:1, and 3:1 for large text (24 px, or 18.66 px bold). What is
// beneath is the element's own background and its ancestors', composited from the root down
// (semi-transparent layers and gradients included: a gradient counts by its worst stop), with the
// opacity of the element and its ancestors applied to the text; text clipped out of a gradient
// counts by its worst stop. A window with nothing painted at its root (the pills) is measured over
// white, the worst desktop beneath light text. Disabled controls are exempt, as the guideline
// exempts inactive ones, and so are texts drawn for screen readers only and marks without a
// letter or digit.
import type { Page } from '@playwright/test';

export interface LowContrast {
  text: string;
  ratio: number;
  floor: number;
  where: string;
}

export async function lowContrastTexts(page: Page, scope = 'body'): Promise<LowContrast[]> {
  return page.evaluate((scopeSelector) => {
    type Rgba = [number, number, number, number];
    type Rgb = [number, number, number];
    // Running animations (a toast fading in) are moved to their end, so colours are the settled ones.
    for (const animation of document.getAnimations()) {
      try {
        if (animation.effect?.getComputedTiming().iterations !== Infinity) animation.finish();
      } catch {
        // an animation that cannot finish keeps its current frame
      }
    }
    // Any CSS colour (rgb, hsl, oklch, color-mix results) read back as sRGB with its alpha: drawn
    // once over black and once over white, an opaque pixel each, so nothing is lost to
    // premultiplied storage.
    const canvas = document.createElement('canvas');
    canvas.width = 2;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
    const known = new Map<string, Rgba>();
    const toRgba = (token: string): Rgba => {
      const hit = known.get(token);
      if (hit) return hit;
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, 1, 1);
      ctx.fillStyle = '#fff';
      ctx.fillRect(1, 0, 1, 1);
      ctx.fillStyle = 'transparent';
      ctx.fillStyle = token;
      ctx.fillRect(0, 0, 2, 1);
      const [br, bg, bb, , wr, wg, wb] = ctx.getImageData(0, 0, 2, 1).data;
      const alpha = Math.min(1, Math.max(0, 1 - (wr - br + wg - bg + wb - bb) / (3 * 255)));
      const value: Rgba = alpha === 0 ? [0, 0, 0, 0] : [br / alpha, bg / alpha, bb / alpha, alpha];
      known.set(token, value);
      return value;
    };
    const colours = (text: string): Rgba[] =>
      [...text.matchAll(/(?:rgba?|hsla?|oklch|oklab|lab|lch|color|hwb)\([^()]*\)|transparent/g)].map((m) => toRgba(m[0]));
    const over = (top: Rgba, under: Rgb): Rgb => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])) as Rgb;
    const luminance = (c: Rgb) => {
      const [r, g, b] = c.map((v) => {
        const s = Math.min(255, Math.max(0, v)) / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a: Rgb, b: Rgb) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The possible backdrops beneath an element: each layer's colour over every backdrop below it;
    // a gradient's stops each make one.
    const backdrops = new Map<Element, Rgb[]>();
    const beneath = (el: Element | null): Rgb[] => {
      if (!el) return [[255, 255, 255]];
      const known = backdrops.get(el);
      if (known) return known;
      const below = beneath(el.parentElement);
      const style = getComputedStyle(el);
      let layers: Rgb[] = below.map((under) => over(colours(style.backgroundColor)[0] ?? [0, 0, 0, 0], under));
      if (style.backgroundImage !== 'none') {
        const stops = colours(style.backgroundImage);
        if (stops.length > 0) layers = layers.flatMap((under) => stops.map((stop) => over(stop, under)));
      }
      // Keep the set small: the lightest and the darkest bound every text's worst case.
      const sorted = [...layers].sort((a, b) => luminance(a) - luminance(b));
      const bounded = sorted.length > 2 ? [sorted[0], sorted[sorted.length - 1]] : sorted;
      backdrops.set(el, bounded);
      return bounded;
    };
    const opacityOf = (el: Element | null): number => {
      let product = 1;
      for (let node = el; node; node = node.parentElement) product *= Number(getComputedStyle(node).opacity);
      return product;
    };
    const screenReaderOnly = (el: Element, box: DOMRect) => {
      const style = getComputedStyle(el);
      return box.width <= 1 || box.height <= 1 || style.clip.startsWith('rect(0') || style.clipPath === 'inset(50%)';
    };
    const where = (el: Element) => {
      const parts: string[] = [];
      for (let node: Element | null = el; node && parts.length < 3; node = node.parentElement) {
        const cls = [...node.classList].slice(0, 2).join('.');
        parts.unshift(`${node.tagName.toLowerCase()}${cls ? `.${cls}` : ''}`);
      }
      return parts.join(' > ');
    };
    const root = document.querySelector(scopeSelector) ?? document.body;
    const low: { text: string; ratio: number; floor: number; where: string }[] = [];
    const seen = new Set<Element>();
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? '').trim();
      const el = node.parentElement;
      // Separators and marks without a letter or digit (·, —, ◆) are decoration, not text to read.
      if (!/[\p{L}\p{N}]/u.test(text) || !el || seen.has(el) || el.closest('svg, [hidden], :disabled, [aria-disabled="true"], option')) continue;
      seen.add(el);
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || screenReaderOnly(el, el.getBoundingClientRect())) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible') continue;
      const opacity = opacityOf(el);
      if (opacity < 0.05) continue;
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const floor = large ? 3 : 4.5;
      // Text painted with its element's background (background-clip: text, a shimmer) takes the
      // colours of that background's stops, over what lies beneath the element.
      const clipped = style.backgroundClip === 'text' || style.getPropertyValue('-webkit-background-clip') === 'text';
      const inks = clipped ? colours(style.backgroundImage) : [];
      const fills = inks.length > 0 ? inks : [colours(style.color)[0] ?? [0, 0, 0, 1]];
      const grounds = clipped ? beneath(el.parentElement) : beneath(el);
      const worst = Math.min(
        ...fills.flatMap(([r, g, b, a]) => grounds.map((backdrop) => ratio(over([r, g, b, a * opacity], backdrop), backdrop))),
      );
      // Two decimals, rounded down, so 4.497 does not pass as 4.50.
      const shown = Math.floor(worst * 100) / 100;
      const place = where(el);
      if (shown < floor && !low.some((l) => l.where === place && l.ratio === shown)) low.push({ text: text.slice(0, 60), ratio: shown, floor, where: place });
    }
    return low;
  }, scope);
}
