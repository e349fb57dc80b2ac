// The Enterprise section: which workspace server this desktop is signed in to, and leaving it.
import { useState } from 'react';
import { Spinner } from '../../shell/icons';
import { disconnectEnterprise, getConnection } from '../../shell/workspace/connection';
import { BuildingIcon } from './icons';

export function EnterprisePanel({ onDisconnect }: { onDisconnect: () => void }) {
  const [connection] = useState(getConnection);
  const [leaving, setLeaving] = useState(false);
  const leave = async () => {
    setLeaving(true);
    try {
      await disconnectEnterprise();
    } finally {
      setLeaving(false);
    }
    onDisconnect();
  };
  return (
    <div className="st-panel ent-panel" data-testid="enterprise-panel">
      <span className="ent-icon">
        <BuildingIcon size={18} />
      </span>
      <div className="ent-text">
        {connection ? (
          <>
            <div className="settings-row-label">{connection.orgName || 'Tolvane workspace'}</div>
            <div className="settings-row-desc">
              Signed in as {connection.email} on {connection.serverUrl}
            </div>
          </>
        ) : (
          <>
            <div className="settings-row-label">Not connected</div>
            <div className="settings-row-desc">Sign in to a workspace server to share vocabulary and settings with your organization.</div>
          </>
        )}
      </div>
      {connection && (
        <button type="button" className="btn-secondary" disabled={leaving} onClick={() => void leave()}>
          {leaving && <Spinner size={12} />}
          Disconnect workspace
        </button>
      )}
    </div>
  );
}
