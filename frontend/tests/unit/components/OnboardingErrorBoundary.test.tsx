// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ONBOARDING_PROGRESS_KEY, OnboardingErrorBoundary } from '../../../src/shell/OnboardingErrorBoundary';
import { BrokenStorage, installStorage, removeStorage } from '../memoryStorage';
import { buttonNamed, cleanup, click, render } from './renderInDom';

function Crashing(): never {
  throw new Error('step exploded');
}

// The boundary after a step of the set-up flow crashed.
function renderCrashed(reload: () => void) {
  return render(
    <OnboardingErrorBoundary reload={reload}>
      <Crashing />
    </OnboardingErrorBoundary>,
  );
}

const RELOAD = 'Reload and continue';
const RESTART = 'Restart setup from the beginning';

let storage: Storage;
let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  storage = installStorage();
  storage.setItem(ONBOARDING_PROGRESS_KEY, '{"step":3}');
  // React reports a caught error on the console as well; the boundary's own line is checked below.
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeStorage();
});

describe('OnboardingErrorBoundary', () => {
  it('shows its children while nothing fails', () => {
    const { container } = render(
      <OnboardingErrorBoundary reload={() => {}}>
        <p>step two</p>
      </OnboardingErrorBoundary>,
    );
    expect(container.textContent).toBe('step two');
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('replaces a crashed step with the recovery card and logs the error', () => {
    const { container } = render(
      <OnboardingErrorBoundary reload={() => {}}>
        <p>before</p>
        <Crashing />
      </OnboardingErrorBoundary>,
    );
    const card = container.querySelector('[role="alert"]');
    expect(card?.querySelector('h1')?.textContent).toBe('Setup hit a snag');
    expect(card?.textContent).toContain('Your progress is saved');
    expect(container.textContent).not.toContain('before');
    expect(buttonNamed(container, RELOAD)).not.toBeNull();
    expect(buttonNamed(container, RESTART)).not.toBeNull();
    const own = consoleError.mock.calls.find((c: unknown[]) => c[0] === '[onboarding] uncaught error');
    expect(own?.[1]).toBeInstanceOf(Error);
    expect((own?.[1] as Error).message).toBe('step exploded');
  });

  it('reloads and keeps the progress', () => {
    const reload = vi.fn();
    const { container } = renderCrashed(reload);
    click(buttonNamed(container, RELOAD));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(storage.getItem(ONBOARDING_PROGRESS_KEY)).toBe('{"step":3}');
  });

  it('forgets the progress before it reloads for a fresh start', () => {
    const progressAtReload: (string | null)[] = [];
    const { container } = renderCrashed(() => progressAtReload.push(storage.getItem(ONBOARDING_PROGRESS_KEY)));
    click(buttonNamed(container, RESTART));
    expect(progressAtReload).toEqual([null]);
  });

  it('still reloads for a fresh start when the storage fails', () => {
    installStorage(new BrokenStorage());
    const reload = vi.fn();
    const { container } = renderCrashed(reload);
    click(buttonNamed(container, RESTART));
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
