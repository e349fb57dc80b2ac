// The Buckets page: every app the user dictates into, as cards in one column per bucket; a card
// moves by drag and drop or through its ⋯ menu, which also serves the keyboard.
import { useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { ProfileHeader } from '../learnings/LearningsView';
import {
  bucketColumns,
  bucketLabel,
  plural,
  profileFailureText,
  profileFallbackName,
  type AppDetails,
  type BucketApp,
} from '../learnings/profileRules';
import { profileStore, useProfileHalf } from '../learnings/profileStore';
import '../learnings/learnings.css';
import './buckets.css';

export const BUCKETS_EMPTY_TEXT = 'Dictate into your apps and they’ll show up here, grouped by bucket.';
const SUBTITLE = 'How your apps are grouped — use a card’s ⋯ menu (or drag it) to re-file';

function MoveMenu({ targets, onMove, onClose }: { targets: string[]; onMove: (bucket: string) => void; onClose: (refocus: boolean) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose(true);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (event.key === 'Home' || event.key === 'End') {
      event.preventDefault();
      items[event.key === 'Home' ? 0 : items.length - 1]?.focus();
    }
  };
  return (
    <div
      ref={ref}
      className="bk-menu"
      role="menu"
      aria-label="Move to another bucket"
      onKeyDown={onKeyDown}
      onBlur={(event) => {
        // Tabbing past the last entry leaves the menu, and that closes it; focus going to the
        // card's own ⋯ button is left to that button's toggle.
        const anchor = ref.current?.parentElement;
        if (!anchor?.contains(event.relatedTarget as Node | null)) onClose(false);
      }}
    >
      {targets.map((bucket) => (
        <button key={bucket} type="button" role="menuitem" className="bk-menu-item" onClick={() => onMove(bucket)}>
          Move to {bucketLabel(bucket)}
        </button>
      ))}
    </div>
  );
}

function AppCard({
  app,
  details,
  buckets,
  dragging,
  menuOpen,
  onToggleMenu,
  onCloseMenu,
  onMove,
  onDragStart,
  onDragEnd,
}: {
  app: BucketApp;
  details: AppDetails | undefined;
  buckets: string[];
  dragging: boolean;
  menuOpen: boolean;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onMove: (bucket: string) => void;
  onDragStart: (event: DragEvent<HTMLElement>) => void;
  onDragEnd: () => void;
}) {
  const name = details?.name || profileFallbackName(app.app_key);
  const count = app.count ?? 0;
  const button = useRef<HTMLButtonElement>(null);
  return (
    <li
      className={`bk-card${dragging ? ' bk-card--dragging' : ''}`}
      draggable
      data-app={app.app_key}
      onDragStart={onDragStart}
      onDragEnd={onDragEnd}
    >
      <span className="bk-icon" aria-hidden="true">
        {details?.icon ? <img src={details.icon} alt="" /> : null}
      </span>
      <span className="bk-card-text">
        <span className="bk-card-name">{name}</span>
        <span className="bk-card-count">{plural(count, 'dictation')}</span>
      </span>
      <span className={`bk-source${app.source === 'user' ? ' bk-source--user' : ''}`}>{app.source === 'user' ? 'you' : 'AI'}</span>
      <span className="bk-menu-anchor" data-menu-anchor>
        <button
          ref={button}
          type="button"
          className="bk-more"
          title="Move to another bucket"
          aria-label={`Move ${name} to another bucket`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={onToggleMenu}
        >
          ⋯
        </button>
        {menuOpen && (
          <MoveMenu
            targets={buckets.filter((b) => b !== app.bucket_key)}
            onMove={onMove}
            onClose={(refocus) => {
              onCloseMenu();
              if (refocus) button.current?.focus();
            }}
          />
        )}
      </span>
    </li>
  );
}

export function BucketsView() {
  const state = useProfileHalf(
    (listener) => profileStore.subscribeBuckets(listener),
    () => profileStore.bucketState(),
    () => profileStore.loadBuckets(),
  );
  const [dragged, setDragged] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);

  // A click anywhere outside the open menu and its button closes it.
  useEffect(() => {
    if (menuFor === null) return;
    const close = (event: MouseEvent) => {
      if (!(event.target as Element | null)?.closest?.('[data-menu-anchor]')) setMenuFor(null);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menuFor]);

  const move = (appKey: string, bucketKey: string) => {
    setMenuFor(null);
    // The store has already put the card back when the core refuses.
    profileStore.setAppBucket(appKey, bucketKey).catch(() => {});
  };

  const known = state.apps !== undefined;
  const subtitle = `${SUBTITLE}${state.refreshing && known ? ' · refreshing' : ''}`;
  let body;
  if (state.apps === null) {
    body = (
      <section className="lx-panel lx-panel--notice" role="status">
        <p>{profileFailureText('app buckets', state.error)}</p>
      </section>
    );
  } else if (state.apps === undefined) {
    body = (
      <div className="bk-row" aria-busy="true">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="bk-column" aria-hidden="true">
            <div className="skeleton bk-skel-head" />
            <div className="skeleton bk-skel-card" />
            <div className="skeleton bk-skel-card" />
          </div>
        ))}
      </div>
    );
  } else if (state.apps.length === 0) {
    body = (
      <section className="lx-panel lx-panel--notice" role="status">
        <p>{BUCKETS_EMPTY_TEXT}</p>
      </section>
    );
  } else {
    const buckets = state.buckets ?? [];
    body = (
      <div className="bk-row">
        {bucketColumns(buckets, state.apps).map((column) => (
          <section
            key={column.key}
            className={`bk-column${target === column.key ? ' bk-column--target' : ''}`}
            data-bucket={column.key}
            aria-label={column.label}
            onDragOver={(event) => {
              event.preventDefault();
              event.dataTransfer.dropEffect = 'move';
              if (target !== column.key) setTarget(column.key);
            }}
            onDragLeave={(event) => {
              if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
              setTarget((current) => (current === column.key ? null : current));
            }}
            onDrop={(event) => {
              event.preventDefault();
              setTarget(null);
              const appKey = dragged ?? event.dataTransfer.getData('text/plain');
              if (appKey) move(appKey, column.key);
              setDragged(null);
            }}
          >
            <header className="bk-column-head">
              <h2>{column.label}</h2>
              <span className="bk-column-count">{column.apps.length}</span>
            </header>
            {column.apps.length === 0 ? (
              <p className="bk-drop-hint">Drop apps here</p>
            ) : (
              <ul className="bk-cards">
                {column.apps.map((app) => (
                  <AppCard
                    key={app.app_key}
                    app={app}
                    details={state.details[app.app_key]}
                    buckets={buckets}
                    dragging={dragged === app.app_key}
                    menuOpen={menuFor === app.app_key}
                    onToggleMenu={() => setMenuFor((open) => (open === app.app_key ? null : app.app_key))}
                    onCloseMenu={() => setMenuFor(null)}
                    onMove={(bucket) => move(app.app_key, bucket)}
                    onDragStart={(event) => {
                      event.dataTransfer.setData('text/plain', app.app_key);
                      event.dataTransfer.effectAllowed = 'move';
                      setDragged(app.app_key);
                    }}
                    onDragEnd={() => {
                      setDragged(null);
                      setTarget(null);
                    }}
                  />
                ))}
              </ul>
            )}
          </section>
        ))}
      </div>
    );
  }
  return (
    <div className="lx-page bk-page" data-testid="buckets">
      <ProfileHeader title="Buckets" subtitle={subtitle} />
      {body}
    </div>
  );
}
