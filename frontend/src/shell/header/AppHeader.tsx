import { useEffect, useRef, useState, type ReactNode, type Ref } from 'react';
import { invoke, onVocabToast, onVoiceError } from '../commandWrappers';
import { AlertIcon, BarsMark, BellIcon, BookIcon, LogOutIcon, MoonIcon, SparkleIcon, StarIcon, SunIcon, UserIcon } from '../icons';
import type { ResolvedTheme } from '../theme';
import { disconnectEnterprise, getConnection } from '../workspace/connection';
import { ReasonDetails } from '../ReasonDetails';
import { accountInfo, avatarInitial, avatarTooltip, safeAvatarUrl, signInNotKeptDetail, signInNotKeptText, type AccountInfo } from './account';
import { DisconnectConfirm } from '../../views/workspace/DisconnectConfirm';
import {
  addNotification,
  fromVocabToast,
  fromVoiceError,
  relativeTime,
  unreadBadge,
  type HeaderNotification,
  type HeaderNotificationKind,
} from './notifications';
import { useFocusFirst, usePopoverDismiss } from './usePopover';

export function ThemeToggle({ theme, toggle }: { theme: ResolvedTheme; toggle: () => void }) {
  const label = `Switch to ${theme === 'dark' ? 'light' : 'dark'} mode`;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={theme === 'dark'}
      className="hdr-theme"
      data-theme-state={theme}
      aria-label={label}
      title={label}
      onClick={toggle}
    >
      <span className="hdr-theme-icon hdr-theme-icon--sun">
        <SunIcon size={12} />
      </span>
      <span className="hdr-theme-icon hdr-theme-icon--moon">
        <MoonIcon size={12} />
      </span>
      <span className="hdr-theme-knob" aria-hidden="true" />
    </button>
  );
}

const KIND_ICON: Record<HeaderNotificationKind, { className: string; icon: ReactNode }> = {
  error: { className: 'hdr-note-icon hdr-note-icon--error', icon: <AlertIcon size={13} /> },
  'vocab-starred': { className: 'hdr-note-icon hdr-note-icon--star', icon: <StarIcon size={13} /> },
  'vocab-removed': { className: 'hdr-note-icon hdr-note-icon--muted', icon: <BookIcon size={13} /> },
  info: { className: 'hdr-note-icon hdr-note-icon--info', icon: <SparkleIcon size={13} /> },
};

export interface NotificationsPopoverProps {
  entries: HeaderNotification[];
  onClear: () => void;
  onClose: () => void;
  popoverRef?: Ref<HTMLDivElement>;
}

