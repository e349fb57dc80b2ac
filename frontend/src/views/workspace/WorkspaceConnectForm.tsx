// The workspace sign-in form: check a server, then sign in through the browser with a one-shot
// loopback callback, or paste the token the browser page shows.
import { useCallback, useEffect, useReducer, useRef, useState, type FormEvent } from 'react';
import { invoke, openExternal } from '../../shell/commandWrappers';
import { subscribeEvent } from '../../shell/events';
import { OpenByHand } from '../../shell/OpenByHand';
import { CheckIcon, CloseIcon, ExternalIcon, Spinner } from '../../shell/icons';
import { forgetWorkspaceUrl, getPendingServerUrl, getRecentWorkspaceUrls, setPendingServerUrl } from '../../shell/workspace/address';
import { getConnection, type WorkspaceConnection } from '../../shell/workspace/connection';
import { validateServer } from '../../shell/workspace/serverChecks';
import { completeAuth } from '../../shell/workspace/signIn';
import { LarkMark } from './LarkMark';
import {
  IDLE,
  SIGN_IN_TIMEOUT_MS,
  TEXTS,
  acceptsTokenEvent,
  insecureServerText,
  isBusy,
  listenerOf,
  normaliseAddress,
  signInAddress,
  signInStep,
  tokenOfEvent,
  type CallbackListener,
} from './signInRules';
import '../../styles/workspace.css';

export interface WorkspaceConnectFormProps {
  onConnected: (connection: WorkspaceConnection) => void;
  initialServerUrl?: string;
  compact?: boolean;
  variant?: 'default' | 'onboarding';
  onCancel?: () => void;
  lockedServerUrl?: string;
  allowCustomServer?: boolean;
}

function firstAddress(initial: string): string {
  const stored = getConnection();
  if (stored) return stored.serverUrl;
  if (initial) return initial;
  return getPendingServerUrl() ?? getRecentWorkspaceUrls()[0] ?? '';
}

const stopListener = () => invoke('stop_enterprise_oauth_listener', {}).then(
  () => undefined,
  () => undefined,
);

