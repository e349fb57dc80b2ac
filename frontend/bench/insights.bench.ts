// One recompute of every insights figure from a full history (2,000 rows over a year and a half)
// and a large vocabulary (1,000 terms, 1,000 correction rules), as the page does on each cache
// notice or range change. Target: under 20 ms per recompute, so a burst of notices never stalls
// input. The dashboard's figures over its 300 rows ride along for comparison.
// Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import type { Recording } from '../src/views/historyCache';
import type { AliasRow, VocabRow } from '../src/views/vocabularyCache';
import { editorialFigures, splitFigures } from '../src/views/dashboard/dashboardFigures';
import { fallbackAppName } from '../src/views/displayRules';
import {
  activityFigures,
  currentStreak,
  heatMap,
  learningFigures,
  longestStreak,
  type InsightsRange,
} from '../src/views/insights/insightsFigures';

const NOW = Date.parse('2025-03-01T09:00:00Z');
const APPS = ['com.slack.Slack', 'com.microsoft.VSCode', 'com.notion.id', 'md.obsidian', 'C:\\Tools\\editor.exe', '', 'com.zoom.us', 'com.apple.mail'];

const records: Recording[] = Array.from({ length: 2_000 }, (_, i) => ({
  id: `r${i}`,
  timestamp_ms: NOW - i * 6.5 * 3_600_000,
  word_count: 20 + ((i * 37) % 400),
  recording_seconds: i % 11 === 0 ? 0 : 10 + (i % 60),
  target_app: APPS[i % APPS.length],
  polished: `dictation ${i}`,
}));
const terms: VocabRow[] = Array.from({ length: 1_000 }, (_, i) => ({
  term: `term-${i}`,
  source: i % 3 === 0 ? 'manual' : 'auto',
  use_count: (i * 13) % 97,
  last_used: NOW - ((i * 7919) % 1_000_000),
}));
const aliases: AliasRow[] = Array.from({ length: 1_000 }, (_, i) => ({
  transcript_form: `heard ${i}`,
  correct_form: `term-${i}`,
  use_count: (i * 31) % 211,
  active: i % 4 !== 0,
}));

function insightsRecompute(range: InsightsRange) {
  activityFigures(records, range, NOW);
  heatMap(records, NOW);
  currentStreak(records, NOW);
  longestStreak(records, NOW);
  learningFigures(terms, aliases);
}

describe('insights recompute', () => {
  for (const range of ['30d', '90d', 'all'] as const) bench(`every figure, range ${range}`, () => insightsRecompute(range));
});

describe('dashboard recompute', () => {
  const rows = records.slice(0, 300);
  bench('editorial figures over 300 rows', () => {
    editorialFigures(rows, NOW);
  });
  bench('split figures over 300 rows', () => {
    splitFigures(rows, NOW, fallbackAppName);
  });
});
