// The meetings list's pure rules: turning the core's list into entries and overviews, the
// filters, the order, the recent tags, the labels above the list, and the model gate's choice.
import type {
  MeetingListElement,
  MeetingListEntry,
  MeetingOverviewEntry,
  MeetingProcessingStatusPayload,
  MeetingSearchHit,
  OverviewMap,
} from './meetingTypes';
import { placementFor, placementSentence, type ModelPlacement } from '../modelPlacement';
import { displayStage, stageLabel } from './processingRules';

export type LibraryFilter = 'all' | 'favorites' | 'today' | 'week' | 'archived';

export const LIBRARY_FILTERS: { id: LibraryFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'favorites', label: 'Favorites' },
  { id: 'today', label: 'Today' },
  { id: 'week', label: 'Week' },
  { id: 'archived', label: 'Archived' },
];

export const RECENT_TAGS_KEPT = 12;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((t): t is string => typeof t === 'string') : []);

function isoOf(ms: unknown): string | null {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

export function toListEntry(e: MeetingListElement): MeetingListEntry {
  const status = str(e.status);
  return {
    id: e.id,
    title: str(e.title),
    status: status === 'live' || status === 'scheduled' ? status : 'ended',
    created_at: isoOf(e.created_at_ms),
    scheduled_at: null,
    agenda: null,
    participants_count: 1,
    ...(typeof e.state_error === 'string' && e.state_error !== '' ? { state_error: e.state_error } : {}),
  };
}

export function toOverview(e: MeetingListElement): MeetingOverviewEntry {
  return {
    title: str(e.title),
    tags: texts(e.tags),
    action_count: num(e.action_count),
    decision_count: num(e.decision_count),
    word_count: num(e.word_count),
    has_intelligence: e.has_intelligence === true,
    favorite: e.favorite === true,
    hidden: e.hidden === true,
    has_local_files: e.has_local_files === true,
    lark_doc_url: typeof e.lark_doc_url === 'string' && e.lark_doc_url !== '' ? e.lark_doc_url : null,
  };
}

// An answer that is not a list of records with an id is no list at all.
export function readList(answer: unknown): { list: MeetingListEntry[]; overviews: OverviewMap } {
  if (!Array.isArray(answer)) throw new Error('Failed to load meetings');
  const list: MeetingListEntry[] = [];
  const overviews: OverviewMap = {};
  for (const e of answer as MeetingListElement[]) {
    if (!e || typeof e !== 'object' || typeof e.id !== 'string') continue;
    list.push(toListEntry(e));
    overviews[e.id] = toOverview(e);
  }
  return { list, overviews };
}

export function displayTitle(entry: MeetingListEntry, overview: MeetingOverviewEntry | undefined): string {
  return overview?.title.trim() || entry.title;
}

// Epoch milliseconds of the meeting's date, NaN when it cannot be read.
// Entries are replaced, never changed, on every load, so a parsed date can be kept with its entry.
const parsedTimes = new WeakMap<object, number>();

export function meetingTime(entry: Pick<MeetingListEntry, 'scheduled_at' | 'created_at'>): number {
  const known = parsedTimes.get(entry);
  if (known !== undefined) return known;
  const text = entry.scheduled_at ?? entry.created_at;
  const t = text ? new Date(text).getTime() : Number.NaN;
  parsedTimes.set(entry, t);
  return t;
}

function startOfDay(now: number, shiftDays = 0): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + shiftDays).getTime();
}

// From 00:00 of the latest Sunday (today when it is one) to the same hour seven days later.
export function weekRange(now: number): [number, number] {
  const back = new Date(now).getDay();
  return [startOfDay(now, -back), startOfDay(now, 7 - back)];
}

export interface FilterInput {
  list: MeetingListEntry[];
  overviews: OverviewMap;
  filter: LibraryFilter;
  tag: string | null;
  // Present while a search is on: the hits by meeting id.
  hits: Record<string, MeetingSearchHit> | null;
  now: number;
}

export function filterMeetings({ list, overviews, filter, tag, hits, now }: FilterInput): MeetingListEntry[] {
  const searching = hits !== null;
  const dayStart = startOfDay(now);
  const dayEnd = startOfDay(now, 1);
  const [weekStart, weekEnd] = weekRange(now);
  return list.filter((m) => {
    const o = overviews[m.id];
    if (tag !== null && !(o?.tags ?? []).includes(tag)) return false;
    if (filter === 'archived') return o?.hidden === true && o.has_local_files && (!searching || m.id in hits);
    if (o?.hidden) return false;
    if (filter === 'favorites' && !o?.favorite) return false;
    if (searching) return m.id in hits;
    if (filter === 'favorites' || filter === 'all') return true;
    const t = meetingTime(m);
    if (Number.isNaN(t)) return false;
    if (filter === 'today') return t >= dayStart && t < dayEnd;
    return t >= weekStart && t < weekEnd;
  });
}

const STATUS_RANK: Record<string, number> = { live: 0, scheduled: 1 };
const rank = (status: string) => STATUS_RANK[status] ?? 2;

export function sortMeetings(meetings: MeetingListEntry[], hits: Record<string, MeetingSearchHit> | null): MeetingListEntry[] {
  // Each key is worked out once: parsing dates inside the comparison made long lists slow.
  const keyed = meetings.map((m, at) => {
    if (hits !== null) return { m, at, rank: 0, key: -num(hits[m.id]?.score) };
    const t = meetingTime(m);
    return { m, at, rank: rank(m.status), key: Number.isNaN(t) ? Number.POSITIVE_INFINITY : -t };
  });
  keyed.sort((a, b) => a.rank - b.rank || (a.key < b.key ? -1 : a.key > b.key ? 1 : a.at - b.at));
  return keyed.map((k) => k.m);
}

