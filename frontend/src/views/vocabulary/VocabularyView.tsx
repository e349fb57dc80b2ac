// The Vocabulary page: the words Tolvane learned to spell right, each with its learned fixes.
// Add, pin, edit and delete (with undo) go to the core; the list follows the vocabulary cache, so
// words learned in the background appear by themselves.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  addVocabularyTerm,
  checkNotificationPermission,
  deleteVocabularyTerm,
  patchVocabularyTerm,
  requestNotifications,
  resetAllVocabulary,
  starVocabularyTerm,
} from '../../shell/commandWrappers';
import { errorText } from '../../shell/errors';
import { ReadFailure } from '../ReadFailure';
import { CloseIcon } from '../../shell/icons';
import { PlusGlyph, RefreshGlyph, SearchGlyph } from '../history/glyphs';
import { ChoiceMenu } from '../history/menus';
import { ViewToastStack, useViewToasts, type ViewToast } from '../history/ViewToasts';
import { vocabularyCache, type AliasRow, type VocabRow } from '../vocabularyCache';
import { TermCard } from './TermCard';
import { TermEditor } from './TermEditor';
import {
  ADD_FIELD_LIMIT,
  FLASH_MS,
  MAX_TERM_LENGTH,
  SORT_OPTIONS,
  addDecision,
  filterTerms,
  headerLine,
  sortTerms,
  termViews,
  type EditorFields,
  type StatusFilter,
  type TermSort,
  type TermView,
} from './termRules';
import '../history/history.css';
import './vocabulary.css';

export const UNDO_MS = 5_000;

interface Pending {
  timer: ReturnType<typeof setTimeout>;
  commit: () => void;
}

function VocabularySection({
  title,
  hint,
  views,
  render,
}: {
  title: string;
  hint: string;
  views: TermView[];
  render: (view: TermView) => ReactNode;
}) {
  if (views.length === 0) return null;
  return (
    <section className="vx-section" aria-label={title}>
      <h3 className="vx-section-head">
        <span className="vx-section-title">{title}</span>
        <span className="vx-section-count">{views.length}</span>
        <span className="vx-section-hint">{hint}</span>
      </h3>
      <div className="vx-cards">{views.map(render)}</div>
    </section>
  );
}

function askNotificationPermission() {
  void (async () => {
    try {
      if ((await checkNotificationPermission()) !== 'granted') await requestNotifications();
    } catch {
      // The answer is not needed here; asking early only spares a prompt later.
    }
  })();
}

