import type { CSSProperties, ReactNode } from 'react';
import { CheckIcon } from './icons';
import { platformFamily } from './platform';
import { useDashboardLayout, useThemeStore, type DashboardLayout, type ThemePreference } from './theme';

interface Palette {
  floor: string;
  rail: string;
  card: string;
  line: string;
  text: string;
  sub: string;
  accent: string;
}

const DARK: Palette = {
  floor: '#0f0f13',
  rail: '#0d0d11',
  card: '#17171d',
  line: 'rgba(255,255,255,0.06)',
  text: 'rgba(233,233,238,0.90)',
  sub: 'rgba(233,233,238,0.20)',
  accent: '#c8b8ff',
};

const PAPER: Palette = {
  floor: 'hsl(40 30% 94.5%)',
  rail: 'hsl(36 26% 92%)',
  card: 'hsl(42 46% 99%)',
  line: 'hsl(36 20% 84%)',
  text: 'hsl(230 20% 24%)',
  sub: 'hsl(36 14% 76%)',
  accent: 'hsl(232 74% 59%)',
};

const AUTO: Palette = {
  floor: `linear-gradient(135deg, ${DARK.floor} 0%, ${DARK.floor} 48%, ${PAPER.floor} 52%, ${PAPER.floor} 100%)`,
  rail: `linear-gradient(135deg, ${DARK.rail} 50%, ${PAPER.rail} 50%)`,
  card: `linear-gradient(135deg, ${DARK.card} 50%, ${PAPER.card} 50%)`,
  line: 'rgba(148,148,160,0.35)',
  text: 'rgba(233,233,238,0.90)',
  sub: 'rgba(148,148,160,0.42)',
  accent: '#9aa7ff',
};

// A miniature window in a palette's colours.
export function PaletteThumbnail({ palette }: { palette: Palette }) {
  const bars = Array.from({ length: 9 }, (_, i) => i);
  return (
    <div className="appr-thumb" style={{ background: palette.floor }} aria-hidden="true">
      <div className="appr-thumb-rail" style={{ background: palette.rail, borderRight: `1px solid ${palette.line}` }}>
        <span className="appr-thumb-entry" style={{ background: palette.sub }} />
        {[0, 1, 2].map((i) => (
          <span key={i} className="appr-thumb-menu" style={{ background: palette.line }} />
        ))}
      </div>
      <div className="appr-thumb-card" style={{ background: palette.card, border: `1px solid ${palette.line}` }}>
        <span className="appr-thumb-label" style={{ background: palette.accent }} />
        <span className="appr-thumb-headline" style={{ background: palette.text }} />
        <span className="appr-thumb-subline" style={{ background: palette.sub }} />
        <span className="appr-thumb-bars">
          {bars.map((i) => (
            <span key={i} style={{ background: i % 2 === 0 ? palette.sub : palette.accent, height: `${30 + ((i * 37) % 70)}%` }} />
          ))}
        </span>
        <span className="appr-thumb-button" style={{ background: palette.accent }} />
      </div>
    </div>
  );
}

const sketchColour = {
  line: 'hsl(var(--border))',
  text: 'hsl(var(--foreground) / .7)',
  sub: 'hsl(var(--muted-foreground) / .35)',
  accent: 'hsl(var(--primary))',
  card: 'hsl(var(--surface-3))',
};

const block = (style: CSSProperties): CSSProperties => ({ display: 'block', borderRadius: 2, ...style });

