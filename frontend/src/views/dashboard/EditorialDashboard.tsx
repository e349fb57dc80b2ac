// The editorial dashboard: one reading column about today — the words and time saved, the guide
// for newcomers, a glance at apps, pace and edits, two weeks of activity and today's dictations.
import { useEffect, useMemo, useState } from 'react';
import { openExternal, getAppIcon } from '../../shell/commandWrappers';
import { BookIcon, ExternalIcon } from '../../shell/icons';
import type { MissingNeed } from '../../shell/dictationReadiness';
import { GUIDE_URL } from '../../shell/settings';
import { readStored, writeStored } from '../../shell/storage';
import { TodayRecordingRow } from './TodayRecordingRow';
import {
  activityBarHeight,
  editorialFigures,
  editorialTitle,
  iconStack,
  minutesUnit,
  todayLabel,
  topAppsText,
  withSeparators,
  type TopApp,
} from './dashboardFigures';
import { fallbackAppName } from '../displayRules';
import { useDashboardRows } from './useDashboardRows';

export const GUIDE_OPENED_KEY = 'hesk:guide-opened';

export interface LayoutProps {
  avgWpm: number;
  now: number;
  historyLength: number;
  refreshKey: number;
  onNavigate: (view: string) => void;
  onDownloaded: (path: string) => void;
  // The first thing dictation needs that the program did not find, if any.
  missing?: MissingNeed | null;
}

function Metric({ label, value, unit, children }: { label: string; value?: string; unit?: string; children?: React.ReactNode }) {
  return (
    <div className="dash-metric">
      <div className="dash-metric-label">{label}</div>
      {children ?? (
        <div className="dash-metric-value">
          {value}
          {unit && <span className="dash-metric-unit">{unit}</span>}
        </div>
      )}
    </div>
  );
}

// Icons fetched straight from the core for the few top apps, again whenever the list changes.
function useTopAppIcons(apps: TopApp[], rowsVersion: unknown): Map<string, string | null> {
  const keys = apps.map((a) => a.key).join('\n');
  const [icons, setIcons] = useState<Map<string, string | null>>(() => new Map());
  useEffect(() => {
    let live = true;
    const list = keys === '' ? [] : keys.split('\n');
    void Promise.all(list.map(async (key) => [key, await getAppIcon(key).catch(() => null)] as const)).then((pairs) => {
      if (!live) return;
      setIcons(new Map(pairs.map(([key, icon]) => [key, typeof icon === 'string' && icon !== '' ? icon : null])));
    });
    return () => {
      live = false;
    };
  }, [keys, rowsVersion]);
  return icons;
}

function TopAppStack({ apps, icons }: { apps: TopApp[]; icons: Map<string, string | null> }) {
  const stack = iconStack(apps.length);
  // An image the webview could not decode shows as the same muted square as a missing one.
  const [broken, setBroken] = useState<ReadonlySet<string>>(() => new Set());
  const width = stack.length === 0 ? 0 : stack[stack.length - 1].left + stack[stack.length - 1].size;
  // Muted squares alone say nothing: without a single icon, the names say which apps these are.
  const anyIcon = stack.some((_, i) => {
    const found = icons.get(apps[i].key) ?? null;
    return found !== null && !broken.has(found);
  });
  return (
    <>
    <div className="dash-stack" style={{ width, height: 34 }}>
      {stack.map((place, i) => {
        const app = apps[i];
        const found = icons.get(app.key) ?? null;
        const icon = found && !broken.has(found) ? found : null;
        const tip = `#${i + 1} · ${app.count} ${app.count === 1 ? 'dictation' : 'dictations'}`;
        return (
          <span
            key={app.key}
            className={`dash-stack-icon${icon ? '' : ' is-missing'}`}
            title={tip}
            data-testid="top-app-icon"
            style={{
              width: place.size,
              height: place.size,
              left: place.left,
              borderRadius: place.radius,
              zIndex: apps.length - i,
              opacity: i === 0 ? 1 : 0.9,
            }}
          >
            {icon && <img src={icon} alt={tip} onError={() => setBroken((prev) => new Set(prev).add(icon))} />}
          </span>
        );
      })}
    </div>
    {!anyIcon && (
      <div className="dash-metric-note" data-testid="top-apps-text">
        {topAppsText(apps.slice(0, stack.length).map((app) => fallbackAppName(app.key)))}
      </div>
    )}
    </>
  );
}