export function NotificationsPopover({ entries, onClear, popoverRef }: NotificationsPopoverProps) {
  const now = Date.now();
  return (
    <div className="hdr-popover hdr-popover--notes" role="dialog" aria-label="Notifications" ref={popoverRef} tabIndex={-1}>
      <div className="hdr-popover-head">
        <span className="hdr-popover-title">
          <BarsMark size={14} />
          Notifications
        </span>
        {entries.length > 0 && (
          <button type="button" className="hdr-link" onClick={onClear}>
            Clear all
          </button>
        )}
      </div>
      {entries.length === 0 ? (
        <div className="hdr-empty">
          <BarsMark size={22} className="hdr-empty-mark" />
          <p className="hdr-empty-title">You’re all caught up.</p>
          <p className="hdr-empty-desc">Learning updates and recording issues will land here.</p>
        </div>
      ) : (
        <ul className="hdr-note-list">
          {entries.map((entry) => (
            <li key={entry.id} className="hdr-note" data-kind={entry.kind}>
              <span className={KIND_ICON[entry.kind].className}>{KIND_ICON[entry.kind].icon}</span>
              <div className="hdr-note-text">
                <p className="hdr-note-title">{entry.title}</p>
                <p className="hdr-note-body">{entry.body}</p>
                <p className="hdr-note-time tabular-nums">{relativeTime(entry.timestamp, now)}</p>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Avatar({ info, size }: { info: AccountInfo; size: 'sm' | 'lg' }) {
  const address = safeAvatarUrl(info.avatarUrl);
  const [failed, setFailed] = useState<string | null>(null);
  if (address && failed !== address) {
    return (
      <img
        className={`hdr-avatar hdr-avatar--${size}`}
        src={address}
        alt=""
        referrerPolicy="no-referrer"
        onError={() => setFailed(address)}
      />
    );
  }
  if (size === 'lg') {
    return (
      <span className={`hdr-avatar hdr-avatar--${size}`}>
        <UserIcon size={16} />
      </span>
    );
  }
  return <span className={`hdr-avatar hdr-avatar--${size}`}>{avatarInitial(info)}</span>;
}

export interface AccountPopoverProps {
  info: AccountInfo;
  onLogout: () => void;
  onClose: () => void;
  popoverRef?: Ref<HTMLDivElement>;
}

// Asked each time the popover opens: the sentence for a sign-in this run cannot keep, if any,
// with the store's own reason.
function useSignInNotKept(): { text: string; detail: string | null } | null {
  const [text, setText] = useState<{ text: string; detail: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    invoke('get_credential_store', {}).then(
      (answer) => {
        const sentence = signInNotKeptText(answer);
        if (live) setText(sentence ? { text: sentence, detail: signInNotKeptDetail(answer) } : null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return text;
}

export function AccountPopover({ info, onLogout, popoverRef }: AccountPopoverProps) {
  // Disconnecting signs out and returns to set-up: the menu item asks first.
  const [confirming, setConfirming] = useState(false);
  const notKept = useSignInNotKept();
  return (
    <div className="hdr-popover hdr-popover--account" role="dialog" aria-label="Account" ref={popoverRef} tabIndex={-1}>
      <div className="hdr-account">
        <Avatar info={info} size="lg" />
        <div className="hdr-account-text">
          <p className="hdr-account-name">{info.displayName || info.email || 'Workspace user'}</p>
          <p className="hdr-account-org">{info.orgName || 'Enterprise workspace'}</p>
        </div>
      </div>
      {notKept && (
        <div className="hdr-account-note" role="note" data-testid="sign-in-not-kept">
          <p>{notKept.text}</p>
          {notKept.detail && <ReasonDetails reason={notKept.detail} />}
        </div>
      )}
      <div className="hdr-popover-rule" />
      {confirming ? (
        <DisconnectConfirm orgName={info.orgName} onCancel={() => setConfirming(false)} onConfirm={onLogout} />
      ) : (
        <button type="button" className="hdr-menu-item hdr-menu-item--danger" onClick={() => setConfirming(true)}>
          <LogOutIcon size={14} />
          Disconnect workspace
        </button>
      )}
    </div>
  );
}

export interface AppHeaderProps {
  theme: ResolvedTheme;
  toggleTheme: () => void;
  onEnterpriseDisconnect: () => void;
}

type Open = 'none' | 'notifications' | 'account';

// The top bar above the content: a drag strip, the theme switch, the bell and the account.
export function AppHeader({ theme, toggleTheme, onEnterpriseDisconnect }: AppHeaderProps) {
  const [entries, setEntries] = useState<HeaderNotification[]>([]);
  const [open, setOpen] = useState<Open>('none');
  const [info, setInfo] = useState<AccountInfo>(() => accountInfo(getConnection()));
  const bellRef = useRef<HTMLButtonElement>(null);
  const avatarRef = useRef<HTMLButtonElement>(null);
  const notesRef = useRef<HTMLDivElement>(null);
  const accountRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const add = (content: ReturnType<typeof fromVoiceError> | null) => {
      if (content) setEntries((list) => addNotification(list, content, Date.now()));
    };
    const offToast = onVocabToast((payload) => add(fromVocabToast(payload)));
    const offError = onVoiceError((error) => add(fromVoiceError(error.payload)));
    return () => {
      offToast();
      offError();
    };
  }, []);

  const notesOpen = open === 'notifications';
  useEffect(() => {
    if (notesOpen && entries.some((e) => !e.read)) setEntries((list) => list.map((e) => (e.read ? e : { ...e, read: true })));
  }, [notesOpen, entries]);

  const close = () => setOpen('none');
  usePopoverDismiss(notesOpen, close, notesRef, bellRef);
  usePopoverDismiss(open === 'account', close, accountRef, avatarRef);
  useFocusFirst(notesOpen, notesRef);
  useFocusFirst(open === 'account', accountRef);

  const logout = async () => {
    setOpen('none');
    avatarRef.current?.focus();
    await disconnectEnterprise();
    setInfo(accountInfo(getConnection()));
    onEnterpriseDisconnect();
  };

  const badge = unreadBadge(entries);
  return (
    <header className="hdr-root drag-region" data-drag-region>
      <div className="hdr-drag" />
      <div className="hdr-actions">
        <ThemeToggle theme={theme} toggle={toggleTheme} />
        <div className="hdr-anchor">
          <button
            ref={bellRef}
            type="button"
            className="hdr-icon-btn"
            title="Notifications"
            aria-label={badge ? `Notifications, ${badge} unread` : 'Notifications'}
            aria-haspopup="dialog"
            aria-expanded={notesOpen}
            onClick={() => setOpen(notesOpen ? 'none' : 'notifications')}
          >
            <BellIcon size={16} />
            {badge && (
              <span className="hdr-badge tabular-nums" data-testid="bell-badge">
                {badge}
              </span>
            )}
          </button>
          {notesOpen && <NotificationsPopover entries={entries} onClear={() => setEntries([])} onClose={close} popoverRef={notesRef} />}
        </div>
        <div className="hdr-anchor">
          <button
            ref={avatarRef}
            type="button"
            className="hdr-avatar-btn"
            title={avatarTooltip(info)}
            aria-label={`Account: ${avatarTooltip(info)}`}
            aria-haspopup="dialog"
            aria-expanded={open === 'account'}
            onClick={() => setOpen(open === 'account' ? 'none' : 'account')}
          >
            <Avatar info={info} size="sm" />
          </button>
          {open === 'account' && <AccountPopover info={info} onLogout={() => void logout()} onClose={close} popoverRef={accountRef} />}
        </div>
      </div>
    </header>
  );
}
