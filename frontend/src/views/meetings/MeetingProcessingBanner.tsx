// The open meeting's processing: a trail of stages while it runs, cancel, and retry or dismiss
// once it has stopped with a problem (a cancelled run too, when it can be run again).
import { CloseIcon, Spinner } from '../../shell/icons';
import { BanGlyph, WarningGlyph } from './glyphs';
import { FailureDetails } from './FailureDetails';
import { processingFailureText } from './failureText';
import type { MeetingProcessingStatusPayload } from './meetingTypes';
import { PROCESSING_STAGES, bannerTitle, bannerTone, trailPosition, transcribingLabel } from './processingRules';

export interface BannerProps {
  status: MeetingProcessingStatusPayload;
  retryBusy: boolean;
  onRetry: () => void;
  onRegenerate: () => void;
  onCancel: () => void;
  onDismiss: () => void;
}

// The sentence, with the engine's own line behind Details for whoever needs it.
function FailureText({ error }: { error: string }) {
  const sentence = processingFailureText(error);
  return (
    <>
      <p className="meeting-proc-error">{sentence}</p>
      <FailureDetails sentence={sentence} error={error} />
    </>
  );
}

export function MeetingProcessingBanner({ status, retryBusy, onRetry, onRegenerate, onCancel, onDismiss }: BannerProps) {
  const tone = bannerTone(status);
  const summaryFailed = !status.running && status.summary_failed;
  const at = trailPosition(status);
  const dismiss = (
    <button type="button" className="meeting-icon-btn" title="Dismiss" aria-label="Dismiss processing message" onClick={onDismiss}>
      <CloseIcon size={12} />
    </button>
  );
  return (
    <div className="meeting-proc" data-tone={tone} role="status">
      <span className="meeting-proc-icon">
        {tone === 'failed' ? <WarningGlyph size={16} /> : tone === 'cancelled' ? <BanGlyph size={16} /> : <Spinner size={15} />}
      </span>
      <div className="meeting-proc-main">
        <p className="meeting-proc-title">{bannerTitle(status)}</p>
        {tone === 'failed' ? (
          status.error && <FailureText error={status.error} />
        ) : (
          <ol className="meeting-proc-trail" aria-label="Processing stages">
            {PROCESSING_STAGES.map((stage, i) => (
              <li
                key={stage.key}
                className="meeting-proc-step"
                data-state={i === at ? 'current' : i < at ? 'past' : 'later'}
                aria-current={i === at ? 'step' : undefined}
              >
                {i > 0 && <span className="meeting-proc-sep" aria-hidden="true">›</span>}
                {stage.key === 'transcribing' ? transcribingLabel(status) : stage.label}
              </li>
            ))}
          </ol>
        )}
      </div>
      <div className="meeting-proc-actions">
        {tone === 'failed' && (
          <>
            <button type="button" className="btn-ghost meeting-proc-retry" disabled={retryBusy} onClick={summaryFailed ? onRegenerate : onRetry}>
              {retryBusy ? 'Retrying…' : summaryFailed ? 'Regenerate summary' : 'Retry'}
            </button>
            {dismiss}
          </>
        )}
        {tone === 'cancelled' && (
          <>
            {status.can_retry && (
              <button type="button" className="btn-ghost meeting-proc-retry" disabled={retryBusy} onClick={onRetry}>
                {retryBusy ? 'Retrying…' : 'Retry'}
              </button>
            )}
            {dismiss}
          </>
        )}
        {tone === 'working' && status.can_cancel && (
          <button type="button" className="btn-ghost" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}
