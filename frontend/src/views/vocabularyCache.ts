// One page-wide copy of the vocabulary terms and correction rules. `vocabulary-changed` marks it
// stale; a debounced forced reload follows while some view listens.
import { isShellRuntime, shellInvoke } from '../shell/bridge';
import { onVocabularyChanged } from '../shell/events';
import { ChangeFollowingCache } from './changeFollowingCache';

export interface VocabRow {
  term: string;
  use_count?: number;
  last_used?: number | null;
  source?: string;
  meaning?: string | null;
  [key: string]: unknown;
}

export interface AliasRow {
  transcript_form: string;
  correct_form: string;
  use_count?: number;
  active?: boolean;
  [key: string]: unknown;
}

export interface VocabularyState {
  terms: VocabRow[] | null;
  aliases: AliasRow[] | null;
  total: number;
  refreshing: boolean;
  stale: boolean;
  updatedAt: number | null;
  // Why the last read failed; null once a read succeeds.
  readError: unknown;
}

export const VOCABULARY_FRESH_MS = 60_000;
export const VOCABULARY_DEBOUNCE_MS = 100;

// Both reads reject when the core could not answer.
export interface VocabularyCacheDeps {
  listTerms: () => Promise<{ terms: VocabRow[]; total: number }>;
  listAliases: () => Promise<{ aliases: AliasRow[] }>;
  subscribeChanges: (onChange: () => void) => void;
  now: () => number;
}

export class VocabularyCache extends ChangeFollowingCache {
  private terms: VocabRow[] | null = null;
  private aliases: AliasRow[] | null = null;
  private total = 0;
  private updatedAt: number | null = null;
  private refreshing = false;
  private inFlight: Promise<VocabularyState> | null = null;
  private readError: unknown = null;

  constructor(private readonly deps: VocabularyCacheDeps) {
    super((onChange) => deps.subscribeChanges(onChange), VOCABULARY_DEBOUNCE_MS);
  }

  protected refresh(): Promise<unknown> {
    return this.load({ force: true });
  }

  getState(): VocabularyState {
    return {
      terms: this.terms,
      aliases: this.aliases,
      total: this.total,
      refreshing: this.refreshing,
      stale: this.stale,
      updatedAt: this.updatedAt,
      readError: this.readError,
    };
  }

  load({ force = false }: { force?: boolean } = {}): Promise<VocabularyState> {
    this.ensureSubscription();
    const fresh =
      this.updatedAt !== null && !this.stale && this.deps.now() - this.updatedAt < VOCABULARY_FRESH_MS;
    if (!force && fresh && this.terms !== null && this.aliases !== null) return Promise.resolve(this.getState());
    if (this.inFlight) return this.inFlight;
    const run = this.fetchAndHold()
      .finally(() => {
        this.inFlight = null;
        this.refreshing = false;
        this.notify();
      })
      .then(() => this.getState());
    this.inFlight = run;
    return run;
  }

  private async fetchAndHold(): Promise<void> {
    this.refreshing = true;
    this.notify();
    const generation = this.generation;
    const [terms, aliases] = await Promise.allSettled([this.deps.listTerms(), this.deps.listAliases()]);
    if (terms.status === 'rejected' || aliases.status === 'rejected') {
      // A failed read is not an empty vocabulary: hold on to what is known and stay stale.
      if (terms.status === 'fulfilled') {
        this.terms = terms.value.terms;
        this.total = terms.value.total;
      }
      if (aliases.status === 'fulfilled') this.aliases = aliases.value.aliases;
      this.stale = true;
      this.readError = terms.status === 'rejected' ? terms.reason : (aliases as PromiseRejectedResult).reason;
      return;
    }
    this.terms = terms.value.terms;
    this.total = terms.value.total;
    this.aliases = aliases.value.aliases;
    this.readError = null;
    this.updatedAt = this.deps.now();
    this.stale = generation !== this.generation;
    if (this.stale) this.scheduleRefresh();
  }
}

async function coreList<T>(command: string, field: string, empty: T): Promise<T> {
  if (!isShellRuntime()) return empty;
  const answer = (await shellInvoke(command, {})) as Record<string, unknown> | null;
  if (!answer || !Array.isArray(answer[field])) throw new Error(`${command} answered no ${field} list`);
  return answer as T;
}

export const vocabularyCache = new VocabularyCache({
  listTerms: () => coreList('list_vocabulary', 'terms', { terms: [], total: 0 }),
  listAliases: () => coreList('list_vocabulary_aliases', 'aliases', { aliases: [] }),
  subscribeChanges: (onChange) => {
    onVocabularyChanged(onChange);
  },
  now: () => Date.now(),
});
