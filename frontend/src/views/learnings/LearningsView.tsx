// The Learnings page: what the workspace has learned about the user, from the profile store.
import {
  insightBucketLabel,
  knowledgePresent,
  lastUpdatedText,
  learningsPanel,
  plural,
  profileFailureText,
  styleEntries,
  type ProfileInsights,
} from './profileRules';
import { profileStore, useProfileHalf } from './profileStore';
import './learnings.css';

export const STILL_LEARNING_TEXT =
  'Keep dictating — after a handful of dictations Tolvane builds a per-app profile and a knowledge base about you, and it shows up here.';

export function ProfileHeader({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <header className="lx-header">
      <h1>{title}</h1>
      <p className="lx-subtitle">{subtitle}</p>
    </header>
  );
}

function StyleBoxes({ data }: { data: ProfileInsights }) {
  const boxes = (data.buckets ?? []).filter((bucket) => styleEntries(bucket).length > 0);
  if ((data.buckets ?? []).length === 0) return null;
  return (
    <section className="lx-styles" aria-label="Your style by context">
      <h2 className="lx-section-title">Your style by context</h2>
      <div className="lx-style-grid">
        {boxes.map((bucket) => (
          <article key={bucket.bucket_key} className="lx-style-box" data-bucket={bucket.bucket_key}>
            <h3>{insightBucketLabel(bucket.bucket_key)}</h3>
            <ul>
              {styleEntries(bucket).map((entry, i) => (
                <li key={i}>{entry}</li>
              ))}
            </ul>
          </article>
        ))}
      </div>
    </section>
  );
}

function KnowledgePanel({ data, refreshing, now }: { data: ProfileInsights; refreshing: boolean; now: number }) {
  const stats = data.run_stats ?? {};
  const runs = stats.run_count ?? 0;
  const skipped = stats.skipped_count ?? 0;
  const updated = lastUpdatedText(stats.last_run_at, now);
  const knowledge = data.knowledge ?? {};
  const chips = [...(knowledge.domains ?? []), ...(knowledge.focus_areas ?? [])];
  return (
    <section className="lx-panel" data-panel="knowledge">
      <div className="lx-panel-head">
        <h2>Knowledge base</h2>
        <span className="lx-label">
          {plural(runs, 'run')}
          {refreshing ? ' · refreshing' : ''}
        </span>
      </div>
      <p className="lx-runs">
        Tolvane has studied your dictation {plural(runs, 'time')}
        {updated !== '' && ` · last updated ${updated}`}
        {skipped > 0 && ` · ${skipped} skipped (nothing new)`}
      </p>
      {knowledgePresent(data.knowledge) && (
        <>
          {knowledge.background ? <p className="lx-background">{knowledge.background}</p> : null}
          {chips.length > 0 && (
            <ul className="lx-chips" aria-label="Domains and focus areas">
              {chips.map((chip, i) => (
                <li key={i} className={i < (knowledge.domains ?? []).length ? 'lx-chip' : 'lx-chip lx-chip--focus'}>
                  {chip}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

export function LearningsView() {
  const state = useProfileHalf(
    (listener) => profileStore.subscribeInsights(listener),
    () => profileStore.insightsState(),
    () => profileStore.loadInsights(),
  );
  const panel = learningsPanel(state.data);
  return (
    <div className="lx-page" data-testid="learnings" data-panel={panel}>
      <ProfileHeader title="Learnings" subtitle="What Tolvane knows about you" />
      {panel === 'failed' && (
        <section className="lx-panel lx-panel--notice" role="status">
          <p>{profileFailureText('learnings', state.error)}</p>
        </section>
      )}
      {panel === 'loading' && (
        <section className="lx-panel" aria-busy="true">
          <div className="skeleton lx-skel-title" aria-hidden="true" />
          <div className="skeleton lx-skel-line" aria-hidden="true" />
          <div className="skeleton lx-skel-line lx-skel-line--short" aria-hidden="true" />
          <div className="lx-chips" aria-hidden="true">
            {[72, 96, 64, 88].map((w) => (
              <span key={w} className="skeleton lx-skel-chip" style={{ width: w }} />
            ))}
          </div>
        </section>
      )}
      {panel === 'still-learning' && (
        <section className="lx-panel lx-panel--warm" data-panel="still-learning">
          <div className="lx-panel-head">
            <h2>Still learning</h2>
            <span className="lx-label lx-label--warm">warming up</span>
          </div>
          <p className="lx-runs">{STILL_LEARNING_TEXT}</p>
        </section>
      )}
      {panel === 'knowledge' && state.data && <KnowledgePanel data={state.data} refreshing={state.refreshing} now={Date.now()} />}
      {(panel === 'knowledge' || panel === 'none') && state.data && <StyleBoxes data={state.data} />}
    </div>
  );
}
