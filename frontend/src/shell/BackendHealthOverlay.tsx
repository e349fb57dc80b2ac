import type { HealthView } from './healthMonitor';
import { CheckIcon, Spinner } from './icons';

// While the backend is down: a dimmed layer over the whole window that takes every input; just
// after it is back: a small "Reconnected" pill that blocks nothing but itself.
export function BackendHealthOverlay({ health }: { health: HealthView }) {
  if (health.justRecovered) {
    return (
      <div className="backend-reconnected" role="status">
        <CheckIcon size={13} />
        <span>Reconnected</span>
      </div>
    );
  }
  if (!health.showOverlay) return null;
  return (
    <div className="backend-overlay" role="alertdialog" aria-modal="true" aria-label="Backend unavailable">
      <div className="backend-overlay-card">
        <Spinner size={22} />
        <p className="backend-overlay-title">
          {health.level === 'unreachable' ? 'Reconnecting…' : 'Tolvane is recovering…'}
        </p>
        <p className="backend-overlay-desc">Please wait, this should only take a moment.</p>
      </div>
    </div>
  );
}
