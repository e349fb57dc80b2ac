import { invoke } from './commandWrappers';
import { PERMISSION_SETTINGS_COMMAND, noticeContent, showsAction } from './errors';
import { AlertIcon, ExternalIcon, RetryIcon } from './icons';

export interface ErrorNoticeProps {
  error: unknown;
  onRetry?: () => void;
  className?: string;
  // The snapshot's platform; none is this build's.
  platform?: string | null;
  // The desktop's sound settings program (`get_sound_settings`), for the sound errors' button.
  soundSettings?: string | null;
}

// The inline line that shows a described error and, where it helps, one action.
export function ErrorNotice({ error, onRetry, className, platform, soundSettings }: ErrorNoticeProps) {
  const described = noticeContent(error, platform, soundSettings);
  if (!described) return null;
  const action = described.action;
  const press = () => {
    if (!action) return;
    if (action.kind === 'retry') {
      onRetry?.();
      return;
    }
    // A settings page that does not open leaves the notice as it is.
    invoke(PERMISSION_SETTINGS_COMMAND[action.kind], {}).catch(() => {});
  };
  return (
    <div className={className ? `err-notice ${className}` : 'err-notice'} role="alert">
      <span className="err-notice-icon">
        <AlertIcon />
      </span>
      <span className="err-notice-msg">{described.message}</span>
      {action && showsAction(described, onRetry !== undefined) && (
        <button type="button" className="err-notice-action" onClick={press}>
          {action.kind === 'retry' ? <RetryIcon size={12} /> : <ExternalIcon size={12} />}
          {action.label}
        </button>
      )}
    </div>
  );
}
