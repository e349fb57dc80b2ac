// The Models section: where dictation speech becomes text, the recommended on-device model and
// its download, and the local model files. The core decides what is allowed; this panel offers the
// actions and reports each outcome in one line.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ErrorNotice } from '../../shell/ErrorNotice';
import { readCloudReadiness, type CloudReadiness } from '../../shell/cloudReadiness';
import {
  chooseInstalledLocalModel,
  deleteAllLocalSpeechModels,
  getDesktopPrefs,
  getLocalModelInventory,
  getSttSetupPolicy,
  invoke,
  removeUnusedLocalDictationModels,
  setDesktopPrefs,
  subscribeEvent,
} from '../../shell/commandWrappers';
import { errorText } from '../../shell/errors';
import { CheckIcon, Spinner } from '../../shell/icons';
import { CloudIcon, DeviceIcon, DownloadIcon, TrashIcon } from './icons';
import {
  CLOUD_ROUTE,
  NO_LOCAL_MODEL_TEXT,
  deletedNotice,
  downloadPercent,
  freeLabel,
  freedNotice,
  localModelToChoose,
  localRouteDescription,
  modelDownloadDescriptor,
  panelState,
  panelSubtitle,
  progressFor,
  recommendedCard,
  recommendedName,
  storageProtected,
  storageText,
  type CleanupResult,
  type DownloadProgress,
  type LocalModelInventory,
  type SttSetupPolicy,
} from './speechModels';

export interface SpeechRecognitionPanelProps {
  platform: string | null | undefined;
}

type Prefs = Record<string, unknown>;

