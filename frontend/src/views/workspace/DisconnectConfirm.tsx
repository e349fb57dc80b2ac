// The question asked before a workspace is disconnected: disconnecting signs the user out and
// sends the window back to set-up, so it happens only on a second, deliberate press.
import '../../styles/workspace.css';

export const DISCONNECT_TITLE = 'Disconnect this workspace?';

export function disconnectDescription(orgName: string | null | undefined): string {
  const name = orgName?.trim() || 'the workspace';
  return `You will be signed out of ${name} on this computer, and set-up will ask you to connect again.`;
}

export function DisconnectConfirm({
  orgName,
  busy = false,
  onCancel,
  onConfirm,
}: {
  orgName: string | null | undefined;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <div
      className="ws-disconnect-confirm"
      role="alertdialog"
      aria-labelledby="ws-disconnect-title"
      aria-describedby="ws-disconnect-desc"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.stopPropagation();
          onCancel();
        }
      }}
    >
      <div className="ws-disconnect-title" id="ws-disconnect-title">
        {DISCONNECT_TITLE}
      </div>
      <p className="ws-disconnect-desc" id="ws-disconnect-desc">
        {disconnectDescription(orgName)}
      </p>
      <div className="ws-disconnect-actions">
        <button type="button" className="btn-secondary" autoFocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn-soft-danger" disabled={busy} onClick={onConfirm}>
          Disconnect
        </button>
      </div>
    </div>
  );
}