export function VocabularyView() {
  const initial = vocabularyCache.getState();
  const [terms, setTerms] = useState<VocabRow[]>(() => initial.terms ?? []);
  const [fixes, setFixes] = useState<AliasRow[]>(() => initial.aliases ?? []);
  const [loading, setLoading] = useState(() => initial.terms === null || initial.aliases === null);
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState<StatusFilter>('all');
  const [sort, setSort] = useState<TermSort>('fixes');
  const [editing, setEditing] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [addText, setAddText] = useState('');
  const [adding, setAdding] = useState(false);
  const [flashed, setFlashed] = useState<string | null>(null);
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  // Why the vocabulary could not be read, while no terms are held to show instead.
  const [readError, setReadError] = useState<unknown>(null);
  const [retrying, setRetrying] = useState(false);
  const { toasts, queue } = useViewToasts('vocabulary');
  const toast = useCallback((t: ViewToast) => queue.push(t), [queue]);
  const pending = useRef(new Map<string, Pending>());
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  const [now, setNow] = useState(() => Date.now());

  const take = useCallback((list: VocabRow[] | null, aliases: AliasRow[] | null) => {
    if (list) setTerms(list.filter((row) => !pending.current.has(row.term)));
    if (aliases) setFixes(aliases);
    setNow(Date.now());
    setLoading(false);
  }, []);

  const load = useCallback(
    async (force = false) => {
      if (force) setRetrying(true);
      const state = await vocabularyCache.load({ force }).catch((error: unknown) => ({ terms: null, aliases: null, readError: error }));
      if (!live.current) return;
      setRetrying(false);
      const terms = state.terms ?? [];
      setReadError(terms.length === 0 ? state.readError : null);
      take(terms, state.aliases ?? []);
    },
    [take],
  );

  useEffect(() => {
    live.current = true;
    const follow = () => {
      const state = vocabularyCache.getState();
      if (state.terms && state.aliases && !state.stale) {
        setReadError(null);
        take(state.terms, state.aliases);
      }
    };
    follow();
    const off = vocabularyCache.subscribe(follow);
    void load(false);
    askNotificationPermission();
    const deletions = pending.current;
    return () => {
      live.current = false;
      off();
      const commits = [...deletions.values()];
      deletions.clear();
      for (const entry of commits) {
        clearTimeout(entry.timer);
        entry.commit();
      }
      if (flashTimer.current) clearTimeout(flashTimer.current);
    };
  }, [load, take]);

  const views = useMemo(() => termViews(terms, fixes), [terms, fixes]);
  const filtered = useMemo(() => filterTerms(views, search, status), [views, search, status]);
  const sorted = useMemo(() => sortTerms(filtered.shown, sort), [filtered, sort]);
  const editingView = editing === null ? null : (views.find((v) => v.row.term === editing) ?? null);

  // The editor follows its term; once the term is gone the dialog goes too.
  useEffect(() => {
    if (editing !== null && editingView === null) setEditing(null);
  }, [editing, editingView]);

  const flash = (term: string) => {
    setFlashed(term);
    if (flashTimer.current) clearTimeout(flashTimer.current);
    flashTimer.current = setTimeout(() => setFlashed(null), FLASH_MS);
  };

  const putFirst = (row: VocabRow) => setTerms((list) => [row, ...list.filter((r) => r.term !== row.term)]);

  const add = async () => {
    if (adding) return;
    const decision = addDecision(addText, terms);
    if (decision.kind === 'nothing') return;
    if (decision.kind === 'too-long') {
      toast({ kind: 'error', title: 'That word is too long', line: `Keep it under ${MAX_TERM_LENGTH} characters.`, durationMs: 4_000 });
      return;
    }
    if (decision.kind === 'duplicate') {
      setAddText('');
      setSearch('');
      setStatus('all');
      flash(decision.existing);
      toast({ kind: 'info', title: `“${decision.existing}” is already in your vocabulary`, durationMs: 3_500 });
      return;
    }
    const term = decision.term;
    setAdding(true);
    try {
      await addVocabularyTerm(term);
      vocabularyCache.invalidate();
      setAddText('');
      putFirst({ term, weight: 1.5, use_count: 0, last_used: Date.now(), source: 'manual', meaning: null, term_type: null, example_context: null });
      flash(term);
      toast({
        kind: 'success',
        title: `Added “${term}”`,
        line: 'It\u2019ll hint the polish model now; it learns to fix mishearings as you correct it.',
        durationMs: 5_000,
        action: {
          label: 'Undo',
          run: () => {
            setTerms((list) => list.filter((r) => r.term !== term));
            void deleteVocabularyTerm(term).catch(() => {});
          },
        },
      });
    } catch (err) {
      toast({ kind: 'error', title: 'Couldn’t add that word', line: errorText(err), durationMs: 5_000 });
    } finally {
      if (live.current) setAdding(false);
    }
  };

  const remove = (view: TermView) => {
    const { row } = view;
    const term = row.term;
    if (pending.current.has(term)) return;
    setTerms((list) => list.filter((r) => r.term !== term));
    if (editing === term) setEditing(null);
    const commit = () => {
      pending.current.delete(term);
      deleteVocabularyTerm(term).then(
        () => {
          vocabularyCache.invalidate();
          if (live.current) void load(true);
        },
        (err) => {
          if (live.current) putFirst(row);
          toast({ kind: 'error', title: `Couldn’t delete “${term}”`, line: errorText(err), durationMs: 5_000 });
        },
      );
    };
    pending.current.set(term, { timer: setTimeout(commit, UNDO_MS), commit });
    const count = view.fixes.length;
    toast({
      kind: 'info',
      title: `Deleted “${term}”`,
      line: count > 0 ? `Also removes ${count} learned fix${count === 1 ? '' : 'es'}.` : undefined,
      durationMs: UNDO_MS,
      action: {
        label: 'Undo',
        run: () => {
          const entry = pending.current.get(term);
          if (!entry) return;
          clearTimeout(entry.timer);
          pending.current.delete(term);
          putFirst(row);
        },
      },
    });
  };

  const togglePin = async (row: VocabRow) => {
    const pinned = row.source === 'starred';
    setTerms((list) =>
      list.map((r) => (r.term === row.term ? { ...r, source: pinned ? 'manual' : 'starred', weight: pinned ? 1.5 : 3 } : r)),
    );
    try {
      await starVocabularyTerm(row.term);
      vocabularyCache.invalidate();
      if (!pinned)
        toast({ kind: 'success', title: `Pinned “${row.term}”`, line: 'Kept prominent for local speech and polish hints.', durationMs: 3_500 });
    } catch (err) {
      if (live.current) void load(false);
      toast({ kind: 'error', title: 'Couldn’t update that word', line: errorText(err), durationMs: 5_000 });
    }
  };

  const save = async (term: string, fields: EditorFields): Promise<boolean> => {
    try {
      await patchVocabularyTerm(term, { meaning: fields.meaning.trim(), term_type: fields.termType, example_context: fields.example.trim() });
      vocabularyCache.invalidate();
      if (live.current) void load(true);
      toast({ kind: 'success', title: 'Saved', durationMs: 2_500 });
      return true;
    } catch (err) {
      toast({ kind: 'error', title: 'Couldn’t save', line: errorText(err), durationMs: 5_000 });
      return false;
    }
  };

  const reset = async () => {
    setResetting(true);
    // A reset takes every term anyway; pending deletions are dropped, not sent.
    for (const entry of pending.current.values()) clearTimeout(entry.timer);
    pending.current.clear();
    try {
      await resetAllVocabulary();
      vocabularyCache.invalidate();
      setTerms([]);
      setFixes([]);
      setConfirmReset(false);
      toast({ kind: 'success', title: 'Learning reset', line: 'Vocabulary, learned fixes and preferences were cleared.', durationMs: 4_500 });
    } catch (err) {
      toast({ kind: 'error', title: 'Couldn’t reset learning', line: errorText(err), durationMs: 5_000 });
    } finally {
      if (live.current) setResetting(false);
    }
  };

  const toggleExpanded = (term: string) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(term)) next.delete(term);
      else next.add(term);
      return next;
    });

  const card = (view: TermView) => (
    <TermCard
      key={view.row.term}
      view={view}
      now={now}
      expanded={expanded.has(view.row.term)}
      flashed={flashed === view.row.term}
      onToggleFixes={() => toggleExpanded(view.row.term)}
      onOpen={() => setEditing(view.row.term)}
      onPin={() => void togglePin(view.row)}
      onDelete={() => remove(view)}
    />
  );

  const trimmedLength = addText.trim().length;
  const query = search.trim();

  let body;
  if (loading) {
    body = (
      <div className="vx-cards" data-state="loading">
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <div key={i} className="vx-card vx-card--skeleton" aria-hidden="true">
            <div className="skeleton" style={{ height: 13, width: `${36 + ((i * 17) % 30)}%` }} />
            <div className="skeleton" style={{ height: 10, width: '22%', marginTop: 9 }} />
          </div>
        ))}
      </div>
    );
  } else if (terms.length === 0 && readError !== null) {
    body = <ReadFailure title="Couldn’t read your vocabulary" error={readError} retrying={retrying} onRetry={() => void load(true)} />;
  } else if (terms.length === 0) {
    body = (
      <div className="hx-empty" data-state="empty">
        <div className="hx-empty-title">Nothing learned yet</div>
        <div className="hx-empty-desc">
          Dictate, and when Tolvane mishears a name just fix it — it learns the correction and auto-applies it next time. Or add a word above to get started.
        </div>
      </div>
    );
  } else {
    const statusButtons: { value: StatusFilter; label: string; count: number }[] = [
      { value: 'all', label: 'All', count: filtered.counts.all },
      { value: 'correcting', label: 'Correcting', count: filtered.counts.correcting },
      { value: 'idle', label: 'Idle', count: filtered.counts.idle },
    ];
    body = (
      <>
        <div className="hx-toolbar">
          <label className="hx-search">
            <SearchGlyph size={13} />
            <input
              className="hx-search-input"
              type="text"
              placeholder="Search words or mishearings…"
              aria-label="Search words or mishearings"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search !== '' ? (
              <button type="button" className="hx-search-clear" title="Clear search" aria-label="Clear search" onClick={() => setSearch('')}>
                <CloseIcon size={11} />
              </button>
            ) : null}
          </label>
          {/* The filters, the sort and Refresh move as one row, so a narrow window never strands one. */}
          <div className="vx-toolbar-controls">
          <div className="vx-seg" role="group" aria-label="Status">
            {statusButtons
              .filter((b) => b.value === 'all' || b.count > 0)
              .map((b) => (
                <button
                  key={b.value}
                  type="button"
                  className={`vx-seg-btn${status === b.value ? ' vx-seg-btn--on' : ''}`}
                  aria-pressed={status === b.value}
                  onClick={() => setStatus(b.value)}
                >
                  {b.label}
                  <span className="vx-seg-count">{b.count}</span>
                </button>
              ))}
          </div>
          <ChoiceMenu<TermSort> label="Sort" value={sort} options={SORT_OPTIONS} minWidth={150} onChange={setSort} />
          <button type="button" className="hx-icon-btn hx-refresh" title="Refresh" aria-label="Refresh" onClick={() => void load(false)}>
            <RefreshGlyph size={14} />
          </button>
          </div>
        </div>
        {sorted.length === 0 ? (
          <div className="hx-empty" data-state="no-matches">
            <div className="hx-empty-title">{query !== '' ? `Nothing matches “${search}”.` : `No ${status} terms.`}</div>
            <button
              type="button"
              className="btn-ghost hx-empty-btn"
              onClick={() => {
                setSearch('');
                setStatus('all');
              }}
            >
              Clear filters
            </button>
          </div>
        ) : status === 'all' && query === '' ? (
          <div className="vx-sections" data-state="sections">
            <VocabularySection
              title="Correcting"
              hint="fixing your dictation now"
              views={sorted.filter((v) => v.status === 'correcting' || v.status === 'starred')}
              render={card}
            />
            <VocabularySection
              title="Not yet active"
              hint="no fix learned — correct once in use"
              views={sorted.filter((v) => v.status !== 'correcting' && v.status !== 'starred')}
              render={card}
            />
          </div>
        ) : (
          <div className="vx-cards" data-state="list">
            {sorted.map(card)}
          </div>
        )}
      </>
    );
  }

  return (
    <div className="hx-root vx-root" data-view-page="vocabulary">
      <div className="hx-header">
        <div className="hx-subtitle" data-testid="vocabulary-summary">
          {headerLine(views)}
        </div>
        {terms.length > 0 && !confirmReset ? (
          <button type="button" className="hx-head-btn" onClick={() => setConfirmReset(true)}>
            Reset learning
          </button>
        ) : null}
      </div>
      {confirmReset ? (
        <div className="vx-reset" role="alertdialog" aria-label="Reset all learning data?">
          <div className="vx-reset-title">Reset all learning data?</div>
          <p className="vx-reset-text">
            This permanently deletes all {terms.length} term{terms.length === 1 ? '' : 's'}, every learned fix, and learned preferences. Your API keys,
            settings, and recording history are not affected. This can’t be undone.
          </p>
          <div className="vx-reset-actions">
            <button type="button" className="hx-head-btn hx-head-btn--danger" disabled={resetting} onClick={() => void reset()}>
              {resetting ? 'Resetting…' : 'Yes, reset everything'}
            </button>
            <button type="button" className="hx-head-btn" disabled={resetting} onClick={() => setConfirmReset(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : null}
      <div className="vx-add">
        <div className="vx-add-row">
          <div className="vx-add-field">
            <PlusGlyph size={13} />
            <input
              className="hx-search-input"
              type="text"
              maxLength={ADD_FIELD_LIMIT}
              placeholder="Add a name, brand or word Tolvane keeps getting wrong…"
              aria-label="Add a word"
              value={addText}
              onChange={(e) => setAddText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void add();
                }
              }}
            />
            {addText !== '' ? (
              <span className={`vx-add-count${trimmedLength > MAX_TERM_LENGTH ? ' vx-add-count--over' : ''}`}>
                {trimmedLength}/{MAX_TERM_LENGTH}
              </span>
            ) : null}
          </div>
          <button type="button" className="vx-btn vx-btn--primary" disabled={trimmedLength === 0 || adding} onClick={() => void add()}>
            {adding ? 'Adding…' : 'Add'}
          </button>
        </div>
        <div className="vx-add-hint">Most words land here on their own — Tolvane learns a fix each time you correct it while dictating.</div>
      </div>
      {body}
      {editingView ? (
        <TermEditor
          key={editingView.row.term}
          view={editingView}
          onClose={() => setEditing(null)}
          onSave={(fields) => save(editingView.row.term, fields)}
          onPin={() => void togglePin(editingView.row)}
          onDelete={() => {
            setEditing(null);
            remove(editingView);
          }}
        />
      ) : null}
      <ViewToastStack toasts={toasts} queue={queue} />
    </div>
  );
}
