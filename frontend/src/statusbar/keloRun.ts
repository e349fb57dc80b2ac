// The assistant run record that the streaming, ready and answer cards draw, and its updates from
// the core's events. Payload fields are read defensively: a wrong type leaves the field alone.

export type PlanStatus = 'done' | 'running' | 'pending' | 'skipped';

export interface PlanStep {
  title: string;
  status: PlanStatus;
}

export interface KeloTool {
  name: string;
  verb: string;
  done: boolean;
  ok?: boolean;
  past?: string;
}

export interface KeloRun {
  liveLabel: string;
  progressPct: number;
  plan: PlanStep[];
  thinking: string;
  tools: KeloTool[];
  threadId: string | null;
  answer: string;
  followup: boolean;
}

export const MAX_TOOLS = 4;

export const newKeloRun = (followup: boolean): KeloRun => ({
  liveLabel: followup ? 'Sending follow-up…' : 'Sending to Kelo…',
  progressPct: 4,
  plan: [],
  thinking: '',
  tools: [],
  threadId: null,
  answer: '',
  followup,
});

type Payload = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

const STATUSES = new Set<PlanStatus>(['done', 'running', 'pending', 'skipped']);

function readPlan(value: unknown): PlanStep[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((s): s is Payload => s !== null && typeof s === 'object')
    .map((s) => ({
      title: str(s.title),
      status: STATUSES.has(s.status as PlanStatus) ? (s.status as PlanStatus) : 'pending',
    }));
}

export function applyKeloStatus(run: KeloRun, p: Payload): KeloRun {
  const next = { ...run };
  if (typeof p.liveLabel === 'string' && p.liveLabel !== '') next.liveLabel = p.liveLabel;
  if (typeof p.progressPct === 'number' && Number.isFinite(p.progressPct)) next.progressPct = p.progressPct;
  const plan = readPlan(p.plan);
  if (plan.length > 0) next.plan = plan;
  return next;
}

export function applyKeloTool(run: KeloRun, p: Payload): KeloRun {
  let tools = run.tools;
  if (p.phase === 'start') {
    tools = [...tools, { name: str(p.name), verb: str(p.verb), done: false }];
  } else {
    const open = tools.map((t) => t.done).lastIndexOf(false);
    if (open >= 0) {
      tools = tools.map((t, i) => (i === open ? { ...t, done: true, ok: p.ok !== false, past: str(p.past) } : t));
    }
  }
  return { ...run, tools: tools.slice(-MAX_TOOLS) };
}

// The bar is drawn between 2 and 100 per cent, whatever the core reported.
export const drawnProgress = (pct: number): number => Math.min(100, Math.max(2, pct));

export const toolLine = (tool: KeloTool): string =>
  tool.done ? tool.past || `${tool.name} done` : tool.verb || `Using ${tool.name}…`;

export interface KeloThread {
  id: string;
  title: string;
}

export type KeloTarget = { kind: 'new' } | { kind: 'thread'; id: string; title: string };

export function readThreads(value: unknown): KeloThread[] {
  const data = value !== null && typeof value === 'object' ? (value as Payload) : {};
  const holder = data.data !== null && typeof data.data === 'object' ? (data.data as Payload) : data;
  const threads = holder.threads;
  if (!Array.isArray(threads)) return [];
  return threads
    .filter((t): t is Payload => t !== null && typeof t === 'object' && (typeof t.id === 'string' || typeof t.id === 'number'))
    .map((t) => ({ id: String(t.id), title: str(t.title) }));
}

// The target when kelo-stage arrives: the current thread unless a new chat was asked for.
export function stageTarget(p: Payload): KeloTarget {
  const current = str(p.currentThreadId);
  return current !== '' && p.newChat !== true ? { kind: 'thread', id: current, title: 'Current chat' } : { kind: 'new' };
}

// A thread list answered late names the current thread, unless the user has picked another one.
export function targetAfterList(target: KeloTarget, currentThreadId: string, threads: KeloThread[]): KeloTarget {
  if (target.kind !== 'thread' || target.id !== currentThreadId) return target;
  const found = threads.find((t) => t.id === currentThreadId);
  return found && found.title !== '' ? { ...target, title: found.title } : target;
}

export const pickedTarget = (thread: KeloThread): KeloTarget => ({
  kind: 'thread',
  id: thread.id,
  title: thread.title || 'Chat',
});
