// Renders a component into the test's DOM (happy-dom) and gives its container; every render and
// click runs inside act, so effects and state updates have settled when the call returns.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  container: HTMLElement;
  unmount(): void;
}

const mounted: Rendered[] = [];

export function render(node: ReactNode): Rendered {
  const container = document.createElement('div');
  document.body.appendChild(container);
  let root: Root | null = null;
  act(() => {
    root = createRoot(container);
    root.render(node);
  });
  const rendered: Rendered = {
    container,
    unmount() {
      act(() => root?.unmount());
      container.remove();
    },
  };
  mounted.push(rendered);
  return rendered;
}

// Unmounts whatever the test left mounted; call from afterEach.
export function cleanup(): void {
  for (const r of mounted.splice(0)) r.unmount();
}

// Lets `turns` rounds of promise callbacks run inside act: answers of the fake shell and the state
// updates they cause have landed when it returns.
export async function settle(turns = 12): Promise<void> {
  await act(async () => {
    for (let i = 0; i < turns; i++) await Promise.resolve();
  });
}

export function click(element: Element | null): void {
  if (!element) throw new Error('nothing to click');
  act(() => {
    (element as HTMLElement).click();
  });
}

export function buttonNamed(container: HTMLElement, name: string): HTMLButtonElement | null {
  return (
    [...container.querySelectorAll('button')].find(
      (b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name,
    ) ?? null
  );
}