export function WorkspaceConnectForm({
  onConnected,
  initialServerUrl = '',
  compact = false,
  variant = 'default',
  onCancel,
  lockedServerUrl,
  allowCustomServer = false,
}: WorkspaceConnectFormProps) {
  const [server, setServer] = useState(() => firstAddress(initialServerUrl));
  const [verifying, setVerifying] = useState(false);
  const [verified, setVerified] = useState(() => getConnection() !== null);
  const [serverError, setServerError] = useState('');
  const [recent, setRecent] = useState(getRecentWorkspaceUrls);
  const [custom, setCustom] = useState(false);
  const [sign, dispatch] = useReducer(signInStep, IDLE);
  const signRef = useRef(sign);
  signRef.current = sign;
  const serverRef = useRef(server);
  serverRef.current = server;
  const connectedRef = useRef(onConnected);
  connectedRef.current = onConnected;
  const alive = useRef(true);

  const busy = isBusy(sign);
  const locked = lockedServerUrl && !(allowCustomServer && custom) ? lockedServerUrl : '';

  useEffect(() => {
    setServer(firstAddress(initialServerUrl));
    if (getConnection()) setVerified(true);
  }, [initialServerUrl]);

  const reset = useCallback(async () => {
    dispatch({ kind: 'reset' });
    await stopListener();
  }, []);

  // The locked address is checked at once; a newer locked address or the form's end drops the answer.
  useEffect(() => {
    if (!locked) return;
    const address = normaliseAddress(locked);
    setServer(address);
    if (getConnection()) return;
    let current = true;
    setVerifying(true);
    setServerError('');
    validateServer(address)
      .catch(() => false)
      .then((ok) => {
        if (!current) return;
        setVerifying(false);
        if (ok) setVerified(true);
        else setServerError(TEXTS.unreachableDefault);
      });
    return () => {
      current = false;
    };
  }, [locked]);

  const submit = useCallback(async (given?: string) => {
    const token = (given ?? signRef.current.token).trim();
    if (token === '') {
      dispatch({ kind: 'empty-token' });
      return;
    }
    dispatch({ kind: 'submitting', token });
    try {
      const connection = await completeAuth(serverRef.current.trim(), token);
      if (!alive.current) return;
      dispatch({ kind: 'reset' });
      void stopListener();
      setRecent(getRecentWorkspaceUrls());
      connectedRef.current(connection);
    } catch (err) {
      if (!alive.current) return;
      dispatch({ kind: 'failed', message: err instanceof Error ? err.message : '' });
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    const off = subscribeEvent('enterprise-oauth-token', (payload) => {
      const token = tokenOfEvent(payload);
      if (token && acceptsTokenEvent(signRef.current)) void submit(token);
    });
    return () => {
      alive.current = false;
      off();
      void stopListener();
    };
  }, [submit]);

  // Waiting ends after five minutes; the listener is closed with it.
  useEffect(() => {
    if (sign.phase !== 'waiting') return;
    const timer = setTimeout(() => {
      dispatch({ kind: 'timed-out' });
      void stopListener();
    }, SIGN_IN_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [sign.phase]);

  const check = async () => {
    const address = server.trim();
    if (address === '') return;
    setVerifying(true);
    setServerError('');
    setVerified(false);
    void reset();
    const insecure = insecureServerText(address);
    if (insecure) {
      setServerError(insecure);
      setVerifying(false);
      return;
    }
    try {
      if (await validateServer(address)) {
        setVerified(true);
        setRecent(getRecentWorkspaceUrls());
      } else {
        setServerError(TEXTS.badHealth);
      }
    } catch {
      setServerError(TEXTS.unreachable);
    }
    setVerifying(false);
  };

  const startBrowser = async () => {
    const address = normaliseAddress(server);
    if (address === '') return;
    setPendingServerUrl(address);
    dispatch({ kind: 'starting' });
    let listener: CallbackListener | null = null;
    try {
      listener = listenerOf(await invoke('start_enterprise_oauth_listener', {}));
    } catch (err) {
      console.warn('[enterprise] localhost OAuth listener unavailable', err);
    }
    const url = signInAddress(address, listener);
    if (await openExternal(url)) dispatch({ kind: 'opened', address: url });
    else dispatch({ kind: 'browser-failed', address: url });
  };

  const edit = (value: string) => {
    setServer(value);
    setVerified(false);
    setServerError('');
    void reset();
  };

  const pick = (address: string) => edit(address);

  const forget = (address: string) => {
    forgetWorkspaceUrl(address);
    setRecent(getRecentWorkspaceUrls());
  };

  const useCustom = () => {
    setCustom(true);
    setVerified(false);
    setServerError('');
    const lockedAddress = normaliseAddress(lockedServerUrl ?? '');
    setServer(getRecentWorkspaceUrls().find((u) => u !== lockedAddress) ?? '');
    void reset();
  };

  const useDefault = () => {
    setCustom(false);
    setServerError('');
    setServer(normaliseAddress(lockedServerUrl ?? ''));
    void reset();
  };

  const cancel = async () => {
    await reset();
    onCancel?.();
  };

  const onServerSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (!verifying && !busy) void check();
  };
  const onTokenSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (sign.phase !== 'submitting') void submit();
  };

  const onboarding = variant === 'onboarding';
  const normalised = normaliseAddress(server);
  const connectLabel = verifying ? 'Verifying…' : onboarding ? 'Connect workspace' : 'Connect';
  const connectDisabled = verifying || busy || server.trim() === '';
  const showRecent = !verified && recent.length > 0;
  const recentList = showRecent && (
    <div className="ws-recent">
      <div className="ws-recent-title">Recent workspaces</div>
      <ul>
        {recent.map((address) => (
          <li key={address} className="ws-recent-row">
            <button
              type="button"
              className="ws-recent-pick"
              title={address}
              aria-current={address === normalised ? 'true' : undefined}
              disabled={busy}
              onClick={() => pick(address)}
            >
              <span className="ws-recent-url">{address}</span>
              {address === normalised && (
                <span className="ws-recent-check" aria-hidden="true">
                  <CheckIcon size={12} />
                </span>
              )}
            </button>
            <button type="button" className="ws-recent-remove" aria-label={`Remove ${address}`} disabled={busy} onClick={() => forget(address)}>
              <CloseIcon size={11} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );

  return (
    <div className={`ws-form ws-form--${variant}`} data-testid="workspace-connect-form" data-sign-in={sign.phase} data-verified={verified ? 'true' : 'false'}>
      {!compact && <p className="ws-intro">Connect to your organization's Tolvane server, then sign in with your Lark account.</p>}

      {locked && verifying && !verified && (
        <div className="ws-status-line">
          <Spinner size={13} />
          Connecting to Tolvane…
        </div>
      )}

      {allowCustomServer && lockedServerUrl && !custom && !busy && (
        <button type="button" className="ws-custom-link" onClick={useCustom}>
          <span>Developing against another server?</span>
          <span className="ws-custom-link-action">Use custom URL →</span>
        </button>
      )}

      {!locked && (
        <form className="ws-server" onSubmit={onServerSubmit}>
          <label className="ws-label" htmlFor="ws-server-url">
            Server URL
          </label>
          <div className={onboarding ? 'ws-server-stack' : 'ws-server-row'}>
            <input
              id="ws-server-url"
              className="st-input ws-input"
              type="url"
              inputMode="url"
              autoComplete="off"
              spellCheck={false}
              placeholder="http://127.0.0.1:3100"
              value={server}
              disabled={busy}
              onChange={(e) => edit(e.target.value)}
            />
            {(!onboarding || !verified) && (
              <button type="submit" className={onboarding ? 'btn-primary ws-connect-wide' : 'btn-primary ws-connect'} disabled={connectDisabled}>
                {verifying && <Spinner size={12} />}
                {connectLabel}
              </button>
            )}
          </div>
          {recentList}
          {onboarding && allowCustomServer && lockedServerUrl && (
            <button type="button" className="st-link ws-default-link" disabled={busy} onClick={useDefault}>
              Use default Tolvane server
            </button>
          )}
        </form>
      )}

      {serverError && (
        <div className="ws-error" role="alert">
          {serverError}
        </div>
      )}

      {locked && serverError && !verified && !verifying && (
        <button type="button" className="btn-secondary ws-retry" onClick={() => void check()}>
          Retry
        </button>
      )}

      {verified && sign.phase === 'idle' && (
        <div className="ws-card" data-testid="lark-card">
          <LarkMark size={46} />
          <div className="ws-card-title">Sign in with Lark</div>
          <p className="ws-card-desc">Use your organization's Lark account. We'll open Lark in your browser and connect automatically.</p>
          <button type="button" className="ws-lark-button" onClick={() => void startBrowser()}>
            <LarkMark size={18} />
            Continue with Lark
          </button>
        </div>
      )}

      {busy && (
        <div className="ws-waiting" role="status">
          <div className="ws-waiting-head">
            <span className="ws-waiting-icon">{sign.phase === 'submitting' ? <Spinner size={14} /> : <ExternalIcon size={14} />}</span>
            <div>
              <div className="ws-waiting-title">{sign.phase === 'submitting' ? 'Finishing sign-in…' : 'Waiting for browser sign-in…'}</div>
              <div className="ws-waiting-desc">
                Finish in your browser — we'll connect automatically.
                {sign.phase === 'waiting' && (
                  <>
                    {' '}
                    <button type="button" className="st-link ws-reopen" title={sign.address} onClick={() => void openExternal(sign.address)}>
                      Reopen
                    </button>
                  </>
                )}
              </div>
            </div>
          </div>
          <div className="ws-waiting-actions">
            {sign.phase !== 'submitting' && (
              <button type="button" className="btn-secondary" onClick={() => void cancel()}>
                {onCancel ? 'Cancel' : 'Start over'}
              </button>
            )}
            {!sign.tokenShown && (
              <button type="button" className="st-link ws-paste-link" onClick={() => dispatch({ kind: 'show-token' })}>
                Having trouble? Paste token
              </button>
            )}
          </div>
        </div>
      )}

      {sign.tokenShown && (busy || sign.phase === 'error') && (
        <form className="ws-token" onSubmit={onTokenSubmit}>
          <label className="ws-label" htmlFor="ws-token">
            Session token (fallback)
          </label>
          <div className="ws-server-row">
            <input
              id="ws-token"
              className="st-input ws-input ws-mono"
              autoComplete="off"
              spellCheck={false}
              placeholder="Paste token from browser…"
              value={sign.token}
              onChange={(e) => dispatch({ kind: 'edit-token', token: e.target.value })}
            />
            <button type="submit" className="btn-primary ws-connect" disabled={sign.phase === 'submitting'}>
              {sign.phase === 'submitting' && <Spinner size={12} />}
              Connect
            </button>
          </div>
        </form>
      )}

      {sign.message && sign.phase !== 'error' && (
        <div className="ws-error" role="alert">
          {sign.message}
        </div>
      )}

      {sign.phase === 'error' && sign.message && (
        <div className="ws-failure">
          <div className="ws-error" role="alert">
            {sign.message}
          </div>
          {sign.unopened && sign.address && <OpenByHand address={sign.address} lead={TEXTS.openByHand} />}
          <div className="ws-failure-actions">
            <button type="button" className="btn-primary" onClick={() => void startBrowser()}>
              Try again
            </button>
            {onCancel && (
              <button type="button" className="btn-secondary" onClick={() => void cancel()}>
                Cancel
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
