// Application identities and icons by application key, resolved once per page. A lookup that
// found nothing is remembered as nothing: asking again would only repeat the same miss.
import { useEffect, useState } from 'react';
import { getAppIcon, getAppIdentity } from '../shell/commandWrappers';

export interface AppIdentity {
  key: string;
  name: string;
  category: string;
  icon: string | null;
}

export class KeyedOnceCache<T> {
  private readonly resolved = new Map<string, T | null>();
  private readonly pending = new Map<string, Promise<T | null>>();

  constructor(private readonly fetch: (key: string) => Promise<T | null>) {}

  has(key: string): boolean {
    return this.resolved.has(key);
  }

  peek(key: string): T | null | undefined {
    return this.resolved.get(key);
  }

  get(key: string): Promise<T | null> {
    if (key.trim() === '') return Promise.resolve(null);
    if (this.resolved.has(key)) return Promise.resolve(this.resolved.get(key) ?? null);
    const waiting = this.pending.get(key);
    if (waiting) return waiting;
    const run = this.fetch(key)
      .catch(() => null)
      .then((value) => {
        this.resolved.set(key, value ?? null);
        this.pending.delete(key);
        return value ?? null;
      });
    this.pending.set(key, run);
    return run;
  }
}

function asIdentity(key: string, value: unknown): AppIdentity | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  return {
    key: typeof v.key === 'string' ? v.key : key,
    name: typeof v.name === 'string' ? v.name : '',
    category: typeof v.category === 'string' ? v.category : '',
    icon: typeof v.icon === 'string' && v.icon !== '' ? v.icon : null,
  };
}

export const appIdentityCache = new KeyedOnceCache<AppIdentity>(async (key) => asIdentity(key, await getAppIdentity(key)));
export const appIconCache = new KeyedOnceCache<string>(async (key) => {
  const icon = await getAppIcon(key);
  return typeof icon === 'string' && icon !== '' ? icon : null;
});

// The identity for a view: drawn at once when known, else fetched; an answer for a key the view
// has moved away from, or for a view that is gone, is dropped.
export function useAppIdentity(key: string | null | undefined): AppIdentity | null {
  const k = (key ?? '').trim();
  const [state, setState] = useState<{ key: string; value: AppIdentity | null }>(() => ({
    key: k,
    value: appIdentityCache.peek(k) ?? null,
  }));
  useEffect(() => {
    let live = true;
    if (appIdentityCache.has(k)) {
      setState({ key: k, value: appIdentityCache.peek(k) ?? null });
      return;
    }
    void appIdentityCache.get(k).then((value) => {
      if (live) setState({ key: k, value });
    });
    return () => {
      live = false;
    };
  }, [k]);
  return state.key === k ? state.value : (appIdentityCache.peek(k) ?? null);
}
