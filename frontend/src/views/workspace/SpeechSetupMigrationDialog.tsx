// The one-time dialog over the main window after the speech set-up rules changed: it confirms the
// cloud set-up, or installs or keeps a local dictation model, and offers to free the space of an
// older one. It cannot be dismissed until the device was inspected.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ErrorNotice } from '../../shell/ErrorNotice';
import { readCloudReadiness, type CloudReadiness } from '../../shell/cloudReadiness';
import { chooseInstalledLocalModel, getLocalModelInventory, getSttSetupPolicy, invoke, removeUnusedLocalDictationModels } from '../../shell/commandWrappers';
import { errorText } from '../../shell/errors';
import { subscribeEvent } from '../../shell/events';
import { CheckIcon, Spinner } from '../../shell/icons';
import { ChipIcon, CloudIcon, DownloadIcon, TrashIcon } from '../settings/icons';
import { modelDownloadDescriptor, progressFor, type DownloadProgress, type SttSetupPolicy } from '../settings/speechModels';
import { barWidth, cloudDescription, followsProgress, localForm, type SetupAction, type SetupInventory } from './speechSetupRules';
import '../../styles/migration.css';

export interface SpeechSetupMigrationDialogProps {
  onDone: () => void;
  platform?: string | null;
}

const TITLE_ID = 'mig-title';

