// The settings window's Enterprise section: the server chooser, then either the sign-in form or
// the connection with its active workspace and Disconnect.
import { useEffect, useState } from 'react';
import { Spinner } from '../../shell/icons';
import { disconnectEnterprise, getConnection, type WorkspaceConnection } from '../../shell/workspace/connection';
import { activateWorkspace, deactivateWorkspace, listWorkspaces } from '../../shell/workspace/workspaces';
import { Group } from '../settings/controls';
import { GlobeIcon } from '../settings/icons';
import { DisconnectConfirm } from './DisconnectConfirm';
import { WorkspaceConnectForm } from './WorkspaceConnectForm';
import { WorkspaceServerChooser } from './WorkspaceServerChooser';
import '../../styles/workspace.css';

interface Org {
  id: string;
  name: string;
  is_active?: boolean;
}

export interface WorkspacePanelProps {
  onDisconnected: () => void;
  reload?: () => void;
}

export function WorkspacePanel({ onDisconnected, reload }: WorkspacePanelProps) {
  const [connection, setConnection] = useState<WorkspaceConnection | null>(getConnection);
  const [orgs, setOrgs] = useState<Org[]>([]);
  const [personal, setPersonal] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const readList = async (): Promise<boolean> => {
    const list = await listWorkspaces();
    if (!list) return false;
    setOrgs(list.orgs as Org[]);
    setPersonal(list.personal_mode === true);
    return true;
  };

  useEffect(() => {
    if (!connection) return;
    let live = true;
    void listWorkspaces().then((list) => {
      if (!live || !list) return;
      setOrgs(list.orgs as Org[]);
      setPersonal(list.personal_mode === true);
    });
    return () => {
      live = false;
    };
  }, [connection?.serverUrl, connection?.accountId]);

  const toPersonal = async () => {
    setSwitching(true);
    try {
      if (await deactivateWorkspace()) {
        await readList();
        setPersonal(true);
      }
    } finally {
      setSwitching(false);
    }
  };

  const toOrg = async (id: string) => {
    setSwitching(true);
    try {
      if (await activateWorkspace(id)) {
        await readList();
        setConnection(getConnection());
      }
    } finally {
      setSwitching(false);
    }
  };

  const leave = async () => {
    setConfirming(false);
    setLeaving(true);
    await disconnectEnterprise();
    setLeaving(false);
    setConnection(null);
    onDisconnected();
  };

  return (
    <div className="ws-panel" data-testid="enterprise-panel" data-connected={connection ? 'true' : 'false'}>
      <WorkspaceServerChooser reload={reload} />
      <Group title="Enterprise" testId="enterprise-group">
        {!connection ? (
          <div className="ws-panel-form">
            <WorkspaceConnectForm compact onConnected={setConnection} />
          </div>
        ) : (
          <>
            <div className="settings-row st-row ws-account">
              <span className="ws-avatar">
                {connection.larkAvatarUrl ? <img src={connection.larkAvatarUrl} alt="" referrerPolicy="no-referrer" /> : <GlobeIcon size={16} />}
              </span>
              <div className="settings-row-text">
                <div className="settings-row-label ws-account-name">
                  {connection.orgName || 'Enterprise'}
                  {connection.authSource === 'email' ? (
                    <span className="status-pill chip-blue">Email only</span>
                  ) : (
                    <span className="status-pill status-pill--ready">Connected</span>
                  )}
                </div>
                <div className="settings-row-desc">{connection.larkName ? `${connection.larkName} · ${connection.email}` : connection.email}</div>
              </div>
            </div>
            {orgs.length > 0 && (
              <div className="settings-row st-row ws-orgs">
                <div className="settings-row-text">
                  <div className="settings-row-label">Active workspace</div>
                  <div className="ws-chips" role="group" aria-label="Active workspace">
                    <button type="button" className="ws-chip" aria-pressed={personal} disabled={switching} onClick={() => void toPersonal()}>
                      Personal
                    </button>
                    {orgs.map((org) => (
                      <button
                        key={org.id}
                        type="button"
                        className="ws-chip"
                        aria-pressed={org.is_active === true}
                        disabled={switching}
                        onClick={() => void toOrg(org.id)}
                      >
                        {org.name}
                      </button>
                    ))}
                  </div>
                </div>
              </div>
            )}
            <div className="settings-row st-row">
              <div className="settings-row-text">
                <div className="settings-row-label">Server</div>
                <div className="settings-row-desc ws-mono ws-server-url">{connection.serverUrl}</div>
              </div>
              <div className="st-row-control">
                <button type="button" className="btn-soft-danger" disabled={leaving || confirming} onClick={() => setConfirming(true)}>
                  {leaving && <Spinner size={12} />}
                  Disconnect
                </button>
              </div>
            </div>
            {confirming && (
              <div className="settings-row st-row">
                <DisconnectConfirm
                  orgName={connection.orgName}
                  busy={leaving}
                  onCancel={() => setConfirming(false)}
                  onConfirm={() => void leave()}
                />
              </div>
            )}
          </>
        )}
      </Group>
    </div>
  );
}
