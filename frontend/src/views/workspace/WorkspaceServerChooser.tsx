// Which workspace server the program talks to: the built-in one or an address of the user's own.
// A change reloads the window, as every client holds the address it started with.
import { useState, type FormEvent } from 'react';
import { Spinner } from '../../shell/icons';
import { DEFAULT_CLOUD_SERVER_URL } from '../../shell/settings';
import { getActiveServerUrl, getServerUrlMode, getServerUrlOverride } from '../../shell/workspace/address';
import { applyServerUrlConfig } from '../../shell/workspace/connection';
import { Group } from '../settings/controls';
import { insecureServerText } from './signInRules';

export interface WorkspaceServerChooserProps {
  // The window reload; replaceable so the page can be driven without leaving it.
  reload?: () => void;
}

export function WorkspaceServerChooser({ reload = () => window.location.reload() }: WorkspaceServerChooserProps) {
  const [mode, setMode] = useState(getServerUrlMode);
  const [address, setAddress] = useState(getServerUrlOverride);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState('');

  const apply = async (next: 'default' | 'custom', typed?: string) => {
    setApplying(true);
    try {
      await applyServerUrlConfig(next, typed);
      reload();
    } catch {
      setApplying(false);
    }
  };

  const chooseDefault = () => {
    const was = mode;
    setMode('default');
    setError('');
    if (was !== 'default') void apply('default');
  };

  const done = (event: FormEvent) => {
    event.preventDefault();
    const typed = address.trim();
    if (typed === '' || applying) return;
    const insecure = insecureServerText(typed);
    if (insecure) {
      setError(insecure);
      return;
    }
    void apply('custom', typed);
  };

  const storedDefault = getServerUrlMode() === 'default';
  return (
    <Group title="Workspace server" testId="workspace-server-chooser">
      <div className="ws-chooser">
        <p className="settings-row-desc">
          Where Tolvane sends sign-in and dictation requests. Changing this reloads the app and may require signing in again.
        </p>
        <div className="ws-chips" role="group" aria-label="Workspace server">
          <button type="button" className="ws-chip" aria-pressed={mode === 'default'} disabled={applying} onClick={chooseDefault}>
            Default (prod Tolvane)
          </button>
          <button
            type="button"
            className="ws-chip"
            aria-pressed={mode === 'custom'}
            disabled={applying}
            onClick={() => {
              setMode('custom');
              setError('');
            }}
          >
            Custom
          </button>
        </div>
        {mode === 'custom' && (
          <form className="ws-server-row" onSubmit={done}>
            <input
              className="st-input ws-input ws-mono"
              aria-label="Custom server address"
              type="url"
              inputMode="url"
              spellCheck={false}
              placeholder="https://workspace.example.com"
              value={address}
              disabled={applying}
              onChange={(e) => {
                setAddress(e.target.value);
                setError('');
              }}
            />
            <button type="submit" className="btn-primary ws-connect" disabled={applying || address.trim() === ''}>
              {applying && <Spinner size={12} />}
              Done
            </button>
          </form>
        )}
        {error && (
          <div className="ws-error" role="alert">
            {error}
          </div>
        )}
        <div className="ws-active">
          Active: <span className="ws-mono">{getActiveServerUrl()}</span>
          {storedDefault && <> · {DEFAULT_CLOUD_SERVER_URL.replace(/^[a-z]+:\/\//i, '')}</>}
        </div>
      </div>
    </Group>
  );
}