function SplitSketch() {
  return (
    <div className="appr-sketch appr-sketch--split" aria-hidden="true">
      <div className="appr-sketch-col">
        <div className="appr-sketch-tile">
          <span className="appr-sketch-chart">
            {[40, 70, 55, 90, 65].map((h, i) => (
              <span key={i} style={block({ height: `${h}%`, background: sketchColour.accent, flex: 1 })} />
            ))}
          </span>
        </div>
        <div className="appr-sketch-pair">
          <div className="appr-sketch-tile" />
          <div className="appr-sketch-tile" />
        </div>
        <div className="appr-sketch-tile appr-sketch-list">
          {[0, 1, 2].map((i) => (
            <span key={i} style={block({ height: 3, background: sketchColour.sub })} />
          ))}
        </div>
      </div>
      <div className="appr-sketch-col appr-sketch-timeline">
        {[0, 1].map((day) => (
          <div key={day} className="appr-sketch-day">
            <span style={block({ height: 3, width: '40%', background: sketchColour.accent })} />
            {[0, 1, 2].map((i) => (
              <span key={i} className="appr-sketch-row" />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

function EditorialSketch() {
  return (
    <div className="appr-sketch appr-sketch--editorial" aria-hidden="true">
      <div className="appr-sketch-column">
        <span style={block({ height: 3, width: '22%', background: sketchColour.accent })} />
        <span style={block({ height: 6, width: '78%', background: sketchColour.text })} />
        <span style={block({ height: 3, width: '92%', background: sketchColour.sub })} />
        <span style={block({ height: 3, width: '70%', background: sketchColour.sub })} />
        <span className="appr-sketch-rule" />
        <span className="appr-sketch-figures">
          {[0, 1, 2].map((i) => (
            <span key={i} style={block({ height: 7, background: sketchColour.text, flex: 1 })} />
          ))}
        </span>
        <span className="appr-sketch-rule" />
        <span className="appr-sketch-strip">
          {Array.from({ length: 14 }, (_, i) => (
            <span key={i} style={block({ flex: 1, height: `${35 + ((i * 29) % 65)}%`, background: sketchColour.accent, opacity: 0.75 })} />
          ))}
        </span>
        {[88, 80, 60].map((w, i) => (
          <span key={i} style={block({ height: 3, width: `${w}%`, background: sketchColour.sub })} />
        ))}
      </div>
    </div>
  );
}

function ChoiceCard({
  selected,
  onSelect,
  preview,
  title,
  description,
}: {
  selected: boolean;
  onSelect: () => void;
  preview: ReactNode;
  title: string;
  description: string;
}) {
  return (
    <button type="button" className={selected ? 'appr-card appr-card--selected' : 'appr-card'} aria-pressed={selected} onClick={onSelect}>
      <span className="appr-card-preview">{preview}</span>
      <span className="appr-card-head">
        <span className="appr-card-title">{title}</span>
        <span className="appr-check" aria-hidden="true">
          {selected && <CheckIcon size={10} />}
        </span>
      </span>
      <span className="appr-card-desc">{description}</span>
    </button>
  );
}

export function ThemeCard(props: { title: string; description: string; palette: Palette; selected: boolean; onSelect: () => void }) {
  return <ChoiceCard {...props} preview={<PaletteThumbnail palette={props.palette} />} />;
}

export function LayoutCard(props: { layout: DashboardLayout; title: string; description: string; selected: boolean; onSelect: () => void }) {
  return <ChoiceCard {...props} preview={props.layout === 'split' ? <SplitSketch /> : <EditorialSketch />} />;
}

// The system-appearance card names the system the user has.
export function autoDescription(platform: string | null | undefined): string {
  return platformFamily(platform) === 'mac'
    ? 'Follows macOS light and dark appearance.'
    : 'Follows your system’s light and dark appearance.';
}

const THEMES: { title: string; description: string | null; palette: Palette; value: ThemePreference }[] = [
  { title: 'Auto', description: null, palette: AUTO, value: 'system' },
  { title: 'Dark', description: 'Near-black floor, periwinkle accent, deep macOS glass.', palette: DARK, value: 'dark' },
  { title: 'Warm Paper', description: 'Warm off-white, indigo accent, soft layered depth.', palette: PAPER, value: 'light' },
];

const LAYOUTS: { value: DashboardLayout; title: string; description: string }[] = [
  {
    value: 'split',
    title: 'Insights ⟷ Timeline',
    description: 'Two columns. Stats on the left, day-grouped recordings on the right. Highest density.',
  },
  {
    value: 'editorial',
    title: 'Editorial column',
    description: 'Single column, magazine-style. Personalised headline and calmly sectioned blocks.',
  },
];

export interface AppearanceSettingsProps {
  theme?: ThemePreference;
  onThemeChange?: (preference: ThemePreference) => void;
  platform?: string | null;
}

function ThemeGroup({ preference, choose, platform }: { preference: ThemePreference; choose: (p: ThemePreference) => void; platform?: string | null }) {
  return (
    <section className="appr-group" aria-labelledby="appr-theme-title">
      <h3 className="appr-group-title" id="appr-theme-title">
        Theme
      </h3>
      <p className="appr-group-desc">Dark for focus, Warm Paper for daylight. Applies instantly across the app.</p>
      <div className="appr-grid appr-grid--3">
        {THEMES.map((t) => (
          <ThemeCard
            key={t.value}
            title={t.title}
            description={t.description ?? autoDescription(platform)}
            palette={t.palette}
            selected={preference === t.value}
            onSelect={() => choose(t.value)}
          />
        ))}
      </div>
    </section>
  );
}

function OwnThemeGroup({ platform }: { platform?: string | null }) {
  const store = useThemeStore();
  return <ThemeGroup preference={store.preference} choose={store.setPreference} platform={platform} />;
}

// The Appearance section of the settings window: the colour theme and the dashboard layout.
export function AppearanceSettings({ theme, onThemeChange, platform }: AppearanceSettingsProps) {
  const { layout, setLayout } = useDashboardLayout();
  const controlled = theme !== undefined && onThemeChange !== undefined;
  return (
    <div className="appr-root">
      {controlled ? <ThemeGroup preference={theme} choose={onThemeChange} platform={platform} /> : <OwnThemeGroup platform={platform} />}
      <section className="appr-group" aria-labelledby="appr-layout-title">
        <h3 className="appr-group-title" id="appr-layout-title">
          Dashboard layout
        </h3>
        <p className="appr-group-desc">Choose how the home view surfaces your activity. You can switch any time.</p>
        <div className="appr-grid appr-grid--2">
          {LAYOUTS.map((l) => (
            <LayoutCard
              key={l.value}
              layout={l.value}
              title={l.title}
              description={l.description}
              selected={layout === l.value}
              onSelect={() => setLayout(l.value)}
            />
          ))}
        </div>
      </section>
    </div>
  );
}
