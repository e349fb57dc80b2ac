import { describe, expect, it } from 'vitest';
import {
  applyKeloStatus,
  applyKeloTool,
  drawnProgress,
  newKeloRun,
  pickedTarget,
  readThreads,
  stageTarget,
  targetAfterList,
  toolLine,
  type KeloRun,
} from '../../../src/statusbar/keloRun';

const start = (name: string) => ({ phase: 'start', name, verb: `Using ${name}…` });

describe('KeloRun updates', () => {
  it('five tool starts keep the last four', () => {
    let run = newKeloRun(false);
    for (const name of ['a', 'b', 'c', 'd', 'e']) run = applyKeloTool(run, start(name));
    expect(run.tools.map((t) => t.name)).toEqual(['b', 'c', 'd', 'e']);
  });

  it('a finish marks the newest open tool, then the one before it', () => {
    let run = newKeloRun(false);
    for (const name of ['search', 'read', 'write']) run = applyKeloTool(run, start(name));
    run = applyKeloTool(run, { phase: 'end', ok: true, past: 'Wrote it' });
    run = applyKeloTool(run, { phase: 'end', ok: false });
    expect(run.tools.map((t) => [t.name, t.done, t.ok ?? null, t.past ?? null])).toEqual([
      ['search', false, null, null],
      ['read', true, false, ''],
      ['write', true, true, 'Wrote it'],
    ]);
    expect(run.tools.map(toolLine)).toEqual(['Using search…', 'read done', 'Wrote it']);
  });

  it('a finish with no open tool changes nothing', () => {
    const run = applyKeloTool(newKeloRun(false), { phase: 'end', ok: true });
    expect(run.tools).toEqual([]);
  });

  const plan = [{ title: 'Read the files', status: 'done' }, { title: 'Answer', status: 'running' }];
  it.each<[string, Record<string, unknown>, Partial<KeloRun>]>([
    ['all fields', { liveLabel: 'Reading', progressPct: 40, plan }, { liveLabel: 'Reading', progressPct: 40, plan: plan as KeloRun['plan'] }],
    ['a non-number progress is ignored', { progressPct: '50' }, { progressPct: 4 }],
    ['NaN progress is ignored', { progressPct: Number.NaN }, { progressPct: 4 }],
    ['an empty plan keeps the old one', { plan: [] }, { plan: [{ title: 'Old', status: 'pending' }] }],
    ['an unknown step status reads pending', { plan: [{ title: 'X', status: 'weird' }] }, { plan: [{ title: 'X', status: 'pending' }] }],
  ])('kelo-status: %s', (_name, payload, expected) => {
    const before: KeloRun = { ...newKeloRun(false), plan: [{ title: 'Old', status: 'pending' }] };
    expect(applyKeloStatus(before, payload)).toMatchObject(expected);
  });

  it('a new run starts at 4 % with its own label', () => {
    expect(newKeloRun(false)).toMatchObject({ liveLabel: 'Sending to Kelo…', progressPct: 4, followup: false });
    expect(newKeloRun(true).liveLabel).toBe('Sending follow-up…');
  });

  it.each([
    [0, 2],
    [-10, 2],
    [1.5, 2],
    [55, 55],
    [100, 100],
    [140, 100],
  ])('progress %d is drawn at %d %%', (pct, drawn) => {
    expect(drawnProgress(pct)).toBe(drawn);
  });
});

describe('route targets', () => {
  it.each([
    [{ currentThreadId: 't1' }, { kind: 'thread', id: 't1', title: 'Current chat' }],
    [{ currentThreadId: 't1', newChat: true }, { kind: 'new' }],
    [{ currentThreadId: '' }, { kind: 'new' }],
    [{}, { kind: 'new' }],
  ])('kelo-stage %j targets %j', (payload, target) => {
    expect(stageTarget(payload)).toEqual(target);
  });

  const current = { kind: 'thread', id: 't1', title: 'Current chat' } as const;
  it('the thread list names the current thread when it has a title', () => {
    expect(targetAfterList(current, 't1', [{ id: 't1', title: 'Budget' }])).toEqual({ ...current, title: 'Budget' });
    expect(targetAfterList(current, 't1', [{ id: 't1', title: '' }])).toEqual(current);
    expect(targetAfterList(current, 't1', [])).toEqual(current);
  });

  it('a late list leaves the user’s pick alone', () => {
    const picked = pickedTarget({ id: 't2', title: '' });
    expect(picked).toEqual({ kind: 'thread', id: 't2', title: 'Chat' });
    expect(targetAfterList(picked, 't1', [{ id: 't1', title: 'Budget' }, { id: 't2', title: 'Other' }])).toEqual(picked);
    expect(targetAfterList({ kind: 'new' }, 't1', [{ id: 't1', title: 'Budget' }])).toEqual({ kind: 'new' });
  });

  it('reads thread lists defensively', () => {
    expect(readThreads({ data: { threads: [{ id: 'a', title: 'A' }, { title: 'no id' }, null, { id: 3 }] } })).toEqual([
      { id: 'a', title: 'A' },
      { id: '3', title: '' },
    ]);
    expect(readThreads({ threads: 'x' })).toEqual([]);
    expect(readThreads(null)).toEqual([]);
  });
});