export function recentTags(meetings: MeetingListEntry[], overviews: OverviewMap): string[] {
  const seen = new Set<string>();
  for (const m of meetings) {
    for (const t of overviews[m.id]?.tags ?? []) {
      if (seen.size >= RECENT_TAGS_KEPT) return [...seen];
      seen.add(t);
    }
  }
  return [...seen];
}

export function meetingCounts(list: MeetingListEntry[]): { live: number; ended: number } {
  let live = 0;
  let ended = 0;
  for (const m of list) {
    if (m.status === 'live') live += 1;
    else if (m.status === 'ended') ended += 1;
  }
  return { live, ended };
}

export function sectionLabel(shown: MeetingListEntry[], filter: LibraryFilter, searching: boolean, locale?: string): string {
  if (searching) return `${shown.length} ${shown.length === 1 ? 'result' : 'results'}`;
  if (filter === 'favorites') return 'FAVORITES';
  if (filter === 'archived') return 'ARCHIVED';
  const t = shown.length > 0 ? meetingTime(shown[0]) : Number.NaN;
  if (Number.isNaN(t)) return '';
  try {
    return new Date(t).toLocaleDateString(locale, { month: 'short', year: 'numeric' }).toUpperCase();
  } catch {
    return '';
  }
}

// Meetings that read as nothing yet (no words, no summary, not live): the ones whose processing
// may be running, after a stop or when a meeting cut short by a crash is taken up again, and
// whose rows ask the core how far it has got.
export function processingCandidates(list: readonly MeetingListEntry[], overviews: OverviewMap): string[] {
  return list
    .filter((m) => {
      const o = overviews[m.id];
      return m.status !== 'live' && (!o || (o.word_count === 0 && !o.has_intelligence));
    })
    .map((m) => m.id);
}

// The processing mark of a row: the stage of a running or queued job, none otherwise.
export function rowProcessingStage(status: MeetingProcessingStatusPayload | null): string | null {
  if (!status || !(status.running || status.queued)) return null;
  if (status.cancelling) return 'Stopping';
  const stage = displayStage(status);
  return stage === 'cancelling' ? 'Stopping' : stageLabel(stage);
}

export function emptyText(filter: LibraryFilter, search: string, searchOn: boolean, searching: boolean): string {
  if (searchOn) return searching ? 'Searching…' : `No meetings match “${search}”`;
  if (filter === 'favorites') return 'No favorite meetings yet';
  if (filter === 'archived') return 'No archived meetings';
  if (filter === 'today') return 'No meetings today';
  if (filter === 'week') return 'No meetings this week';
  return 'No meetings yet. Press New Meeting to record your first one.';
}

// --- the local model that meetings need -------------------------------------------------------

export interface ModelGate {
  key: string | null;
  name: string | null;
  sizeHint: string | null;
  installed: boolean | null; // null: not yet known
  // Where the file goes by hand when this build cannot download it; null: the download works.
  placement: ModelPlacement | null;
}

export const UNKNOWN_GATE: ModelGate = { key: null, name: null, sizeHint: null, installed: null, placement: null };

export function gateKey(policy: unknown, inventory: unknown): string | null {
  if ((policy as { setup_kind?: unknown } | null)?.setup_kind !== 'local_required') return 'oriserve';
  return str((inventory as { recommended_model?: unknown } | null)?.recommended_model) || null;
}

export function readGate(policy: unknown, inventory: unknown): ModelGate {
  const key = gateKey(policy, inventory);
  const models = (inventory as { models?: unknown } | null)?.models;
  const entry = Array.isArray(models) ? models.find((m) => m && typeof m === 'object' && m.key === key) : undefined;
  if (!key || !entry) return UNKNOWN_GATE;
  return {
    key,
    name: str(entry.name) || null,
    sizeHint: str(entry.size_hint) || null,
    installed: entry.installed === true,
    placement: placementFor(key, inventory),
  };
}

// The catalogue name of the downloadable Hinglish whisper model.
export const HINGLISH_MODEL_FILE = 'ggml-oriserve-hinglish-fp16.bin';

export function gateDownload(key: string): { command: string; args: Record<string, unknown> } {
  return key === 'nemotron-q4'
    ? { command: 'download_nemotron_model', args: { variant: 'q4' } }
    : { command: 'meeting_download_whisper_model', args: { name: HINGLISH_MODEL_FILE } };
}

export function gateBannerLead(gate: ModelGate): string {
  const size = gate.sizeHint ? ` (${gate.sizeHint})` : '';
  return `Meetings use ${gate.name ?? "this device's local model"} locally${size}.`;
}

// What the banner says under its lead: the file's place for a build that cannot download it.
export function gateBannerSub(gate: ModelGate): string {
  if (gate.installed === null) return 'Checking whether it is installed…';
  if (gate.placement) return placementSentence(gate.placement, gate.name);
  return 'Download it to start a meeting. This is the same model Tolvane recommends for this device.';
}

// The download button is offered only where a download can work.
export const gateOffersDownload = (gate: ModelGate) => gate.installed === false && gate.key !== null && !gate.placement;

export function newMeetingTooltip(gate: ModelGate): string {
  if (gate.installed === true) return 'New Meeting';
  return `Meetings require ${gate.name ?? 'the recommended local model'}`;
}
