import { describe, expect, it } from 'vitest';
import type { MigrationStatus } from '../../../src/shell/localBackend';
import { MIGRATION_MAX_POLLS, migrationStages, runMigrationSequence, type MigrationPhase } from '../../../src/shell/migration';

// Runs the sequence on stub answers; waiting is recorded, not slept.
async function run(answers: (MigrationStatus | null)[], opts: { stopAfterPolls?: number } = {}) {
  const phases: MigrationPhase[] = [];
  const statuses: (MigrationStatus | null)[] = [];
  const waits: number[] = [];
  let asked = 0;
  let runs = 0;
  let current = true;
  await runMigrationSequence({
    getStatus: async () => answers[Math.min(asked++, answers.length - 1)],
    run: async () => {
      runs += 1;
    },
    wait: async (ms) => {
      waits.push(ms);
      if (opts.stopAfterPolls !== undefined && waits.length > opts.stopAfterPolls) current = false;
    },
    isCurrent: () => current,
    setPhase: (p) => phases.push(p),
    setStatus: (s) => statuses.push(s),
  });
  return { phases, statuses, waits, asked, runs };
}

const running = (over: Partial<MigrationStatus> = {}): MigrationStatus => ({ status: 'running', signed_in: true, ...over });

describe('server migration sequence', () => {
  it.each([
    { name: 'completed at start', first: { status: 'completed', signed_in: true } },
    { name: 'not signed in, whatever the status', first: { status: 'running', signed_in: false } },
    { name: 'no answer from the backend', first: null },
  ])('$name: done at once, no run, no screen', async ({ first }) => {
    const r = await run([first as MigrationStatus | null]);
    expect(r.phases).toEqual(['done']);
    expect(r.runs).toBe(0);
    expect(r.waits).toEqual([]);
  });

  it.each([
    { end: 'completed', phase: 'done' },
    { end: 'partial', phase: 'done' },
    { end: 'failed', phase: 'failed' },
  ])('runs, polls every 1.5 s until "$end", then $phase', async ({ end, phase }) => {
    const r = await run([running(), running({ uploaded_credentials_count: 2 }), running({ status: end })]);
    expect(r.phases).toEqual(['running', phase]);
    expect(r.runs).toBe(1);
    expect(r.waits).toEqual([1500, 1500]);
    expect(r.statuses.map((s) => s?.status)).toEqual(['running', end]);
  });

  it('gives up after 60 polls of "running" (unanswered polls included) and returns to the main window', async () => {
    const r = await run([running(), null, running()]);
    expect(r.waits).toHaveLength(MIGRATION_MAX_POLLS);
    expect(r.asked).toBe(1 + MIGRATION_MAX_POLLS);
    expect(r.phases).toEqual(['running', 'done']);
    expect(r.statuses[0]).toBeNull();
  });

  it('stops without touching the phase once the gate changed', async () => {
    const r = await run([running()], { stopAfterPolls: 3 });
    expect(r.phases).toEqual(['running']);
    expect(r.statuses).toHaveLength(3);
  });
});

describe('migration stages', () => {
  const labels = ['Restoring account', 'Syncing API keys', 'Uploading history', 'Uploading vocabulary and corrections', 'Preparing server memory'];
  it('with 3 credentials only, ticks the first two while running', () => {
    const stages = migrationStages(running({ uploaded_credentials_count: 3 }));
    expect(stages.map((s) => s.label)).toEqual(labels);
    expect(stages.map((s) => [s.done, s.count])).toEqual([[true, 3], [true, 3], [false, 0], [false, 0], [false, 0]]);
  });

  it('adds vocabulary, rules and e-mail items for stage 4 and vocabulary and rules for stage 5', () => {
    const stages = migrationStages(running({ uploaded_vocab_count: 4, uploaded_alias_count: 2, uploaded_email_count: 1 }));
    expect(stages.map((s) => s.count)).toEqual([0, 0, 0, 7, 6]);
  });

  it.each([
    { name: 'no status', status: null, done: false },
    { name: 'failed', status: { status: 'failed' }, done: true },
    { name: 'completed', status: { status: 'completed' }, done: true },
  ])('$name: every stage done is $done', ({ status, done }) => {
    expect(migrationStages(status as MigrationStatus | null).every((s) => s.done === done)).toBe(true);
  });
});
