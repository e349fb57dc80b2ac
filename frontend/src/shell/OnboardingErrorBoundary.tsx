import { Component, type ErrorInfo, type ReactNode } from 'react';
import { removeStored } from './storage';

export const ONBOARDING_PROGRESS_KEY = 'hesk:onboarding-progress';

interface State {
  error: unknown;
  caught: boolean;
}

// Guards the set-up flow only: a crash there offers a reload that keeps the progress, or a
// fresh start. There is no retry without a reload.
export class OnboardingErrorBoundary extends Component<{ children: ReactNode; reload?: () => void }, State> {
  state: State = { error: null, caught: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, caught: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[onboarding] uncaught error', error, info.componentStack);
  }

  private reload = () => (this.props.reload ?? (() => window.location.reload()))();

  private restart = () => {
    removeStored(ONBOARDING_PROGRESS_KEY);
    this.reload();
  };

  render(): ReactNode {
    if (!this.state.caught) return this.props.children;
    return (
      <div className="onb-error-screen">
        <div className="onb-error-card" role="alert">
          <h1 className="onb-error-title">Setup hit a snag</h1>
          <p className="onb-error-desc">
            Something went wrong while setting up Tolvane. Your progress is saved — you can reload and pick up where you
            left off, or restart setup from the beginning.
          </p>
          <div className="onb-error-actions">
            <button type="button" className="btn-primary btn-lg" onClick={this.reload}>
              Reload and continue
            </button>
            <button type="button" className="onb-skip-link" onClick={this.restart}>
              Restart setup from the beginning
            </button>
          </div>
        </div>
      </div>
    );
  }
}
