import { useEffect, useRef, useState } from 'react';
import { openExternal, sendInviteEmail } from './commandWrappers';
import { CheckIcon, CloseIcon, GiftIcon, Spinner } from './icons';
import { inviteMailto, isInviteAddress } from './mainRules';
import { SITE_URL } from './settings';

type SendState = { kind: 'idle' } | { kind: 'sending' } | { kind: 'sent' } | { kind: 'error'; message: string };

export const INVITE_FOCUS_DELAY_MS = 60;
export const INVITE_CLOSE_DELAY_MS = 1100;
const SEND_FAILED = "Couldn't send right now. Try again in a moment.";

export function InviteDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [address, setAddress] = useState('');
  const [state, setState] = useState<SendState>({ kind: 'idle' });
  const field = useRef<HTMLInputElement>(null);
  // Each opening is its own session: a send still under way when the dialog closes is discarded.
  const session = useRef(0);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    session.current += 1;
    setAddress('');
    setState({ kind: 'idle' });
    const returnTo = document.activeElement as HTMLElement | null;
    const focus = setTimeout(() => field.current?.focus(), INVITE_FOCUS_DELAY_MS);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      session.current += 1;
      clearTimeout(focus);
      window.removeEventListener('keydown', onKey);
      returnTo?.focus?.();
    };
  }, [open]);

  // The field was disabled while sending, which took the focus away: give it back for a retry.
  useEffect(() => {
    if (state.kind === 'error') field.current?.focus();
  }, [state.kind]);

  useEffect(() => {
    if (state.kind !== 'sent') return;
    const timer = setTimeout(() => closeRef.current(), INVITE_CLOSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [state.kind]);

  if (!open) return null;

  const trimmed = address.trim();
  const valid = isInviteAddress(trimmed);
  const invalidShown = trimmed !== '' && !valid;
  const canSend = valid && state.kind !== 'sending' && state.kind !== 'sent';

  const send = async () => {
    if (!canSend) return;
    const mine = session.current;
    setState({ kind: 'sending' });
    try {
      const answer = await sendInviteEmail(trimmed);
      if (answer?.status === 'fallback_mailto') {
        const opened = await openExternal(inviteMailto(trimmed, SITE_URL));
        if (!opened) throw new Error('the mail link did not open');
      }
      if (session.current === mine) setState({ kind: 'sent' });
    } catch {
      if (session.current === mine) setState({ kind: 'error', message: SEND_FAILED });
    }
  };

  return (
    <div
      className="invite-backdrop"
      data-testid="invite-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="invite-card" role="dialog" aria-modal="true" aria-labelledby="invite-title">
        <button type="button" className="invite-close" aria-label="Close" title="Close" onClick={onClose}>
          <CloseIcon size={14} />
        </button>
        <div className="invite-badge" aria-hidden="true">
          <GiftIcon size={18} />
        </div>
        <h2 id="invite-title" className="invite-title">
          Invite a friend
        </h2>
        <p className="invite-desc">
          Tolvane is free while we're early. If someone in your life would love it, send them a note.
        </p>
        <input
          ref={field}
          className="input invite-field"
          type="email"
          autoComplete="email"
          placeholder="friend@example.com"
          aria-label="Friend's e-mail address"
          aria-invalid={invalidShown}
          data-invalid={invalidShown ? 'true' : 'false'}
          value={address}
          disabled={state.kind === 'sending'}
          onChange={(event) => {
            setAddress(event.target.value);
            if (state.kind === 'error') setState({ kind: 'idle' });
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              void send();
            }
          }}
        />
        {state.kind === 'error' && (
          <p className="invite-error" role="alert">
            {state.message}
          </p>
        )}
        <button type="button" className="btn-primary btn-lg invite-send" disabled={!canSend} onClick={() => void send()}>
          {state.kind === 'sending' ? (
            <>
              <Spinner size={14} /> Sending…
            </>
          ) : state.kind === 'sent' ? (
            <>
              <CheckIcon size={14} /> Sent
            </>
          ) : (
            'Send invite'
          )}
        </button>
        <p className="invite-foot">A short note from Tolvane. No account needed.</p>
      </div>
    </div>
  );
}
