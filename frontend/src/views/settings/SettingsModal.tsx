// The settings window: a modal dialog with the section list on the left and one section on the
// right. Closing it discards the section container and every unsaved edit with it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import '../../styles/settings.css';
import { CheckIcon } from '../../shell/icons';
import { createPermissionActions } from '../../shell/permissionActions';
import type { AppSnapshot } from '../../shell/types';
import type { PermissionCallbacks } from './PermissionsSection';
import { BellIcon, BuildingIcon, ChipIcon, CloseIcon, InfoIcon, KeyboardIcon, PaletteIcon, RefreshIcon, ShieldIcon } from './icons';
import { DEFAULT_SECTION, NAV_SECTIONS, sectionInfo, type SettingsSectionId } from './sections';
import { SettingsContent, useAppVersion, type SettingsCommonProps } from './SettingsContent';

export interface SettingsModalProps extends SettingsCommonProps {
  open: boolean;
  onClose: () => void;
  initialSection?: string;
}

const NAV_ICONS: Partial<Record<SettingsSectionId, ReactNode>> = {
  appearance: <PaletteIcon />,
  hotkeys: <KeyboardIcon />,
  models: <ChipIcon />,
  notifications: <BellIcon />,
  permissions: <ShieldIcon />,
  enterprise: <BuildingIcon />,
  about: <InfoIcon />,
};

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

export function SettingsModal(props: SettingsModalProps) {
  if (!props.open) return null;
  return createPortal(<OpenSettings {...props} />, document.body);
}

function OpenSettings({ open: _open, onClose, initialSection, ...common }: SettingsModalProps) {
  const [section, setSection] = useState<string>(initialSection ?? DEFAULT_SECTION);
  const [refreshKey, setRefreshKey] = useState(0);
  // One scroller holds every section: each one starts at its top, not where the last one was left.
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [section]);
  const version = useAppVersion();
  const navRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const dialogRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    setSection(initialSection ?? DEFAULT_SECTION);
  }, [initialSection]);

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);

  // The keyboard starts in the dialog, and comes back to where it was when the dialog closes.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    dialogRef.current?.focus();
    return () => before?.focus?.();
  }, []);

  const onNavKey = (event: KeyboardEvent, at: number) => {
    const step = event.key === 'ArrowDown' ? 1 : event.key === 'ArrowUp' ? -1 : 0;
    const edge = event.key === 'Home' ? 0 : event.key === 'End' ? NAV_SECTIONS.length - 1 : null;
    if (step === 0 && edge === null) return;
    event.preventDefault();
    const next = edge ?? (at + step + NAV_SECTIONS.length) % NAV_SECTIONS.length;
    navRefs.current[next]?.focus();
    setSection(NAV_SECTIONS[next].id);
  };

  // Tab stays inside the dialog while it is open, as the window beneath is covered.
  const keepFocusInside = (event: KeyboardEvent) => {
    if (event.key !== 'Tab' || !dialogRef.current) return;
    const stops = [...dialogRef.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0);
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === dialogRef.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const info = sectionInfo(section);
  return (
    <div
      className="settings-modal-backdrop st-backdrop"
      data-testid="settings-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialogRef}
        className="settings-modal-dialog st-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        tabIndex={-1}
        data-section={section}
        onKeyDown={keepFocusInside}
      >
        <nav className="st-nav" aria-label="Settings sections">
          <div className="st-nav-title">Settings</div>
          <div className="st-nav-list">
            {NAV_SECTIONS.map((s, i) => {
              const active = s.id === section;
              return (
                <button
                  key={s.id}
                  ref={(el) => {
                    navRefs.current[i] = el;
                  }}
                  type="button"
                  className={active ? 'st-nav-item active' : 'st-nav-item'}
                  aria-current={active ? 'page' : undefined}
                  onClick={() => setSection(s.id)}
                  onKeyDown={(e) => onNavKey(e, i)}
                >
                  <span className="st-nav-icon">{NAV_ICONS[s.id]}</span>
                  {s.navLabel}
                </button>
              );
            })}
          </div>
          <div className="st-nav-foot">
            <span data-testid="settings-version">Tolvane v{version ?? '…'}</span>
            <span className="st-nav-synced" role="img" title="Preferences synced locally" aria-label="Preferences synced locally">
              <CheckIcon size={12} />
            </span>
          </div>
        </nav>
        <div className="st-main">
          <header className="st-main-head">
            <div className="st-main-titles">
              <h2 className="st-main-title">{info?.title ?? ''}</h2>
              <p className="st-main-subtitle">{info?.subtitle ?? ''}</p>
            </div>
            <div className="st-main-actions">
              <button type="button" className="btn-secondary" onClick={() => setRefreshKey((k) => k + 1)}>
                <RefreshIcon size={13} /> Refresh
              </button>
              <button type="button" className="btn-secondary" onClick={onClose}>
                <CloseIcon size={13} /> Close
              </button>
            </div>
          </header>
          <div className="st-main-scroll" ref={scroller}>
            <SettingsContent {...common} section={section} hideHeader embedded refreshKey={refreshKey} />
          </div>
        </div>
      </div>
    </div>
  );
}

export interface SettingsWindowProps extends Omit<SettingsModalProps, keyof PermissionCallbacks> {
  setSnapshot: (snapshot: AppSnapshot) => void;
  setErrorText: (text: string) => void;
}

// The main window's settings dialog with the permission requests wired to the snapshot.
export function SettingsWindow({ setSnapshot, setErrorText, ...props }: SettingsWindowProps) {
  const actions = useMemo(() => createPermissionActions({ setSnapshot, setErrorText }), [setSnapshot, setErrorText]);
  useEffect(() => () => actions.dispose(), [actions]);
  return (
    <SettingsModal
      {...props}
      onMicrophone={() => void actions.onMicrophone()}
      onAccessibility={() => void actions.onAccessibility()}
      onInputMonitoring={() => void actions.onInputMonitoring()}
      onScreenRecording={() => void actions.onScreenRecording()}
      onRefreshPermissions={() => void actions.onRefreshPermissions()}
    />
  );
}