export function SpeechSetupMigrationDialog({ onDone, platform }: SpeechSetupMigrationDialogProps) {
  const [policy, setPolicy] = useState<SttSetupPolicy | null>(null);
  const [inventory, setInventory] = useState<SetupInventory | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [cloudReadiness, setCloudReadiness] = useState<CloudReadiness>({ state: 'checking' });
  const mounted = useRef(true);
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    try {
      const [nextPolicy, nextInventory] = await Promise.all([getSttSetupPolicy(), getLocalModelInventory()]);
      if (!mounted.current) return;
      setPolicy(nextPolicy as SttSetupPolicy);
      setInventory(nextInventory as unknown as SetupInventory);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // The cloud route is shown ready only when the speech runtime says it is.
  const cloudLocked = policy?.setup_kind === 'cloud_locked';
  useEffect(() => {
    if (!cloudLocked) return;
    void readCloudReadiness(invoke).then((found) => {
      if (mounted.current) setCloudReadiness(found);
    });
  }, [cloudLocked]);

  const retryLoad = () => {
    setError('');
    void load();
  };

  const recommendedKey = inventory?.recommended_model ?? null;
  const following = followsProgress(inventory);
  useEffect(() => {
    if (!following) return;
    const plan = modelDownloadDescriptor(recommendedKey);
    return subscribeEvent(plan.event, (payload) => {
      const next = progressFor(payload, plan.fileName);
      if (!next || !mounted.current) return;
      if (next.status === 'downloading') {
        setProgress(next);
        setError('');
      } else {
        setProgress(null);
      }
      if (next.status === 'done') void load();
      if (next.status === 'error' && next.error) setError(errorText(next.error));
    });
  }, [following, recommendedKey, load]);

  const finish = () => {
    if (mounted.current) onDone();
  };

  // Runs one action with the buttons locked; a failure stays on screen with the buttons free again.
  const run = async (work: () => Promise<void>, quiet?: (text: string) => boolean) => {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (err) {
      const text = errorText(err);
      if (mounted.current && !quiet?.(text)) setError(text);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const choose = (key: string, always: boolean) =>
    run(async () => {
      const next = (await chooseInstalledLocalModel(key)) as SetupInventory;
      if (!mounted.current) return;
      setInventory(next);
      if (always || (next?.reclaimable_bytes ?? 0) === 0) finish();
    });

  const install = () => {
    if (!recommendedKey) return Promise.resolve();
    const plan = modelDownloadDescriptor(recommendedKey);
    return run(
      async () => {
        await invoke(plan.command, plan.args);
        const next = (await chooseInstalledLocalModel(recommendedKey)) as SetupInventory;
        if (!mounted.current) return;
        setInventory(next);
        if ((next?.reclaimable_bytes ?? 0) === 0) finish();
      },
      (text) => text.toLowerCase() === 'cancelled',
    );
  };

  const removeUnused = () =>
    run(async () => {
      await removeUnusedLocalDictationModels();
      await load();
      finish();
    });

  const act = (action: SetupAction) => {
    if (!inventory) return;
    if (action === 'remove') void removeUnused();
    else if (action === 'finish') finish();
    else if (action === 'install') void install();
    else if (action === 'choose-recommended' && recommendedKey) void choose(recommendedKey, false);
    else if (action === 'choose-existing' && inventory.existing_compatible_model) void choose(inventory.existing_compatible_model, true);
  };

  // Focus starts in the card and Tab keeps to its controls, as nothing behind it can be used.
  useEffect(() => {
    card.current?.focus();
  }, []);
  const keepFocus = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Tab' || !card.current) return;
    const items = [...card.current.querySelectorAll<HTMLElement>('button:not([disabled]), [href], input:not([disabled])')];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === card.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  let body;
  let state: string;
  if (!policy || !inventory) {
    if (!error) {
      state = 'loading';
      body = (
        <div className="mig-loading">
          <Spinner size={22} label="Checking installed speech models" />
        </div>
      );
    } else {
      state = 'failed';
      body = (
        <>
          <span className="mig-badge">
            <ChipIcon size={12} />
            Updated speech setup
          </span>
          <h2 id={TITLE_ID} className="mig-title">
            Couldn’t check this device.
          </h2>
          <p className="mig-desc">Tolvane must inspect the installed speech models before continuing.</p>
          <ErrorNotice error={error} onRetry={retryLoad} className="mig-error" />
          <div className="mig-actions">
            <button type="button" className="btn-primary mig-primary" onClick={retryLoad}>
              Try again
            </button>
          </div>
        </>
      );
    }
  } else if (policy.setup_kind === 'cloud_locked') {
    state = 'cloud';
    const oriserve = inventory.models.find((m) => m.key === 'oriserve');
    body = (
      <>
        <span className="mig-badge">
          <CloudIcon size={12} />
          Updated speech setup
        </span>
        <h2 id={TITLE_ID} className="mig-title">
          Cloud Whisper is enabled.
        </h2>
        <p className="mig-desc">{cloudDescription(policy, platform)}</p>
        <div className="mig-model">
          <div className="mig-model-row">
            <div className="mig-model-left">
              <span className="mig-model-ico">
                <CloudIcon size={14} />
              </span>
              <span className="mig-model-name">Whisper Large V3 Turbo · DeepInfra</span>
            </div>
            {cloudReadiness.state === 'ready' ? (
              <span className="mig-ready">
                <CheckIcon size={12} />
                Ready
              </span>
            ) : cloudReadiness.state === 'checking' ? (
              <Spinner size={12} label="Checking cloud speech" />
            ) : (
              <span className="mig-not-ready">{cloudReadiness.state === 'no-key' ? 'Key missing' : 'Not ready'}</span>
            )}
          </div>
        </div>
        {(cloudReadiness.state === 'no-key' || cloudReadiness.state === 'failed') && (
          <p className="mig-note" role="alert" data-testid="cloud-readiness">
            {cloudReadiness.text}
          </p>
        )}
        {oriserve?.installed && <p className="mig-note">Oriserve remains installed for local Meetings.</p>}
        <div className="mig-actions">
          <button type="button" className="btn-primary mig-primary" onClick={finish}>
            Continue
          </button>
        </div>
      </>
    );
  } else {
    const form = localForm(inventory, progress, platform);
    state = form.cleanup ? 'cleanup' : form.installing ? 'installing' : 'local';
    const installButton = form.primary.action === 'install';
    const PrimaryIcon = form.icon === 'trash' ? TrashIcon : form.icon === 'check' ? CheckIcon : DownloadIcon;
    const recommended = form.recommended;
    body = (
      <>
        <span className="mig-badge">
          <ChipIcon size={12} />
          Updated local speech setup
        </span>
        <h2 id={TITLE_ID} className="mig-title">
          {form.title}
        </h2>
        <p className="mig-desc">{form.description}</p>
        <div className="mig-model">
          <div className="mig-model-row" aria-live="polite">
            <div className="mig-model-left">
              <span className="mig-model-ico">
                <ChipIcon size={14} />
              </span>
              <span className="mig-model-name">
                {recommended?.name ?? policy.local_model_name ?? 'Local model'}
                {recommended?.size_hint ? ` · ${recommended.size_hint}` : ''}
              </span>
            </div>
            {recommended?.installed ? (
              <span className="mig-ready">
                <CheckIcon size={12} />
                Installed
              </span>
            ) : form.installing ? (
              <span className="mig-percent">
                <Spinner size={12} />
                {form.percent ?? 0}%
              </span>
            ) : null}
          </div>
          {form.installing && (
            <div className="mig-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={form.percent ?? 0} aria-label="Download progress">
              <span style={{ width: barWidth(form.percent) }} />
            </div>
          )}
        </div>
        {form.oriserveProtected && <p className="mig-note">Oriserve is protected for local Meetings and will not be removed by this upgrade.</p>}
        <ErrorNotice error={error || null} onRetry={() => void install()} className="mig-error" />
        <div className="mig-actions">
          <button
            type="button"
            className="btn-primary mig-primary"
            disabled={busy || (installButton && form.installing)}
            onClick={() => act(form.primary.action)}
          >
            {busy || (installButton && form.installing) ? <Spinner size={13} /> : <PrimaryIcon size={14} />}
            {form.primary.label}
          </button>
          {form.secondary && (
            <button type="button" className="btn-secondary mig-secondary" disabled={busy || (installButton && form.installing)} onClick={() => act(form.secondary!.action)}>
              {form.secondary.label}
            </button>
          )}
        </div>
      </>
    );
  }

  return (
    <div className="mig-overlay" data-testid="speech-setup-dialog" data-state={state}>
      <div
        ref={card}
        className="mig-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={state === 'loading' ? undefined : TITLE_ID}
        aria-label={state === 'loading' ? 'Checking installed speech models' : undefined}
        tabIndex={-1}
        onKeyDown={keepFocus}
      >
        {body}
      </div>
    </div>
  );
}
