// How the assistant page reads the thread list: search, titles, times and the key hints.
import { relativeShort } from '../meetingText';
import { formatShortcut } from '../recordKeys';

export interface ThreadEntry {
  id: string;
  title?: string | null;
  preview?: string | null;
  lastMessageAt?: string | null;
  updatedAt?: string | null;
  createdAt?: string | null;
}

export interface ThreadMessage {
  id: string;
  role: string;
  content: string;
}

export interface ThreadDetail {
  title?: string | null;
  messages: ThreadMessage[];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// Entries without an id cannot be opened, so they are left out.
export function asThreads(list: unknown[]): ThreadEntry[] {
  return list.filter((t): t is ThreadEntry => t !== null && typeof t === 'object' && typeof (t as ThreadEntry).id === 'string');
}

export function asDetail(value: unknown): ThreadDetail | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as { title?: unknown; messages?: unknown };
  const messages = Array.isArray(v.messages)
    ? v.messages
        .filter((m) => m !== null && typeof m === 'object')
        .map((m, i) => {
          const r = m as Record<string, unknown>;
          return { id: text(r.id) || `m${i}`, role: text(r.role), content: text(r.content) };
        })
    : [];
  return { title: typeof v.title === 'string' ? v.title : null, messages };
}

export function filterThreads(threads: ThreadEntry[], search: string): ThreadEntry[] {
  const query = search.trim().toLowerCase();
  if (query === '') return threads;
  return threads.filter((t) => text(t.title).toLowerCase().includes(query) || text(t.preview).toLowerCase().includes(query));
}

export const entryTitle = (thread: ThreadEntry): string => text(thread.title) || 'Untitled chat';

export function detailTitle(detail: ThreadDetail | null, active: ThreadEntry | undefined): string {
  return text(detail?.title) || text(active?.title) || 'New chat';
}

export function threadTime(thread: ThreadEntry, now: number): string {
  return relativeShort(thread.lastMessageAt || thread.updatedAt || thread.createdAt || null, now);
}

export function keyLabels(platform: string | null | undefined): { hold: string; newChat: string } {
  const shown = platform || 'macos';
  return { hold: formatShortcut('ctrl', shown), newChat: formatShortcut('ctrl+n', shown) };
}
