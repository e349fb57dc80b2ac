import type { ReactNode } from 'react';
import { openExternal } from '../commandWrappers';
import {
  BarsMark,
  BookIcon,
  BucketsIcon,
  ChatIcon,
  DashboardIcon,
  GearIcon,
  GiftIcon,
  GuideIcon,
  HistoryIcon,
  InsightsIcon,
  MeetingsIcon,
  SparkleIcon,
} from '../icons';
import { GUIDE_URL } from '../settings';
import type { AppSnapshot } from '../types';
import type { MissingNeed } from '../dictationReadiness';
import { storedRecord } from '../workspace/connection';
import { navSections, type NavIcon } from './navigation';
import { PerformancePanel } from './PerformancePanel';
import { ReportBugButton } from './ReportBugButton';
import { statusLine } from './format';

const ICONS: Record<NavIcon, (props: { size?: number }) => ReactNode> = {
  dashboard: DashboardIcon,
  insights: InsightsIcon,
  history: HistoryIcon,
  vocabulary: BookIcon,
  learnings: SparkleIcon,
  buckets: BucketsIcon,
  meetings: MeetingsIcon,
  kelo: ChatIcon,
};

export interface SidebarProps {
  snapshot: AppSnapshot | null;
  activeView: string;
  onViewChange: (id: string) => void;
  busy: boolean;
  performanceMonitorEnabled: boolean;
  onOpenInvite: () => void;
  // The first thing dictation needs that the program did not find, if any.
  missing?: MissingNeed | null;
}

const DOTS = {
  recording: 'sb-dot sb-dot--rec animate-pulse',
  processing: 'sb-dot sb-dot--busy animate-pulse',
  ready: 'sb-dot sb-dot--ok',
  'not ready': 'sb-dot sb-dot--down',
} as const;

function StatusCard({ snapshot, busy, missing }: { snapshot: AppSnapshot | null; busy: boolean; missing: MissingNeed | null }) {
  const state: keyof typeof DOTS =
    snapshot?.state === 'recording' ? 'recording' : snapshot?.state === 'processing' || busy ? 'processing' : missing ? 'not ready' : 'ready';
  return (
    <section className="sb-status" aria-label="Dictation status" data-state={state} aria-live="polite">
      <div className="sb-card-title">
        <span className={DOTS[state]} aria-hidden="true" />
        {state.toUpperCase()}
      </div>
      {state === 'not ready' && missing && (
        <div className="sb-status-line sb-status-missing" title={missing.text} data-missing={missing.key}>
          {missing.short}
        </div>
      )}
      <div className="sb-status-line tabular-nums">{snapshot ? statusLine(snapshot.total_words, snapshot.daily_streak) : 'Loading…'}</div>
    </section>
  );
}

// The left column: navigation between the views, the dictation status and the footer links.
export function Sidebar({ snapshot, activeView, onViewChange, busy, performanceMonitorEnabled, onOpenInvite, missing = null }: SidebarProps) {
  // Read at every render, so signing in or out shows the change at once.
  const sections = navSections(storedRecord());
  const navigate = (id: string) => {
    if (busy) return;
    onViewChange(id);
  };
  return (
    <aside className="sb-root" aria-label="Sidebar" data-busy={busy ? 'true' : 'false'}>
      <div className="sb-top drag-region" data-drag-region>
        <span className="sb-logo" title="Tolvane — Glossmere Studio">
          <span className="sb-logo-tile">
            <BarsMark size={16} />
          </span>
          <h1 className="sb-logo-name">Tolvane</h1>
        </span>
      </div>
      <div className="sb-scroll">
        <nav className="sb-nav" aria-label="Views">
          {sections.map((section) => (
            <div className="sb-section" key={section.title} role="group" aria-labelledby={`sb-section-${section.title}`}>
              <div className="section-label sb-section-label" id={`sb-section-${section.title}`}>
                {section.title}
              </div>
              {section.items.map((item) => {
                const Icon = ICONS[item.id];
                const active = item.id === activeView;
                return (
                  <button
                    key={item.id}
                    type="button"
                    className={active ? 'nav-item active' : 'nav-item'}
                    aria-current={active ? 'page' : undefined}
                    aria-disabled={busy || undefined}
                    data-nav={item.id}
                    onClick={() => navigate(item.id)}
                  >
                    <Icon size={15} />
                    <span className="nav-item-label">{item.label}</span>
                    {item.badge && <span className="sb-badge">{item.badge}</span>}
                  </button>
                );
              })}
            </div>
          ))}
        </nav>
        <div className="sb-gap" />
        {performanceMonitorEnabled && <PerformancePanel />}
      </div>
      <StatusCard snapshot={snapshot} busy={busy} missing={missing} />
      <div className="sb-footer" role="group" aria-label="More">
        <button type="button" className="nav-item" onClick={onOpenInvite}>
          <GiftIcon size={15} />
          <span>Invite a friend</span>
        </button>
        <button type="button" className="nav-item" onClick={() => onViewChange('settings')}>
          <GearIcon size={15} />
          <span>Settings</span>
        </button>
        <button type="button" className="nav-item" title="Open Tolvane guide and shortcuts" onClick={() => void openExternal(GUIDE_URL)}>
          <GuideIcon size={15} />
          <span>Guide</span>
        </button>
        <ReportBugButton platform={snapshot?.platform ?? null} />
      </div>
    </aside>
  );
}
