// Where the main window's toasts sit: in their bottom lane unless one of them would lie over a
// field the user types in (the live meeting's and the assistant's question boxes sit at the bottom),
// then in the top lane, below the header. A toast never hides the place the user is writing.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type ToastLane = 'bottom' | 'top';

const overlaps = (a: Box, b: Box) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

const coversAny = (toasts: readonly Box[], fields: readonly Box[]) => toasts.some((t) => fields.some((f) => overlaps(t, f)));

// The toasts' boxes as drawn in each lane and the boxes of the window's visible fields: the lane
// to draw them in. When both lanes would cover a field, the bottom one stays.
export function toastLane(bottom: readonly Box[], top: readonly Box[], fields: readonly Box[]): ToastLane {
  if (!coversAny(bottom, fields)) return 'bottom';
  return coversAny(top, fields) ? 'bottom' : 'top';
}

// Fields the user types in, as the page shows them now.
export function fieldBoxes(root: ParentNode, exclude: Element | null): Box[] {
  const boxes: Box[] = [];
  for (const el of root.querySelectorAll('input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]), textarea, [contenteditable="true"]')) {
    if (exclude?.contains(el)) continue;
    const [box] = boxesOf([el]);
    if (box.width > 0 && box.height > 0) boxes.push(box);
  }
  return boxes;
}

export function boxesOf(elements: Iterable<Element>): Box[] {
  return [...elements].map((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
}
