// The speech model step: checking, the cloud-locked card, or the assigned local model with its
// download.
import { ErrorNotice } from '../../../shell/ErrorNotice';
import type { CloudReadiness } from '../../../shell/cloudReadiness';
import { Spinner } from '../../../shell/icons';
import { LocalModelDownloadCard } from '../SetupCards';
import { CloudGlyph, WaveGlyph } from '../glyphs';
import { NEMOTRON_KEY, isCloudLocked, type SetupPolicy } from '../speechSetup';
import { localModelName, localSizeHint, machineWord, textPlatform } from '../stepTexts';

export interface ModelStepProps {
  policy: SetupPolicy | null;
  // What the speech runtime says of the cloud path; none: not asked (checking).
  cloudReadiness?: CloudReadiness;
  checking: boolean;
  modelError: string;
  ready: boolean;
  sizeBytes: number;
  percent: number | null;
  downloadBusy: boolean;
  saving: boolean;
  saveError: string;
  onRetry: () => void;
  onDownload: () => void;
  onCancel: () => void;
  onContinueCloud: () => void;
  onContinueLocal: () => void;
  platform?: string | null;
}

export function ModelStep(props: ModelStepProps) {
  const { policy } = props;
  if (!policy) {
    if (!props.checking && props.modelError) {
      return (
        <div className="onb-stack" data-model-state="failed">
          <ErrorNotice error={props.modelError} onRetry={props.onRetry} />
          <button type="button" className="btn-secondary btn-lg onb-primary" onClick={props.onRetry}>
            Try again
          </button>
        </div>
      );
    }
    return (
      <div className="onb-checking" data-model-state="checking" role="status">
        <Spinner size={14} /> Reading device details…
      </div>
    );
  }
  if (isCloudLocked(policy)) {
    const readiness = props.cloudReadiness ?? { state: 'checking' };
    return (
      <div className="onb-stack" data-model-state="cloud" data-cloud-readiness={readiness.state}>
        <div className="onb-row onb-row--highlight">
          <span className="ico-wrap">
            <CloudGlyph />
          </span>
          <div>
            <div className="row-title">Whisper Large V3 Turbo</div>
            <div className="row-desc">
              Tolvane securely sends the finished recording to DeepInfra when you release the key. An internet connection is required.
            </div>
          </div>
        </div>
        {readiness.state === 'checking' && (
          <div className="onb-checking" role="status">
            <Spinner size={14} /> Checking cloud speech…
          </div>
        )}
        {(readiness.state === 'no-key' || readiness.state === 'failed') && (
          <p className="onb-error-line" role="alert">
            {readiness.text}
          </p>
        )}
        <button type="button" className="btn-primary btn-lg onb-primary" onClick={props.onContinueCloud}>
          Continue
        </button>
      </div>
    );
  }
  const name = localModelName(policy);
  const hint = localSizeHint(policy);
  const machine = machineWord(textPlatform(props.platform ?? policy.platform));
  // One action: until the model is in, the main button is its download.
  const downloading = !props.ready && (props.percent !== null || props.downloadBusy);
  const label = props.saving ? 'Saving…' : props.ready ? 'Continue' : downloading ? `Downloading ${name}…` : `Download ${name} · ${hint}`;
  return (
    <div className="onb-stack" data-model-state={props.ready ? 'ready' : props.percent !== null ? 'downloading' : 'not-ready'}>
      <div className="onb-row onb-row--highlight">
        <span className="ico-wrap onb-model-badge">
          <WaveGlyph />
        </span>
        <div className="row-title">{name}</div>
        <span className="accent-pill">Recommended</span>
      </div>
      <p className="onb-note">
        Tolvane selected this model from your {machine}’s processor and RAM. It is the required local setup for dictation and avoids cloud speech usage by default.
      </p>
      <LocalModelDownloadCard
        name={name}
        installed={props.ready}
        sizeBytes={props.sizeBytes}
        sizeHint={hint}
        percent={props.percent}
        busy={props.downloadBusy}
        error={props.modelError}
        onDownload={props.onDownload}
        onCancel={props.onCancel}
        canCancel={policy.local_model !== NEMOTRON_KEY}
        offerDownload={false}
      />
      <button
        type="button"
        className="btn-primary btn-lg onb-primary"
        disabled={props.saving || downloading}
        onClick={props.ready ? props.onContinueLocal : props.onDownload}
      >
        {props.saving && <Spinner size={13} />}
        {label}
      </button>
      {props.saveError && (
        <p className="onb-error-line" role="alert">
          {props.saveError}
        </p>
      )}
    </div>
  );
}

