// The insights page: what the locally held history and vocabulary say about the user's habits,
// on two tabs. Tabs and ranges only recompute; the caches are the only source.
import { startTransition, useEffect, useMemo, useState, type KeyboardEvent, type ReactNode } from 'react';
import { isPcPlatform, machineNoun } from '../../shell/platform';
import { BookIcon, SparkleIcon } from '../../shell/icons';
import { AppIcon } from '../AppIcon';
import { useAppIdentity } from '../appIdentityCache';
import { appDisplayName } from '../displayRules';
import { historyCache, type HistoryState } from '../historyCache';
import { vocabularyCache, type VocabularyState } from '../vocabularyCache';
import {
  ArrowRightIcon,
  ClockIcon,
  FlameIcon,
  GaugeIcon,
  MonitorIcon,
  ShieldCheckIcon,
  WaveIcon,
} from '../dashboard/viewIcons';
import {
  INSIGHTS_HISTORY_ROWS,
  activityFigures,
  currentStreak,
  formatCount,
  formatReclaimed,
  formatWords,
  heatMap,
  heatTooltip,
  learningFigures,
  longestStreak,
  termSubline,
  type AppUsage,
  type InsightsRange,
  type InsightsTab,
} from './insightsFigures';
import './insights.css';

const RANGES: { id: InsightsRange; label: string }[] = [
  { id: '30d', label: '30D' },
  { id: '90d', label: '90D' },
  { id: 'all', label: 'All time' },
];

const TABS: { id: InsightsTab; label: string }[] = [
  { id: 'activity', label: 'Activity' },
  { id: 'learning', label: 'Learning' },
];

export function MetricCard({
  icon,
  label,
  value,
  suffix,
  detail,
}: {
  icon: ReactNode;
  label: string;
  value: string;
  suffix?: string;
  detail: string;
}) {
  return (
    <div className="insights-metric-card">
      <div className="insights-metric-label">
        {icon}
        <span>{label}</span>
      </div>
      <div className="insights-metric-value">
        {value}
        {suffix && <small>{suffix}</small>}
      </div>
      <div className="insights-metric-detail">{detail}</div>
    </div>
  );
}

function EmptyNote({ children }: { children: string }) {
  return (
    <div className="insights-empty">
      <SparkleIcon size={18} />
      <p>{children}</p>
    </div>
  );
}

function CardHeading({ kicker, title, icon }: { kicker: string; title: string; icon: ReactNode }) {
  return (
    <div className="insights-card-heading">
      <div>
        <div className="insights-kicker">{kicker}</div>
        <h2>{title}</h2>
      </div>
      <span className="insights-card-icon">{icon}</span>
    </div>
  );
}

export function ConsistencyCard({ records, now }: { records: NonNullable<HistoryState['recordings']>; now: number }) {
  const { cells, current, longest } = useMemo(
    () => ({ cells: heatMap(records, now), current: currentStreak(records, now), longest: longestStreak(records, now) }),
    [records, now],
  );
  return (
    <section className="insights-card" aria-label="Consistency">
      <CardHeading kicker="Last 16 weeks" title="Consistency" icon={<FlameIcon size={16} />} />
      <div className="insights-streak-line">
        <strong data-testid="current-streak">{current} day streak</strong>
        <span data-testid="longest-streak">Longest: {longest} days</span>
      </div>
      <div className="insights-heatmap" role="img" aria-label="Daily dictated words over the last 16 weeks">
        {cells.map((cell) => (
          <span
            key={cell.key}
            className={`insights-heat-cell ${cell.future ? 'heat-level-future' : `heat-level-${cell.level}`}`}
            title={heatTooltip(cell)}
            data-day={cell.key}
            aria-hidden={cell.future || undefined}
          />
        ))}
      </div>
      <div className="insights-heat-legend" aria-hidden="true">
        <span>Less</span>
        {[0, 1, 2, 3, 4].map((level) => (
          <i key={level} className={`heat-level-${level}`} />
        ))}
        <span>More</span>
      </div>
    </section>
  );
}

function AppRow({ app }: { app: AppUsage }) {
  const identity = useAppIdentity(app.key);
  const name = appDisplayName(app.key, identity);
  const category = identity?.category?.trim() ?? '';
  return (
    <li className="insights-app-row">
      <AppIcon appKey={app.key} label={name} size={34} radius={9} fallbackSize={16} />
      <div className="insights-app-main">
        <div className="insights-app-name">{name}</div>
        <div className="insights-app-sub">{category !== '' ? category : `${formatCount(app.sessions)} dictations`}</div>
        <div className="insights-app-track">
          <span style={{ width: `${app.share}%` }} />
        </div>
      </div>
      <div className="insights-app-value">
        <strong>{app.share}%</strong>
        <span>{formatCount(app.words)} words</span>
      </div>
    </li>
  );
}

