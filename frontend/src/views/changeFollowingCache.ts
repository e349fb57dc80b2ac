// What the shared caches do alike: views subscribe to them; the core's change event marks the
// cache stale, tells the views, and, while some view listens, a debounced refresh follows.
export abstract class ChangeFollowingCache {
  protected stale = true;
  // Counts the changes seen, so a load that began before one knows its answer is already stale.
  protected generation = 0;
  private debounce: ReturnType<typeof setTimeout> | null = null;
  private subscribed = false;
  private readonly listeners = new Set<() => void>();

  protected constructor(
    private readonly subscribeChanges: (onChange: () => void) => void,
    private readonly debounceMs: number,
  ) {}

  // The refresh a change brings once the debounce has passed.
  protected abstract refresh(): Promise<unknown>;

  subscribe(listener: () => void): () => void {
    this.ensureSubscription();
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.debounce !== null) {
        clearTimeout(this.debounce);
        this.debounce = null;
      }
    };
  }

  invalidate(): void {
    this.stale = true;
    this.notify();
  }

  protected ensureSubscription(): void {
    if (this.subscribed) return;
    this.subscribed = true;
    this.subscribeChanges(() => {
      this.generation += 1;
      this.stale = true;
      this.notify();
      this.scheduleRefresh();
    });
  }

  protected scheduleRefresh(): void {
    if (this.listeners.size === 0) return;
    if (this.debounce !== null) clearTimeout(this.debounce);
    this.debounce = setTimeout(() => {
      this.debounce = null;
      void this.refresh().catch(() => {});
    }, this.debounceMs);
  }

  protected notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
