// The header's in-app notification list: what each core event adds, the unread badge and the
// relative times.
export type HeaderNotificationKind = 'error' | 'vocab-starred' | 'vocab-removed' | 'info';

export interface HeaderNotification {
  id: string;
  kind: HeaderNotificationKind;
  title: string;
  body: string;
  timestamp: number;
  read: boolean;
}

export type NotificationContent = Pick<HeaderNotification, 'kind' | 'title' | 'body'>;

export const NOTIFICATIONS_KEPT = 50;

const NOTHING_RECORDED = /no\s*(speech|audio)|empty|too short/i;

function field(payload: unknown, key: string): unknown {
  return payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
}

export function fromVocabToast(payload: unknown): NotificationContent | null {
  const kind = field(payload, 'kind');
  const rawTerm = field(payload, 'term');
  const term = typeof rawTerm === 'string' ? rawTerm : '';
  switch (kind) {
    case 'starred':
      return { kind: 'vocab-starred', title: 'Pinned to vocabulary', body: `Tolvane will keep "${term}" even if you stop using it.` };
    case 'removed':
      return { kind: 'vocab-removed', title: 'Removed from vocabulary', body: `Tolvane won’t recognise "${term}" any more.` };
    case 'queued':
      return { kind: 'info', title: 'Noticed your correction', body: `Make this fix once more and Tolvane will remember "${term}".` };
    default:
      return null;
  }
}

export function fromVoiceError(payload: unknown): NotificationContent {
  const raw = field(payload, 'message');
  const message = typeof raw === 'string' ? raw : '';
  if (NOTHING_RECORDED.test(message)) {
    return { kind: 'error', title: 'Nothing recorded', body: 'We didn’t catch any speech. Try again — speak a little closer to the mic.' };
  }
  const audioId = field(payload, 'audio_id');
  const hasAudio = typeof audioId === 'string' ? audioId !== '' : audioId !== undefined && audioId !== null;
  const body = message !== '' ? message : hasAudio ? 'We saved the audio so you can retry it.' : 'Try again in a moment.';
  return { kind: 'error', title: 'Recording didn’t make it', body };
}

export function notificationId(nowMs: number, random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 5; i += 1) suffix += Math.floor(random() * 36).toString(36);
  return `${nowMs}-${suffix}`;
}

// Newest first; the oldest drop off past the limit.
export function addNotification(list: HeaderNotification[], content: NotificationContent, nowMs: number): HeaderNotification[] {
  const entry: HeaderNotification = { ...content, id: notificationId(nowMs), timestamp: nowMs, read: false };
  return [entry, ...list].slice(0, NOTIFICATIONS_KEPT);
}

export function unreadBadge(list: HeaderNotification[]): string | null {
  const unread = list.filter((n) => !n.read).length;
  if (unread === 0) return null;
  return unread > 9 ? '9+' : String(unread);
}

export function relativeTime(timestampMs: number, nowMs: number): string {
  const seconds = Math.max(1, Math.floor((nowMs - timestampMs) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}
