// How the profile answers read on the Learnings and Buckets pages: labels, names, the
// last-updated text and which panel the Learnings page shows.
import { rejectionText } from '../../shell/bridge';
import { readFailureReason } from '../ReadFailure';

export interface RunStats {
  run_count?: number;
  skipped_count?: number;
  last_run_at?: string | null;
}

export interface Knowledge {
  background?: string | null;
  domains?: string[] | null;
  focus_areas?: string[] | null;
}

export interface InsightBucket {
  bucket_key: string;
  style?: string[] | null;
  speech_patterns?: string[] | null;
}

export interface ProfileInsights {
  run_stats?: RunStats | null;
  knowledge?: Knowledge | null;
  buckets?: InsightBucket[] | null;
}

export interface BucketApp {
  app_key: string;
  bucket_key: string;
  source?: string;
  count?: number;
}

export interface AppBuckets {
  buckets: string[];
  apps: BucketApp[];
}

export interface AppDetails {
  name: string;
  icon: string | null;
}

const BUCKET_LABELS: Record<string, string> = {
  coding: 'Coding',
  messaging: 'Messaging',
  work_tracker: 'Work & Tasks',
  formal_writing: 'Formal Writing',
  default: 'General',
};

// The Learnings page names an unknown bucket by its key; the Buckets page makes it readable.
export const insightBucketLabel = (key: string): string => BUCKET_LABELS[key] ?? key;
export const bucketLabel = (key: string): string => BUCKET_LABELS[key] ?? key.replace(/_/g, ' ');

// "C:/Program Files/Foo/foo.EXE" → "Foo"-style: the last path piece, no ".exe", the last dotted part.
export function profileFallbackName(appKey: string): string {
  let name = appKey.slice(appKey.lastIndexOf('/') + 1);
  name = name.replace(/\.exe$/i, '');
  name = name.slice(name.lastIndexOf('.') + 1);
  return name.charAt(0).toUpperCase() + name.slice(1);
}

export const plural = (count: number, word: string): string => `${count} ${word}${count === 1 ? '' : 's'}`;

export function lastUpdatedText(lastRunAt: string | null | undefined, now: number): string {
  if (!lastRunAt) return '';
  const at = new Date(lastRunAt).getTime();
  if (!Number.isFinite(at)) return '';
  const minutes = Math.max(0, Math.round((now - at) / 60_000));
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}

const nonEmpty = (list: unknown): list is string[] => Array.isArray(list) && list.length > 0;

export function knowledgePresent(knowledge: Knowledge | null | undefined): boolean {
  if (!knowledge) return false;
  return (typeof knowledge.background === 'string' && knowledge.background !== '') || nonEmpty(knowledge.domains) || nonEmpty(knowledge.focus_areas);
}

export type LearningsPanel = 'failed' | 'loading' | 'still-learning' | 'knowledge' | 'none';

// `data` is undefined while nothing is loaded and null after a failed first load.
export function learningsPanel(data: ProfileInsights | null | undefined): LearningsPanel {
  if (data === null) return 'failed';
  if (data === undefined) return 'loading';
  const something = (data.run_stats?.run_count ?? 0) > 0 || nonEmpty(data.buckets) || knowledgePresent(data.knowledge);
  if (!something) return 'still-learning';
  return data.run_stats && data.knowledge ? 'knowledge' : 'none';
}

export function styleEntries(bucket: InsightBucket): string[] {
  return [...(bucket.style ?? []), ...(bucket.speech_patterns ?? [])];
}

export interface BucketColumn {
  key: string;
  label: string;
  apps: BucketApp[];
}

// One column per listed bucket; apps under an unlisted key are left out.
export function bucketColumns(buckets: string[], apps: BucketApp[]): BucketColumn[] {
  return buckets.map((key) => ({
    key,
    label: bucketLabel(key),
    apps: apps.filter((app) => app.bucket_key === key).sort((a, b) => (b.count ?? 0) - (a.count ?? 0)),
  }));
}

// A refused read says why: signed out of the workspace, or the reason the read failed (offline,
// server unreachable, backend not running, or the core's own sentence).
const SIGNED_OUT = /not signed in|signed out|unauthori[sz]ed|\b401\b|(session|token) (has )?expired/i;

export function profileFailureText(what: string, err: unknown): string {
  if (err !== undefined && SIGNED_OUT.test(rejectionText(err))) {
    return `Couldn’t load your ${what}: you’re signed out of the cloud workspace. Sign in again, then reopen this page.`;
  }
  const reason = err === undefined ? 'The answer could not be read — make sure you’re running the latest build.' : readFailureReason(err);
  return `Couldn’t load your ${what}. ${reason}`;
}
