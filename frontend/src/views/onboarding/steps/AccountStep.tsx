// The account step: a personal e-mail account on the default server, or a workspace sign-in.
import { useState, type FormEvent } from 'react';
import { rejectionText } from '../../../shell/bridge';
import { Spinner } from '../../../shell/icons';
import { DEFAULT_CLOUD_SERVER_URL } from '../../../shell/settings';
import type { WorkspaceConnection } from '../../../shell/workspace/connection';
import { completeEmailAuth } from '../../../shell/workspace/signIn';
import { LarkMark } from '../../workspace/LarkMark';
import { WorkspaceConnectForm } from '../../workspace/WorkspaceConnectForm';
import type { AuthMode } from '../progress';
import { BuildingGlyph } from '../glyphs';

export const MIN_PASSWORD = 8;
export const INVALID_CREDENTIALS_TEXT = 'Enter a valid email and an 8+ character password.';
export const EMAIL_PLACEHOLDER = 'you@company.com';

export interface AccountStepProps {
  authMode: AuthMode;
  setAuthMode: (mode: AuthMode) => void;
  signUp: boolean;
  setSignUp: (signUp: boolean) => void;
  held: WorkspaceConnection | null;
  setHeld: (connection: WorkspaceConnection | null) => void;
  enterpriseRequired: boolean;
  workspaceOnly: boolean;
  onConnected: (connection: WorkspaceConnection) => void;
}

export function AccountStep(props: AccountStepProps) {
  if (props.authMode === 'workspace') return <WorkspaceForm {...props} />;
  return <PersonalForm {...props} />;
}

function PersonalForm({ signUp, setSignUp, setAuthMode, onConnected }: AccountStepProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (busy) return;
    const address = email.trim();
    if (address === '' || password.length < MIN_PASSWORD) {
      setError(INVALID_CREDENTIALS_TEXT);
      return;
    }
    setBusy(true);
    setError('');
    try {
      const connection = await completeEmailAuth(DEFAULT_CLOUD_SERVER_URL, address, password, signUp);
      setBusy(false);
      onConnected(connection);
    } catch (err) {
      setError(rejectionText(err) || (signUp ? 'Could not create account.' : 'Could not sign in.'));
      setBusy(false);
    }
  };

  const disabled = busy || email.trim() === '' || password.length < MIN_PASSWORD;
  return (
    <form className="onb-account" onSubmit={(e) => void submit(e)} noValidate>
      <button
        type="button"
        className="onb-mode-switch"
        onClick={() => {
          setSignUp(!signUp);
          setError('');
        }}
      >
        {signUp ? 'Already have an account? Log in' : 'New here? Create account'}
      </button>
      <input
        className="input onb-input"
        type="email"
        aria-label="Email"
        autoComplete="email"
        placeholder={EMAIL_PLACEHOLDER}
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      <input
        className="input onb-input"
        type="password"
        aria-label="Password"
        autoComplete={signUp ? 'new-password' : 'current-password'}
        placeholder="Password (8+ characters)"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
        onKeyDown={(e) => {
          // Enter submits even while the button is disabled, so a short password is explained.
          if (e.key !== 'Enter') return;
          e.preventDefault();
          void submit();
        }}
      />
      {error && (
        <p className="onb-error-line" role="alert">
          {error}
        </p>
      )}
      <button type="submit" className="btn-primary btn-lg onb-primary" disabled={disabled}>
        {busy && <Spinner size={13} />}
        {busy ? (signUp ? 'Creating account…' : 'Signing in…') : signUp ? 'Create account' : 'Sign in'}
      </button>
      <div className="onb-divider">
        <span>or</span>
      </div>
      <button
        type="button"
        className="onb-alt"
        onClick={() => {
          setError('');
          setAuthMode('workspace');
        }}
      >
        <span className="onb-alt-line">Setting up for your organization?</span>
        <span className="onb-alt-action">Connect a workspace →</span>
      </button>
    </form>
  );
}

function WorkspaceForm({ held, setHeld, setAuthMode, enterpriseRequired, workspaceOnly, onConnected }: AccountStepProps) {
  if (held) {
    const people = [held.larkName, held.email].filter((part) => part && part !== '').join(' · ');
    const avatar = held.larkAvatarUrl?.startsWith('https://') ? held.larkAvatarUrl : '';
    return (
      <div className="onb-account">
        <div className="onb-connected-card" data-testid="workspace-connected">
          {avatar ? <img className="onb-connected-avatar" src={avatar} alt="" referrerPolicy="no-referrer" /> : <span className="onb-connected-avatar">{held.larkName ? <LarkMark size={22} /> : <BuildingGlyph />}</span>}
          <div className="onb-connected-text">
            <div className="onb-connected-org">{held.orgName || 'Enterprise'}</div>
            <div className="onb-connected-who">{people || held.email}</div>
            <div className="onb-connected-url">{held.serverUrl}</div>
          </div>
        </div>
        <button type="button" className="btn-primary btn-lg onb-primary" onClick={() => onConnected(held)}>
          {workspaceOnly ? 'Continue to Tolvane' : 'Continue setup'}
        </button>
        <button type="button" className="onb-skip-link" onClick={() => setHeld(null)}>
          Use a different account
        </button>
      </div>
    );
  }
  return (
    <div className="onb-account">
      <WorkspaceConnectForm
        compact
        variant="onboarding"
        lockedServerUrl={DEFAULT_CLOUD_SERVER_URL}
        allowCustomServer
        onConnected={setHeld}
        onCancel={() => setAuthMode('personal')}
      />
      {!enterpriseRequired && (
        <button type="button" className="onb-alt" onClick={() => setAuthMode('personal')}>
          <span className="onb-alt-line">Not using Lark?</span>
          <span className="onb-alt-action">Continue with email →</span>
        </button>
      )}
    </div>
  );
}