function rovingKeys<T extends string>(event: KeyboardEvent<HTMLElement>, ids: readonly T[], current: T, choose: (id: T) => void) {
  const at = ids.indexOf(current);
  let next = at;
  if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (at + 1) % ids.length;
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (at - 1 + ids.length) % ids.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = ids.length - 1;
  else return;
  event.preventDefault();
  choose(ids[next]);
  const buttons = event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]');
  buttons[next]?.focus();
}

export function ActivityPanel({
  records,
  range,
  onRange,
  now,
}: {
  records: NonNullable<HistoryState['recordings']>;
  range: InsightsRange;
  onRange: (range: InsightsRange) => void;
  now: number;
}) {
  const figures = useMemo(() => activityFigures(records, range, now), [records, range, now]);
  const days = range === '30d' ? 30 : 90;
  return (
    <div className="insights-reveal insights-panel" role="tabpanel" id="insights-panel-activity" aria-labelledby="insights-tab-activity">
      <div className="insights-toolbar">
        <span data-testid="visible-count">
          {formatCount(figures.visible)} dictation{figures.visible === 1 ? '' : 's'} in this period
        </span>
        <div className="insights-range" role="group" aria-label="Activity range">
          {RANGES.map((r) => (
            <button key={r.id} type="button" aria-pressed={range === r.id} onClick={() => onRange(r.id)}>
              {r.label}
            </button>
          ))}
        </div>
      </div>
      <div className="insights-metric-grid" role="group" aria-label="Usage summary">
        <MetricCard
          icon={<WaveIcon size={13} />}
          label="Words dictated"
          value={formatWords(figures.words)}
          detail={range === 'all' ? 'Across your available history' : `In the last ${days} days`}
        />
        <MetricCard
          icon={<ClockIcon size={13} />}
          label="Time reclaimed"
          value={formatReclaimed(figures.minutesReclaimed)}
          detail="Estimate vs typing at 40 WPM"
        />
        <MetricCard
          icon={<GaugeIcon size={13} />}
          label="Speaking pace"
          value={figures.pace === 0 ? '—' : formatCount(figures.pace)}
          suffix={figures.pace === 0 ? undefined : 'WPM'}
          detail="Weighted by recorded speech"
        />
      </div>
      <div className="insights-two-column">
        <ConsistencyCard records={records} now={now} />
        <section className="insights-card" aria-label="Where your words go">
          <CardHeading kicker="Distribution" title="Where your words go" icon={<MonitorIcon size={16} />} />
          {figures.apps.length === 0 ? (
            <EmptyNote>App usage will appear after your next dictation.</EmptyNote>
          ) : (
            <ul className="insights-app-list">
              {figures.apps.map((app) => (
                <AppRow key={app.key} app={app} />
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}

export function LearningPanel({ terms, aliases }: { terms: NonNullable<VocabularyState['terms']>; aliases: NonNullable<VocabularyState['aliases']> }) {
  const figures = useMemo(() => learningFigures(terms, aliases), [terms, aliases]);
  return (
    <div className="insights-reveal insights-panel" role="tabpanel" id="insights-panel-learning" aria-labelledby="insights-tab-learning">
      <div className="insights-metric-grid" role="group" aria-label="Learning summary">
        <MetricCard
          icon={<BookIcon size={13} />}
          label="Vocabulary"
          value={formatCount(figures.terms)}
          detail={`${formatCount(figures.manual)} added by you · ${formatCount(figures.learned)} learned`}
        />
        <MetricCard
          icon={<ShieldCheckIcon size={13} />}
          label="Active corrections"
          value={formatCount(figures.activeRules)}
          detail="Approved mishearing fixes"
        />
        <MetricCard
          icon={<SparkleIcon size={13} />}
          label="Fixes applied"
          value={formatCount(figures.fixesApplied)}
          detail="Times active rules were used"
        />
      </div>
      <div className="insights-two-column">
        <section className="insights-card" aria-label="Your vocabulary">
          <CardHeading kicker="Recently used" title="Your vocabulary" icon={<BookIcon size={16} />} />
          {figures.recentTerms.length === 0 ? (
            <EmptyNote>Your vocabulary grows when you add a term or approve a correction.</EmptyNote>
          ) : (
            <ul className="insights-term-list">
              {figures.recentTerms.map((term, i) => (
                <li key={`${term.term}:${i}`} className="insights-term-row">
                  <span className="insights-term-badge" aria-hidden="true">
                    {term.term.charAt(0).toUpperCase()}
                  </span>
                  <div className="insights-term-main">
                    <strong>{term.term}</strong>
                    <span>{termSubline(term)}</span>
                  </div>
                  <span className="insights-term-count">{formatCount(typeof term.use_count === 'number' ? term.use_count : 0)} uses</span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section className="insights-card" aria-label="Top correction rules">
          <CardHeading kicker="Working for you" title="Top correction rules" icon={<ArrowRightIcon size={16} />} />
          {figures.topRules.length === 0 ? (
            <EmptyNote>Approved pronunciation fixes will appear here after Tolvane learns one.</EmptyNote>
          ) : (
            <ul className="insights-alias-list">
              {figures.topRules.map((rule, i) => (
                <li key={`${rule.transcript_form}:${i}`} className="insights-alias-row">
                  <span className="insights-alias-from" title={rule.transcript_form}>
                    {rule.transcript_form}
                  </span>
                  <ArrowRightIcon size={13} />
                  <strong className="insights-alias-to" title={rule.correct_form}>
                    {rule.correct_form}
                  </strong>
                  <span className="insights-alias-count">{formatCount(typeof rule.use_count === 'number' ? rule.use_count : 0)}×</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}

export function InsightsSkeleton() {
  return (
    <div className="insights-skeleton" role="status" aria-label="Loading insights" data-testid="insights-skeleton">
      <div className="insights-toolbar" aria-hidden="true">
        <div className="skeleton" style={{ height: 12, width: 160 }} />
        <div className="skeleton" style={{ height: 26, width: 170 }} />
      </div>
      <div className="insights-metric-grid" aria-hidden="true">
        {[0, 1, 2].map((i) => (
          <div key={i} className="skeleton" style={{ height: 104, borderRadius: 14 }} />
        ))}
      </div>
      <div className="insights-two-column" aria-hidden="true">
        <div className="insights-card">
          <div className="skeleton" style={{ height: 12, width: 110 }} />
          <div className="skeleton" style={{ aspectRatio: '16 / 7', width: '100%' }} />
        </div>
        <div className="insights-card">
          {[0, 1, 2, 3, 4].map((i) => (
            <div key={i} className="skeleton" style={{ height: 30 }} />
          ))}
        </div>
      </div>
    </div>
  );
}

interface Held {
  history: HistoryState;
  vocabulary: VocabularyState;
}

const readBoth = (): Held => ({ history: historyCache.getState(), vocabulary: vocabularyCache.getState() });

export function InsightsView({ platform, now: fixedNow }: { platform?: string | null; now?: number }) {
  const [tab, setTab] = useState<InsightsTab>('activity');
  const [range, setRange] = useState<InsightsRange>('30d');
  const [held, setHeld] = useState<Held>(readBoth);
  // A vocabulary read that failed leaves the cache without lists; once it has answered, the page
  // shows them as empty rather than loading for ever.
  const [vocabularyAnswered, setVocabularyAnswered] = useState(false);
  const [now, setNow] = useState(() => fixedNow ?? Date.now());

  useEffect(() => {
    let live = true;
    const reread = () => {
      if (!live) return;
      startTransition(() => {
        setHeld(readBoth());
        if (fixedNow === undefined) setNow(Date.now());
      });
    };
    const offHistory = historyCache.subscribe(reread);
    const offVocabulary = vocabularyCache.subscribe(reread);
    setHeld(readBoth());
    void historyCache.load({ limit: INSIGHTS_HISTORY_ROWS }).catch(() => {});
    void vocabularyCache
      .load()
      .catch(() => null)
      .finally(() => {
        if (live) {
          setVocabularyAnswered(true);
          setHeld(readBoth());
        }
      });
    return () => {
      live = false;
      offHistory();
      offVocabulary();
    };
  }, [fixedNow]);

  const records = held.history.recordings;
  const terms = held.vocabulary.terms ?? (vocabularyAnswered ? [] : null);
  const aliases = held.vocabulary.aliases ?? (vocabularyAnswered ? [] : null);
  const loading = records === null || terms === null || aliases === null;
  const rows = useMemo(() => (records ? records.slice(0, INSIGHTS_HISTORY_ROWS) : []), [records]);
  // The same platform rule as every other PC/Mac text: "Mac" only when the core says macOS.
  const subtitle = isPcPlatform(platform) ? `Your momentum, on this ${machineNoun(platform)}` : 'Your momentum, on this Mac';

  return (
    <div className="insights-page" data-testid="insights" data-tab={tab} data-range={range}>
      <header className="insights-header">
        <div>
          <h1>Insights</h1>
          <p className="insights-subtitle">{subtitle}</p>
        </div>
        <div
          className="insights-tabs"
          role="tablist"
          aria-label="Insights sections"
          onKeyDown={(e) => rovingKeys(e, TABS.map((t) => t.id), tab, setTab)}
        >
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`insights-tab-${t.id}`}
              aria-selected={tab === t.id}
              aria-controls={`insights-panel-${t.id}`}
              tabIndex={tab === t.id ? 0 : -1}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
      </header>
      {loading ? (
        <InsightsSkeleton />
      ) : tab === 'activity' ? (
        <ActivityPanel records={rows} range={range} onRange={setRange} now={now} />
      ) : (
        <LearningPanel terms={terms} aliases={aliases} />
      )}
    </div>
  );
}
