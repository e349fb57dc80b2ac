// Plays inputs into the pill's step function on a simulated clock: before each input, and at the
// end up to `until`, the pending timer fires when its time has come. Effects are written as short
// lines ("2600 dismiss", "0 sound chimeUp") so a table can state them exactly.
import type { NotificationKind } from '../../../src/statusbar/notificationPrefs';
import {
  initialPillModel,
  step,
  type Effect,
  type PillInput,
  type PillModel,
} from '../../../src/statusbar/pillReducer';

export type Timed = [at: number, input: PillInput];

export const ev = (name: string, payload?: unknown): PillInput => ({ type: 'event', name, payload });
export const act = (action: Extract<PillInput, { type: 'action' }>['action']): PillInput => ({ type: 'action', action });
export const appState = (state: string, recording_id?: string, extra: Record<string, unknown> = {}): PillInput =>
  ev('app-state', { state, recording_id, message_polish_mode: false, ...extra });

export function describeEffect(at: number, e: Effect): string {
  switch (e.type) {
    case 'present':
    case 'snapshot':
      return `${at} ${e.type} ${e.reason}`;
    case 'hold':
      return `${at} hold ${e.reason}${e.interactive === undefined ? '' : ` interactive=${e.interactive}`}`;
    case 'command':
      return `${at} command ${e.name} ${JSON.stringify(e.args)}`;
    case 'emit':
      return `${at} emit ${e.name} ${JSON.stringify(e.payload)}`;
    case 'load-review':
      return `${at} load-review${e.sound ? ' with sound' : ''}`;
    case 'confirm-batch':
      return `${at} confirm-batch ${JSON.stringify(e.items.map((i) => i.corrected))}`;
    case 'skip-review':
      return `${at} skip-review ${e.sessionId}`;
    case 'open-review-card':
      return `${at} open-review-card`;
    case 'list-threads':
      return `${at} list-threads ${e.currentThreadId}`;
    case 'choose-project':
      return `${at} choose-project ${e.projectId}`;
    case 'release':
      return `${at} release ${e.reason}`;
    case 'dismiss':
      return `${at} dismiss${e.logFailure ? ' (logged)' : ''}`;
    case 'sound':
      return `${at} sound ${e.name}`;
    case 'retry':
    case 'reveal':
      return `${at} ${e.type} ${e.audioId}`;
    case 'copy':
      return `${at} copy ${JSON.stringify(e.text)}`;
    case 'log':
      return `${at} log ${e.message}`;
    default:
      return `${at} ${e.type}`;
  }
}

export interface Played {
  model: PillModel;
  effects: string[];
  raw: Effect[];
}

export function play(
  steps: Timed[],
  options: { until?: number; off?: NotificationKind[]; from?: PillModel; logs?: boolean } = {},
): Played {
  let model = options.from ?? initialPillModel();
  const effects: string[] = [];
  const raw: Effect[] = [];
  const off = new Set(options.off ?? []);
  const apply = (at: number, input: PillInput) => {
    const result = step(model, input, { now: at, enabled: (c) => !off.has(c) });
    model = result.model;
    for (const e of result.effects) {
      if (e.type === 'log' && !options.logs) continue;
      raw.push(e);
      effects.push(describeEffect(at, e));
    }
  };
  const fireDue = (until: number) => {
    while (model.timer && model.timer.at <= until) apply(model.timer.at, { type: 'timer', seq: model.timer.seq });
  };
  for (const [at, input] of steps) {
    fireDue(at);
    apply(at, input);
  }
  if (options.until !== undefined) fireDue(options.until);
  return { model, effects, raw };
}
