// The performance panel's figures.
const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 MB';
  if (bytes >= GIB) {
    const gib = bytes / GIB;
    return `${gib >= 10 ? Math.round(gib) : gib.toFixed(1)} GB`;
  }
  return `${Math.round(bytes / MIB)} MB`;
}

export function formatPercent(value: number | null | undefined): string {
  if (typeof value !== 'number' || Number.isNaN(value)) return '0%';
  const shown = Math.max(0, value);
  return `${shown < 10 ? shown.toFixed(1) : Math.round(shown)}%`;
}

// A bar is never drawn narrower than a sliver nor past its track.
export function barWidth(percent: number): number {
  if (!Number.isFinite(percent)) return 2;
  return Math.min(100, Math.max(2, percent));
}

export function memoryPercent(used: number, total: number): number {
  return total > 0 ? (used / total) * 100 : 0;
}

// The status card's second line, with the reader's thousands separators.
export function statusLine(totalWords: number | undefined, streak: number | undefined, locale?: string): string {
  const words = new Intl.NumberFormat(locale).format(totalWords ?? 0);
  return `${words} words · ${streak ?? 0}d streak`;
}