export function EditorialSkeleton() {
  return (
    <div className="dash-editorial" aria-hidden="true" data-testid="dashboard-skeleton" data-layout="editorial">
      <div className="skeleton" style={{ height: 12, width: 130 }} />
      <div className="skeleton" style={{ height: 28, width: '72%', marginTop: 14 }} />
      <div className="skeleton" style={{ height: 28, width: '48%', marginTop: 8 }} />
      <div className="dash-glance" style={{ marginTop: 26 }}>
        {[0, 1, 2].map((i) => (
          <div key={i} className="skeleton" style={{ height: 76 }} />
        ))}
      </div>
      <div className="dash-bars dash-bars--skeleton" style={{ marginTop: 26 }}>
        {Array.from({ length: 14 }, (_, i) => (
          <div key={i} className="skeleton" style={{ height: 20 + ((i * 37) % 60) }} />
        ))}
      </div>
      <div style={{ marginTop: 26, display: 'grid', gap: 10 }}>
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="skeleton" style={{ height: 44 }} />
        ))}
      </div>
    </div>
  );
}

export function EditorialDashboard({ avgWpm, now, historyLength, onNavigate: _onNavigate, missing = null }: LayoutProps) {
  const { rows, loaded } = useDashboardRows(historyLength);
  const [dateLabel] = useState(() => todayLabel(now));
  const [guideHidden, setGuideHidden] = useState(() => readStored(GUIDE_OPENED_KEY) === '1');
  const figures = useMemo(() => editorialFigures(rows, now), [rows, now]);
  const icons = useTopAppIcons(figures.topApps, rows);

  if (!loaded) return <EditorialSkeleton />;

  const openGuide = () => {
    writeStored(GUIDE_OPENED_KEY, '1');
    setGuideHidden(true);
    void openExternal(GUIDE_URL).catch(() => {});
  };

  const largest = Math.max(1, ...figures.activity.map((d) => d.words));
  const todayCount = figures.today.length;
  return (
    <div className="dash-editorial" data-testid="dashboard-editorial">
      <header className="dash-head">
        <div className="dash-kicker">Today · {dateLabel}</div>
        <h1 className="dash-title">{editorialTitle(figures.wordsToday, missing !== null)}</h1>
        {figures.wordsToday === 0 && missing ? (
          <p className="dash-lede" data-testid="dashboard-missing" data-missing={missing.key}>
            {missing.text}
          </p>
        ) : figures.wordsToday === 0 ? (
          <p className="dash-lede">
            Hold your hotkey and speak — Tolvane will type polished text into the focused app. Your daily summary appears here
            once you’ve started.
          </p>
        ) : (
          <p className="dash-lede">
            That’s roughly{' '}
            <em>
              {figures.minutesSaved} {minutesUnit(figures.minutesSaved)}
            </em>{' '}
            saved vs. typing, at an average of {avgWpm} WPM.
          </p>
        )}
      </header>

      {!guideHidden && (
        <button type="button" className="dash-guide" title="Open Tolvane guide and shortcuts" onClick={openGuide}>
          <span className="dash-guide-icon">
            <BookIcon size={16} />
          </span>
          <span className="dash-guide-text">
            <span className="dash-guide-title">New here? Open the guide.</span>
            <span className="dash-guide-line">Shortcuts, dictation, retry, polish mode, and status pill placement.</span>
          </span>
          <span className="dash-guide-open">
            Open <ExternalIcon size={12} />
          </span>
        </button>
      )}

      <section className="dash-section" aria-label="At a glance">
        <h2 className="dash-section-title">At a glance</h2>
        <div className="dash-glance">
          {figures.topApps.length > 0 && (
            <Metric label="Top apps">
              <TopAppStack apps={figures.topApps} icons={icons} />
            </Metric>
          )}
          <Metric label="Avg pace" value={String(avgWpm)} unit="wpm" />
          <Metric label="Edits learned" value={withSeparators(figures.editsLearned)} />
        </div>
      </section>

      <section className="dash-section" aria-label="Activity — last 14 days">
        <h2 className="dash-section-title">Activity — last 14 days</h2>
        <div className="dash-bars" data-testid="activity-bars">
          {figures.activity.map((day, i) => (
            <div
              key={day.key}
              className={`dash-bar${day.words === 0 ? ' is-empty' : i % 2 === 1 ? ' is-odd' : ' is-even'}`}
              title={`${day.longLabel} · ${withSeparators(day.words)} words`}
              style={{ height: activityBarHeight(day.words, largest) }}
            />
          ))}
        </div>
        <div className="dash-bar-labels">
          <span>{figures.activity[0]?.shortLabel}</span>
          <span>{figures.activity[7]?.shortLabel}</span>
          <span>{figures.activity[figures.activity.length - 1]?.shortLabel}</span>
        </div>
      </section>

      <section className="dash-section" aria-label="Today's recordings">
        <h2 className="dash-section-title">
          Today — {todayCount} {todayCount === 1 ? 'recording' : 'recordings'}
        </h2>
        {todayCount === 0 ? (
          <p className="dash-empty">Your first dictation will land here.</p>
        ) : (
          <ul className="dash-today-list">
            {figures.today.map((record) => (
              <TodayRecordingRow key={record.id} record={record} now={now} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
