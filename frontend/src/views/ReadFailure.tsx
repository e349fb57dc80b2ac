// What a list page shows when its read was refused and it holds nothing: that the list could not
// be read, why, and a way to ask again. An empty list is only ever shown for an answer that says so.
import { BACKEND_NOT_STARTED } from '../shell/backendEndpoint';
import { rejectionText } from '../shell/bridge';
import { errorText } from '../shell/errors';

export const BACKEND_DOWN_REASON = 'Backend service not running. This list lives with Tolvane’s local backend service; it shows again once the service is running.';

export function readFailureReason(err: unknown): string {
  if (rejectionText(err) === BACKEND_NOT_STARTED) return BACKEND_DOWN_REASON;
  return errorText(err, 'The list could not be read. Please try again.');
}

export function ReadFailure({ title, error, retrying, onRetry }: { title: string; error: unknown; retrying: boolean; onRetry: () => void }) {
  return (
    <div className="hx-empty" data-state="failed" role="alert">
      <div className="hx-empty-title">{title}</div>
      <div className="hx-empty-desc">{readFailureReason(error)}</div>
      <button type="button" className="btn-ghost hx-empty-btn" disabled={retrying} onClick={onRetry}>
        {retrying ? 'Trying again…' : 'Try again'}
      </button>
    </div>
  );
}
