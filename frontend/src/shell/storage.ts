// Local storage that never throws: a failed or missing read gives null, a failed write or
// removal is ignored. The storage is looked up at each call, so a window always reads the value
// another window wrote last.
function store(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // a full or disabled storage loses the value; callers carry on
  }
}

export function removeStored(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // as above
  }
}

// JSON under a key: null when absent or unparsable.
export function readStoredJson(key: string): unknown {
  const text = readStored(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// A stored decimal number; missing, unreadable or not finite reads as 0.
export function readStoredNumber(key: string): number {
  const text = readStored(key);
  if (text === null || text.trim() === '') return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}
