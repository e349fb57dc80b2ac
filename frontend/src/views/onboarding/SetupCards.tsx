// The cards of the permissions and model steps. They know nothing of permissions or models: the
// owner gives them the state and the actions. The browser-context card alone keeps its own
// preference, because it is a setting of the program and no system grant.
import { useEffect, useState, type ReactNode } from 'react';
import { ErrorNotice } from '../../shell/ErrorNotice';
import { getDesktopPrefs, requestBrowserAutomation, setDesktopPrefs } from '../../shell/commandWrappers';
import { CheckIcon, CloseIcon, ExternalIcon, Spinner } from '../../shell/icons';
import { ChipGlyph, DownloadGlyph, GlobeGlyph } from './glyphs';
import { downloadCardLabel } from './stepTexts';

export interface PermissionCardProps {
  icon: ReactNode;
  title: string;
  description: ReactNode;
  granted: boolean;
  onAllow: () => void;
  onOpenSettings?: () => void;
  // Where nothing is granted but something is found or checked ("Found", "Check again").
  readyLabel?: string;
  actionLabel?: string;
}

export function PermissionCard({ icon, title, description, granted, onAllow, onOpenSettings, readyLabel, actionLabel }: PermissionCardProps) {
  const [tried, setTried] = useState(false);
  return (
    <div className="onb-perm-wrap" data-permission={title} data-granted={granted ? 'true' : 'false'}>
      <div className="onb-row">
        <span className="ico-wrap">{icon}</span>
        <div>
          <div className="row-title">{title}</div>
          <div className="row-desc">{description}</div>
        </div>
        {granted ? (
          <span className="onb-granted">
            <CheckIcon size={11} />
            {readyLabel ?? 'Granted'}
          </span>
        ) : (
          <button
            type="button"
            className="btn-secondary onb-allow"
            aria-label={actionLabel ? `${actionLabel}: ${title}` : `Allow ${title}`}
            onClick={() => {
              setTried(true);
              onAllow();
            }}
          >
            {actionLabel ?? 'Allow'}
          </button>
        )}
      </div>
      {!granted && onOpenSettings && (
        <button type="button" className="onb-perm-settings-link" onClick={onOpenSettings}>
          {tried ? 'Didn’t work? Open System Settings' : 'Open System Settings'}
          <ExternalIcon size={11} />
        </button>
      )}
    </div>
  );
}

export const BROWSER_CONTEXT_DESCRIPTION =
  'Remember which website you dictate into — the domain only (e.g. mail.example.com), stored on this Mac. You can change this anytime in Settings.';

// Enabling runs read, write, show, then asks for browser automation; any failure stops it quietly.
export async function enableBrowserContext(show: () => void): Promise<void> {
  try {
    const prefs = await getDesktopPrefs();
    await setDesktopPrefs({ ...prefs, browser_context_enabled: true });
    show();
    await requestBrowserAutomation();
  } catch (err) {
    console.warn('[onboarding] browser context not enabled', err);
  }
}

export function BrowserContextCard() {
  const [granted, setGranted] = useState(false);
  useEffect(() => {
    let live = true;
    getDesktopPrefs().then(
      (prefs) => {
        if (live && prefs?.browser_context_enabled === true) setGranted(true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const enable = () => void enableBrowserContext(() => setGranted(true));
  return (
    <PermissionCard
      icon={<GlobeGlyph />}
      title="Browser context (optional)"
      description={BROWSER_CONTEXT_DESCRIPTION}
      granted={granted}
      onAllow={enable}
      onOpenSettings={enable}
    />
  );
}

export interface LocalModelDownloadCardProps {
  name: string;
  installed: boolean;
  sizeBytes: number;
  sizeHint: string;
  percent: number | null;
  busy: boolean;
  error: string;
  onDownload: () => void;
  // Off: the card offers no Download button of its own, as where the screen's main button downloads.
  offerDownload?: boolean;
  onCancel: () => void;
  canCancel?: boolean;
}

export function LocalModelDownloadCard(props: LocalModelDownloadCardProps) {
  const { name, installed, sizeBytes, sizeHint, percent, busy, error, onDownload, onCancel, canCancel = true, offerDownload = true } = props;
  const downloading = percent !== null && !installed;
  let action: ReactNode;
  if (installed) {
    action = (
      <span className="onb-granted">
        <CheckIcon size={11} />
        Installed
      </span>
    );
  } else if (downloading && canCancel) {
    action = (
      <button type="button" className="btn-secondary onb-allow" onClick={onCancel}>
        <CloseIcon size={11} />
        Cancel
      </button>
    );
  } else if (downloading) {
    action = (
      <span className="onb-model-busy">
        <Spinner size={12} /> Downloading
      </span>
    );
  } else if (!offerDownload) {
    action = null;
  } else {
    action = (
      <button type="button" className="btn-secondary onb-allow" disabled={busy} onClick={onDownload}>
        {busy ? <Spinner size={12} /> : <DownloadGlyph size={12} />}
        Download
      </button>
    );
  }
  return (
    <div className="onb-model-card" data-testid="local-model-card" data-installed={installed ? 'true' : 'false'}>
      <div className="onb-row">
        <span className="ico-wrap onb-model-badge">
          <ChipGlyph size={15} />
        </span>
        <div className="row-title">{downloadCardLabel(name, installed, sizeBytes, sizeHint, downloading)}</div>
        {action}
      </div>
      {downloading && (
        <div className="onb-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? 0} aria-label={`Downloading ${name}`}>
          <div className="onb-progress-track">
            <div className="onb-progress-fill" style={{ width: `${Math.max(4, percent ?? 0)}%` }} />
          </div>
          <div className="onb-progress-text">Downloading {percent}%</div>
        </div>
      )}
      <ErrorNotice error={error} onRetry={onDownload} />
    </div>
  );
}
