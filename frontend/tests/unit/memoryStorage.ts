// A local storage for tests in Node: a Map, or one whose every call throws.
export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
}

export class BrokenStorage implements Storage {
  get length(): number {
    throw new Error('storage disabled');
  }
  clear(): void {
    throw new Error('storage disabled');
  }
  getItem(): string | null {
    throw new Error('storage disabled');
  }
  key(): string | null {
    throw new Error('storage disabled');
  }
  removeItem(): void {
    throw new Error('storage disabled');
  }
  setItem(): void {
    throw new Error('storage disabled');
  }
}

export function installStorage(storage: Storage = new MemoryStorage()): Storage {
  (globalThis as { localStorage?: Storage }).localStorage = storage;
  return storage;
}

export function removeStorage(): void {
  delete (globalThis as { localStorage?: Storage }).localStorage;
}