export function SpeechRecognitionPanel({ platform }: SpeechRecognitionPanelProps) {
  const [policy, setPolicy] = useState<SttSetupPolicy | null>(null);
  const [prefs, setPrefs] = useState<Prefs | null>(null);
  const [inventory, setInventory] = useState<LocalModelInventory | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [cloudReadiness, setCloudReadiness] = useState<CloudReadiness>({ state: 'checking' });
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const [p, d, i] = await Promise.all([getSttSetupPolicy(), getDesktopPrefs(), getLocalModelInventory()]);
      if (!mounted.current) return;
      setPolicy(p as SttSetupPolicy);
      setPrefs(d);
      setInventory(i as unknown as LocalModelInventory);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  // The fixed cloud route says what the speech runtime found, not a constant "Ready".
  const fixedToCloud = policy?.setup_kind === 'cloud_locked';
  useEffect(() => {
    if (!fixedToCloud) return;
    void readCloudReadiness(invoke).then((found) => {
      if (mounted.current) setCloudReadiness(found);
    });
  }, [fixedToCloud]);

  const recommendedKey = inventory?.recommended_model ?? null;
  const listening = !!recommendedKey && inventory?.setup_kind === 'local_required';
  useEffect(() => {
    if (!listening) return;
    const descriptor = modelDownloadDescriptor(recommendedKey);
    return subscribeEvent(descriptor.event, (payload) => {
      const record = progressFor(payload, descriptor.fileName);
      if (!record || !mounted.current) return;
      if (record.status === 'downloading') {
        setProgress(record);
        setError('');
        return;
      }
      setProgress(null);
      if (record.status === 'done') void refresh();
      if (record.status === 'error' && record.error) setError(errorText(record.error));
    });
  }, [listening, recommendedKey, refresh]);

  const failed = (err: unknown) => setError(errorText(err));

  const chooseRoute = async (local: boolean) => {
    if (!prefs || !inventory) return;
    if (local === (prefs.dictation_stt !== CLOUD_ROUTE)) return;
    setError('');
    setNotice('');
    try {
      if (local) {
        const key = localModelToChoose(inventory);
        if (!key) {
          setError(NO_LOCAL_MODEL_TEXT);
          return;
        }
        await chooseInstalledLocalModel(key);
      } else {
        await setDesktopPrefs({ ...prefs, dictation_stt: CLOUD_ROUTE });
      }
      await refresh();
    } catch (err) {
      failed(err);
      await refresh();
    }
  };

  const download = async () => {
    if (!recommendedKey) return;
    setBusy(true);
    setDownloading(true);
    setError('');
    setNotice('');
    try {
      const descriptor = modelDownloadDescriptor(recommendedKey);
      await invoke(descriptor.command, descriptor.args);
      await chooseInstalledLocalModel(recommendedKey);
      setNotice(`${recommendedName(policy)} is installed and selected.`);
      await refresh();
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
      setDownloading(false);
    }
  };

  const useRecommended = async () => {
    if (!recommendedKey) return;
    setBusy(true);
    setError('');
    try {
      await chooseInstalledLocalModel(recommendedKey);
      setNotice(`${recommendedName(policy)} is selected.`);
      await refresh();
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
    }
  };

  const cleanUp = async (run: () => Promise<unknown>, say: (result: CleanupResult) => string, after?: () => void) => {
    setBusy(true);
    setError('');
    setNotice('');
    try {
      const result = (await run()) as CleanupResult;
      setNotice(say({ removed: result?.removed ?? [], freed_bytes: result?.freed_bytes ?? 0 }));
      after?.();
      await refresh();
    } catch (err) {
      failed(err);
      await refresh();
    } finally {
      setBusy(false);
    }
  };

  if (!policy || !prefs || !inventory) {
    return (
      <div className="sr-panel" data-testid="speech-panel" data-loaded="false">
        {error && <ErrorNotice error={error} onRetry={() => void refresh()} />}
      </div>
    );
  }

  const state = panelState(prefs, inventory);
  const card = recommendedCard(policy, state);
  const percent = downloadPercent(progress);
  const free = freeLabel(inventory);
  const cloudLocked = policy.setup_kind === 'cloud_locked';

  return (
    <div className="sr-panel" data-testid="speech-panel" data-loaded="true" data-route={state.local ? 'local' : 'cloud'}>
      <div className="sr-head">
        <h3 className="sr-title">Speech recognition</h3>
        <p className="sr-subtitle">{panelSubtitle(policy, platform)}</p>
      </div>

      {cloudLocked ? (
        <div className="sr-route sr-route--fixed" data-testid="cloud-locked" data-cloud-readiness={cloudReadiness.state}>
          <span className="sr-route-icon">
            <CloudIcon />
          </span>
          <span className="sr-route-text">
            <span className="sr-route-title">Cloud Whisper</span>
            <span className="sr-route-desc">
              {cloudReadiness.state === 'no-key' || cloudReadiness.state === 'failed'
                ? cloudReadiness.text
                : 'Selected and enforced for cloud dictation.'}
            </span>
          </span>
          {cloudReadiness.state === 'ready' ? (
            <span className="sr-ready">
              <CheckIcon size={13} /> Ready
            </span>
          ) : cloudReadiness.state === 'checking' ? (
            <Spinner size={13} label="Checking cloud speech" />
          ) : (
            <span className="sr-not-ready">{cloudReadiness.state === 'no-key' ? 'Key missing' : 'Not ready'}</span>
          )}
        </div>
      ) : (
        policy.setup_kind === 'local_required' && (
          <div className="sr-routes" role="radiogroup" aria-label="Dictation route">
            <RouteRow local title="Local" description={localRouteDescription(state)} checked={state.local} onPick={() => void chooseRoute(true)} />
            <RouteRow
              local={false}
              title="Cloud Whisper"
              description="DeepInfra Whisper Large V3 Turbo. Internet required."
              checked={!state.local}
              onPick={() => void chooseRoute(false)}
            />
          </div>
        )
      )}

      {card && (
        <div className="sr-card sr-recommended" aria-live="polite" data-testid="recommended-card">
          <div className="sr-card-text">
            <div className="sr-card-title">{card.title}</div>
            <div className="sr-card-desc">{card.text}</div>
          </div>
          {card.action === 'use' && (
            <button type="button" className="btn-secondary sr-action" disabled={busy} onClick={() => void useRecommended()}>
              {busy && <Spinner size={12} />}
              Use recommended
            </button>
          )}
          {card.action === 'ready' && (
            <span className="sr-ready">
              <CheckIcon size={13} /> Ready
            </span>
          )}
          {card.action === 'download' && (
            <button type="button" className="btn-primary sr-action" disabled={busy || progress !== null} onClick={() => void download()}>
              {percent !== null ? (
                <>
                  <Spinner size={12} />
                  {`${percent}%`}
                </>
              ) : (
                <>
                  {downloading ? <Spinner size={12} /> : <DownloadIcon size={14} />}
                  {`Download ${state.recommended?.size_hint ?? ''}`}
                </>
              )}
            </button>
          )}
        </div>
      )}

      <div className="sr-card sr-storage" data-testid="storage-card">
        <div className="sr-card-text">
          <div className="sr-card-title">Local model storage</div>
          <div className="sr-card-desc">{storageText(state)}</div>
          {storageProtected(state) && <div className="sr-note">Oriserve is protected during normal cleanup because local Meetings use it.</div>}
        </div>
        {free && (
          <button
            type="button"
            className="btn-secondary sr-action"
            disabled={busy}
            onClick={() => void cleanUp(removeUnusedLocalDictationModels, freedNotice)}
          >
            {free}
          </button>
        )}
      </div>

      <div className="sr-danger">
        {confirming ? (
          <div className="sr-confirm" role="alertdialog" aria-labelledby="sr-confirm-title" aria-describedby="sr-confirm-desc">
            <div className="sr-confirm-title" id="sr-confirm-title">
              Delete every local speech model?
            </div>
            <p className="sr-confirm-desc" id="sr-confirm-desc">
              Dictation will switch to Cloud Whisper. Local Meetings will require Oriserve to be downloaded again.
            </p>
            <div className="sr-confirm-actions">
              <button type="button" className="btn-secondary" autoFocus onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button
                type="button"
                className="st-btn-danger"
                disabled={busy}
                onClick={() => void cleanUp(deleteAllLocalSpeechModels, deletedNotice, () => setConfirming(false))}
              >
                Delete all models
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="sr-delete-link" disabled={busy || state.installed.length === 0} onClick={() => setConfirming(true)}>
            <TrashIcon size={13} />
            Delete all local speech models
          </button>
        )}
      </div>

      <p className="sr-notice" role="status">
        {notice}
      </p>
      {error && <ErrorNotice error={error} onRetry={() => void refresh()} />}
    </div>
  );
}

function RouteRow(props: { local: boolean; title: string; description: string; checked: boolean; onPick: () => void }) {
  return (
    <button type="button" role="radio" aria-checked={props.checked} className={props.checked ? 'sr-route on' : 'sr-route'} onClick={props.onPick}>
      <span className="sr-route-icon">{props.local ? <DeviceIcon /> : <CloudIcon />}</span>
      <span className="sr-route-text">
        <span className="sr-route-title">{props.title}</span>
        <span className="sr-route-desc">{props.description}</span>
      </span>
      <span className={props.checked ? 'sr-check on' : 'sr-check'} aria-hidden="true">
        {props.checked && <CheckIcon size={11} />}
      </span>
    </button>
  );
}
