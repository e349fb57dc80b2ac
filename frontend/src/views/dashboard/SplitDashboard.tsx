// The split dashboard: pace, totals and apps on the left; the last two days' dictations, sharing
// one player, on the right.
import { useMemo } from 'react';
import { AppIcon } from '../AppIcon';
import { useAppIdentity } from '../appIdentityCache';
import { appDisplayName, fallbackAppName } from '../displayRules';
import { RecentDictationRow } from './RecentDictationRow';
import { useClipPlayer } from './audioPlayback';
import { paceComparison, splitFigures, withSeparators, type AppCountRow } from './dashboardFigures';
import type { LayoutProps } from './EditorialDashboard';
import { useDashboardRows } from './useDashboardRows';

function AppLine({ row }: { row: AppCountRow }) {
  const identity = useAppIdentity(row.key);
  const name = row.key === null ? row.label : appDisplayName(row.key, identity);
  return (
    <li className="dash-app-line" data-testid="app-count-row">
      <AppIcon appKey={row.key} label={name} size={22} radius={6} fallbackSize={12} />
      <span className="dash-app-line-name">{name}</span>
      <span className="dash-mono dash-app-line-count">{withSeparators(row.count)}</span>
    </li>
  );
}

export function SplitSkeleton() {
  return (
    <div className="dash-split" aria-hidden="true" data-testid="dashboard-skeleton" data-layout="split">
      <div className="dash-split-left">
        <div className="dash-card dash-pace">
          <div className="skeleton" style={{ height: 10, width: 150 }} />
          <div className="skeleton" style={{ height: 30, width: 110, marginTop: 12 }} />
          <div className="dash-spark">
            {Array.from({ length: 10 }, (_, i) => (
              <div key={i} className="skeleton" style={{ height: 10 + ((i * 23) % 26) }} />
            ))}
          </div>
        </div>
        <div className="dash-split-pair">
          {[0, 1].map((i) => (
            <div key={i} className="dash-card">
              <div className="skeleton" style={{ height: 10, width: 60 }} />
              <div className="skeleton" style={{ height: 24, width: 80, marginTop: 10 }} />
            </div>
          ))}
        </div>
        <div className="dash-card">
          <div className="skeleton" style={{ height: 10, width: 90 }} />
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="skeleton" style={{ height: 18, marginTop: 12 }} />
          ))}
        </div>
      </div>
      <div className="dash-card dash-recent dash-recent--skeleton">
        <div className="skeleton" style={{ height: 12, width: 120 }} />
        {Array.from({ length: 7 }, (_, i) => (
          <div key={i} className="skeleton" style={{ height: 46, marginTop: 10 }} />
        ))}
      </div>
    </div>
  );
}

export function SplitDashboard({ avgWpm, now, refreshKey, onNavigate, onDownloaded }: LayoutProps) {
  const { rows, loaded } = useDashboardRows(refreshKey);
  const player = useClipPlayer();
  const figures = useMemo(() => splitFigures(rows, now, fallbackAppName), [rows, now]);

  if (!loaded) return <SplitSkeleton />;

  const last = figures.spark.length - 1;
  return (
    <div className="dash-split" data-testid="dashboard-split">
      <div className="dash-split-left">
        <section className="dash-card dash-pace" aria-label="Pace">
          <div className="dash-card-kicker">Avg pace · last 10 recordings</div>
          <div className="dash-pace-value">
            <span className="dash-pace-number">{avgWpm}</span>
            <span className="dash-pace-unit">wpm</span>
            <span className="dash-pace-compare">{paceComparison(avgWpm)}</span>
          </div>
          {rows.length === 0 ? (
            <p className="dash-card-note">Need 10 recordings for the trend</p>
          ) : (
            <div className="dash-spark" data-testid="spark">
              {figures.spark.map((height, i) => (
                <div
                  key={i}
                  className={`dash-spark-bar${i === last ? ' is-newest' : i % 2 === 1 ? ' is-odd' : ' is-even'}`}
                  style={{ height }}
                />
              ))}
            </div>
          )}
        </section>
        <div className="dash-split-pair">
          <section className="dash-card" aria-label="Words">
            <div className="dash-card-kicker">Words</div>
            <div className="dash-card-value">{withSeparators(figures.words)}</div>
            <div className="dash-card-sub">{withSeparators(figures.dictations)} dictations</div>
          </section>
          <section className="dash-card" aria-label="Time saved">
            <div className="dash-card-kicker">Time saved</div>
            <div className="dash-card-value">
              {withSeparators(figures.minutesSaved)}
              <span className="dash-metric-unit">min</span>
            </div>
            <div className="dash-card-sub">vs. typing</div>
          </section>
        </div>
        <section className="dash-card dash-apps" aria-label="Fixes by app">
          <div className="dash-card-kicker">Fixes by app</div>
          {figures.apps.length === 0 ? (
            <p className="dash-card-note">We’ll track which apps you dictate into the most.</p>
          ) : (
            <ul className="dash-app-lines">
              {figures.apps.map((row) => (
                <AppLine key={row.key ?? `:${row.label}`} row={row} />
              ))}
            </ul>
          )}
        </section>
      </div>
      <section className="dash-card dash-recent" aria-label="Recent dictations">
        <header className="dash-recent-head">
          <span className="dash-recent-title">Recent dictations</span>
          <span className="dash-recent-count">Last 2 days · {figures.recentCount}</span>
        </header>
        <div className="dash-recent-body">
          {figures.recent.length === 0 ? (
            <p className="dash-card-note">Nothing yet today or yesterday. Your dictations will land here.</p>
          ) : (
            figures.recent.map((group) => (
              <div key={group.key} className="dash-recent-group">
                <div className="dash-recent-label">{group.label}</div>
                <ul className="dash-recent-list">
                  {group.records.map((record) => (
                    <RecentDictationRow
                      key={record.id}
                      record={record}
                      playing={player.playingId === record.id}
                      onPlay={() => player.play(record.id)}
                      onDownloaded={onDownloaded}
                    />
                  ))}
                </ul>
              </div>
            ))
          )}
        </div>
        <button type="button" className="dash-recent-foot" onClick={() => onNavigate('history')}>
          See full history →
        </button>
      </section>
    </div>
  );
}
