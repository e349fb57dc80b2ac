import { describe, expect, it } from 'vitest';
import type { NotificationKind } from '../../../src/statusbar/notificationPrefs';
import { initialPillModel, type PillModel } from '../../../src/statusbar/pillReducer';
import { queuedLabel, retrainDoneLabel, wrongFixedLabel, type PillState } from '../../../src/statusbar/pillState';
import { act, appState, ev, play, type Timed } from './pillHarness';

const session = (id: string, recording: string, n = 2) => ({
  id,
  recording_id: recording,
  review_candidates: Array.from({ length: n }, (_, i) => ({
    original: `w${i}`,
    corrected: `W${i}`,
    term_type: 'term',
    learnable: i === 0,
    tag: 'stt_error',
    context: null,
  })),
  detected_changes: [],
});
const loaded = (s: unknown, sound = true): Timed[1] => ({ type: 'review-loaded', session: s, sound });
const reviewing = (id = 's1', recording = 'r1'): Timed[] => [[0, loaded(session(id, recording))]];

interface Row {
  name: string;
  steps: Timed[];
  until?: number;
  off?: NotificationKind[];
  state: PillState | { kind: PillState['kind'] };
  effects?: string[];
}

const rows: Row[] = [
  {
    name: 'a learned term shows 3 s with Undo, then idles and dismisses',
    steps: [[0, ev('vocab-learned', { term: 'Kubernetes', message: 'Added' })]],
    until: 3_000,
    state: { kind: 'idle' },
    effects: ['0 present vocab-learned', '0 sound levelUp', '3000 dismiss'],
  },
  {
    name: 'Undo deletes the term and ends the notice',
    steps: [
      [0, ev('vocab-learned', { term: 'Kubernetes', message: '' })],
      [100, act({ name: 'learned-undo' })],
    ],
    state: { kind: 'idle' },
    effects: [
      '0 present vocab-learned',
      '0 sound levelUp',
      '100 command delete_vocabulary_term {"term":"Kubernetes"}',
      '100 dismiss',
    ],
  },
  {
    name: 'with the learned category off nothing shows',
    steps: [[0, ev('vocab-learned', { term: 'x' })]],
    off: ['learned'],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'a queued correction stays 5 s',
    steps: [[0, ev('vocab-queued', { term: 'teh', remaining: 'two' })]],
    until: 4_999,
    state: { kind: 'queued', term: 'teh', remaining: 0 },
    effects: ['0 present vocab-queued', '0 sound tick'],
  },
  {
    name: 'retrain done without a duration idles after 10 s; the idle rule hides the window',
    steps: [
      [0, ev('retrain-status', { phase: 'started' })],
      [50, ev('retrain-status', { phase: 'done' })],
    ],
    until: 10_550,
    state: { kind: 'idle' },
    effects: ['0 present retrain-started', '50 sound shimmer', '10550 dismiss'],
  },
  {
    name: 'with the confirm category off, vocab-confirm changes nothing',
    steps: [[0, ev('vocab-confirm', { term: 'Acme', original: 'acme' })]],
    off: ['confirm'],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'the term question learns: learned notice, then finish, then dismiss 1.5 s later (not 0.5 s)',
    steps: [
      [0, ev('vocab-confirm', { term: 'Acme', original: 'acme', context: 'at Acme', recording_id: 'r9' })],
      [200, act({ name: 'confirm-answer', learn: true })],
    ],
    until: 4_699,
    state: { kind: 'idle' },
    effects: [
      '0 present vocab-confirm',
      '0 sound knock',
      '200 command confirm_term {"term":"Acme","original":"acme","action":"learn","recordingId":"r9","context":"at Acme"}',
    ],
  },
  {
    name: 'the term question skips and the window goes 1.5 s later',
    steps: [
      [0, ev('vocab-confirm', { term: 'Acme', original: 'acme' })],
      [200, act({ name: 'confirm-answer', learn: false })],
    ],
    until: 1_700,
    state: { kind: 'idle' },
    effects: [
      '0 present vocab-confirm',
      '0 sound knock',
      '200 command confirm_term {"term":"Acme","original":"acme","action":"skip","recordingId":null,"context":null}',
      '1700 dismiss',
    ],
  },
  {
    name: 'the wrong-correction question stops the correction',
    steps: [
      [0, ev('vocab-negative', { term: 'Kelo', wrong_replacement: 'Kilo' })],
      [10, act({ name: 'negative-stop' })],
    ],
    until: 1_510,
    state: { kind: 'idle' },
    effects: [
      '0 present vocab-negative',
      '0 sound alert',
      '10 command block_correction {"variant":"Kelo","wrongReplacement":"Kilo"}',
      '1510 dismiss',
    ],
  },
  {
    name: '"It was right this time" sends nothing',
    steps: [
      [0, ev('vocab-negative', { term: 'Kelo', wrong_replacement: 'Kilo' })],
      [10, act({ name: 'negative-right' })],
    ],
    until: 510,
    state: { kind: 'idle' },
    effects: ['0 present vocab-negative', '0 sound alert', '510 dismiss'],
  },
  {
    name: 'questions survive an idle app state and the end of a paste notice; a recording replaces them',
    steps: [
      [0, ev('vocab-negative', { term: 'a', wrong_replacement: 'b' })],
      [10, appState('idle')],
      [20, appState('recording', 'r2')],
    ],
    state: { kind: 'recording' },
  },
  {
    name: 'a review loads with a knock and opens its card later',
    steps: reviewing(),
    state: { kind: 'reviewing' },
    effects: ['0 open-review-card', '0 present vocab-review-queue', '0 sound knock'],
  },
  {
    name: 'vocab-review while a review is shown does nothing',
    steps: [...reviewing(), [10, ev('vocab-review')]],
    state: { kind: 'reviewing' },
    effects: ['0 open-review-card', '0 present vocab-review-queue', '0 sound knock'],
  },
  {
    name: 'a review answered while recording shows nothing',
    steps: [
      [0, appState('recording', 'r1')],
      [5, ev('vocab-review')],
      [10, loaded(session('s1', 'r0'))],
    ],
    state: { kind: 'recording' },
    effects: ['0 sound chimeUp', '5 load-review with sound'],
  },
  {
    name: 'a review is not opened over the staged instruction',
    steps: [
      [0, ev('kelo-stage', { text: 'hi' })],
      [10, loaded(session('s1', 'r0'))],
    ],
    state: { kind: 'kelo_stage' },
    effects: ['0 hold kelo-stage interactive=true', '0 list-threads '],
  },
  {
    name: 'a null review shows nothing',
    steps: [[0, loaded(null)]],
    state: { kind: 'idle' },
    effects: [],
  },
  {
    name: 'the start-up look-up runs only while idle',
    steps: [
      [0, appState('recording', 'r1')],
      [500, { type: 'start-review-lookup' }],
    ],
    state: { kind: 'recording' },
    effects: ['0 sound chimeUp'],
  },
  {
    name: 'a server-owned batch followed by vocab-learned shows only the server’s notice',
    steps: [
      ...reviewing(),
      [100, act({ name: 'review-primary' })],
      [150, { type: 'batch-learned', learnedCount: 2, serverOwned: true, session: null }],
      [1_000, ev('vocab-learned', { term: 'W0', message: 'server' })],
    ],
    until: 2_000,
    state: { kind: 'learned', term: 'W0', message: 'server', undo: true },
    effects: [
      '0 open-review-card',
      '0 present vocab-review-queue',
      '0 sound knock',
      '100 confirm-batch ["W0"]',
      '1000 present vocab-learned',
      '1000 sound levelUp',
    ],
  },
  {
    name: 'a server-owned batch with no server notice shows the pill’s own after 1.5 s, without Undo',
    steps: [...reviewing(), [150, { type: 'batch-learned', learnedCount: 2, serverOwned: true, session: null }]],
    until: 1_650,
    state: { kind: 'learned', term: '2 corrections', message: 'Saved 2 corrections', undo: false },
  },
  {
    name: 'a server-owned batch of 0 idles and dismisses at once after the wait',
    steps: [...reviewing(), [150, { type: 'batch-learned', learnedCount: 0, serverOwned: true, session: null }]],
    until: 1_650,
    state: { kind: 'idle' },
  },
  {
    name: 'a batch learned here reads Learned 1 correction',
    steps: [...reviewing(), [150, { type: 'batch-learned', learnedCount: 1, serverOwned: false, session: null }]],
    state: { kind: 'learned', term: '1 correction', message: 'Learned 1 correction', undo: false },
  },
  {
    name: 'a batch followed by another review shows that review',
    steps: [...reviewing(), [150, { type: 'batch-learned', learnedCount: 1, serverOwned: false, session: session('s2', 'r2') }]],
    state: { kind: 'reviewing' },
  },
  {
    name: 'Skip sends the session id; with no next review the pill idles and dismisses',
    steps: [
      ...reviewing('s7'),
      [10, act({ name: 'review-skip' })],
      [20, { type: 'review-skipped', session: null }],
    ],
    state: { kind: 'idle' },
    effects: ['0 open-review-card', '0 present vocab-review-queue', '0 sound knock', '10 skip-review s7', '20 dismiss'],
  },
  {
    name: 'Learn with nothing selected sends nothing',
    steps: [...reviewing(), [10, act({ name: 'review-toggle', index: 0 })], [20, act({ name: 'review-primary' })]],
    state: { kind: 'reviewing' },
    effects: ['0 open-review-card', '0 present vocab-review-queue', '0 sound knock'],
  },
  {
    name: 'an ambiguous project match holds the window and asks',
    steps: [
      [
        0,
        ev('problem-command-context', { outcome: 'ambiguous', candidates: [{ id: 'p1', name: 'Web', matched_alias: 'site' }, 'junk'] }),
      ],
    ],
    state: { kind: 'problem_ambiguous', candidates: [{ id: 'p1', name: 'Web', matchedAlias: 'site' }] },
    effects: ['0 present problem-ambiguous', '0 sound alert', '0 hold problem-ambiguous interactive=true'],
  },
  {
    name: 'a project outcome ticks and shows its label as the processing phase',
    steps: [[0, ev('problem-command-context', { outcome: 'project', label: 'Using Context: Web' })]],
    state: { kind: 'processing', phase: 'Using Context: Web' },
    effects: ['0 sound tick'],
  },
  {
    name: 'choosing a project that fails shows the failure as an error',
    steps: [
      [0, ev('problem-command-context', { outcome: 'ambiguous', candidates: [{ id: 'p1', name: 'Web' }] })],
      [10, act({ name: 'problem-choose', id: 'p1' })],
      [20, { type: 'project-failed', message: 'no such project' }],
    ],
    state: { kind: 'error', message: 'no such project' },
    effects: [
      '0 present problem-ambiguous',
      '0 sound alert',
      '0 hold problem-ambiguous interactive=true',
      '10 choose-project p1',
      '20 release problem-choice-error',
    ],
  },
  {
    name: 'Edit Aliases dismisses the problem, releases, focuses the main window and opens its settings',
    steps: [
      [0, ev('problem-command-context', { outcome: 'ambiguous', candidates: [{ id: 'p1', name: 'Web' }] })],
      [10, act({ name: 'problem-edit-aliases' })],
    ],
    state: { kind: 'idle' },
    effects: [
      '0 present problem-ambiguous',
      '0 sound alert',
      '0 hold problem-ambiguous interactive=true',
      '10 command developer_problem_dismiss {}',
      '10 release problem-edit-aliases',
      '10 command focus_main_from_pill {}',
      '10 emit nav-settings {"section":"developer"}',
    ],
  },
  {
    name: 'a blank instruction sends nothing',
    steps: [
      [0, ev('kelo-stage', { text: '   ', currentThreadId: 't1' })],
      [10, act({ name: 'kelo-send' })],
    ],
    state: { kind: 'kelo_stage' },
    effects: ['0 hold kelo-stage interactive=true', '0 list-threads t1'],
  },
  {
    name: 'Send trims the instruction and sends the picked thread',
    steps: [
      [0, ev('kelo-stage', { text: ' plan the week ', currentThreadId: 't1' })],
      [5, act({ name: 'kelo-route', open: true })],
      [10, act({ name: 'kelo-pick', thread: { id: 't2', title: 'Ops' } })],
      [20, act({ name: 'kelo-send' })],
    ],
    state: { kind: 'kelo_route' },
    effects: [
      '0 hold kelo-stage interactive=true',
      '0 list-threads t1',
      '20 command kelo_send {"message":"plan the week","threadId":"t2"}',
    ],
  },
  {
    name: 'Escape on the staged row releases and ends',
    steps: [
      [0, ev('kelo-stage', { text: 'x', newChat: true, currentThreadId: 't1' })],
      [10, act({ name: 'kelo-stage-cancel' })],
    ],
    until: 2_000,
    state: { kind: 'idle' },
    effects: ['0 hold kelo-stage interactive=true', '0 list-threads ', '10 release kelo-stage-cancel', '10 dismiss', '510 dismiss'],
  },
  {
    name: 'a run streams, hides, comes back, finishes and opens its answer',
    steps: [
      [0, ev('kelo-started', { followup: false })],
      [10, act({ name: 'kelo-hide' })],
      [20, act({ name: 'kelo-reexpand' })],
      [30, ev('kelo-done', { content: '**Done**', threadId: 'abcdef123456' })],
      [40, act({ name: 'kelo-open-answer' })],
    ],
    state: { kind: 'kelo_answer' },
    effects: [
      '0 hold kelo-started interactive=true',
      '20 present kelo-reexpand',
      '30 sound ding',
      '30 hold kelo-done interactive=true',
      '40 present kelo-open-answer',
    ],
  },
  {
    name: 'kelo-error without a message reads Kelo failed',
    steps: [[0, ev('kelo-error', {})]],
    until: 5_999,
    state: { kind: 'kelo_error', message: 'Kelo failed' },
    effects: ['0 sound lowThud', '0 present kelo-error'],
  },
  {
    name: 'kelo-error ends after 6 s onto a held update card',
    steps: [
      [0, ev('auto-update-ready', { version: '2.4.5' })],
      [10, ev('kelo-error', { message: 'Network down' })],
    ],
    until: 6_010,
    state: { kind: 'update_ready', version: '2.4.5', message: 'Update 2.4.5 downloaded. Restart Tolvane to use it.' },
    effects: [
      '0 sound shimmer',
      '0 hold auto-update-ready',
      '10 sound lowThud',
      '10 present kelo-error',
      '6010 release kelo-error-hide',
      '6010 present kelo-error-hide',
    ],
  },
  {
    name: 'kelo-pending reads its default and ends after 8 s',
    steps: [[0, ev('kelo-pending', {})]],
    until: 8_000,
    state: { kind: 'idle' },
    effects: ['0 present kelo-pending', '8000 release kelo-pending-hide', '8000 dismiss'],
  },
  {
    name: 'kelo kinds survive an idle app state',
    steps: [
      [0, ev('kelo-started', {})],
      [10, appState('idle')],
    ],
    state: { kind: 'kelo_streaming' },
  },
];

describe('learning, review and assistant flows', () => {
  it.each(rows)('$name', ({ steps, until, off, state, effects }) => {
    const played = play(steps, { until, off });
    if (Object.keys(state).length === 1) expect(played.model.state.kind).toBe(state.kind);
    else expect(played.model.state).toEqual(state);
    if (effects) expect(played.effects).toEqual(effects);
  });
});

describe('the run record through events', () => {
  it('takes status, tools, thinking and the answer; the bar is full after kelo-done', () => {
    const { model } = play([
      [0, ev('kelo-started', { followup: true })],
      [1, ev('kelo-meta', { threadId: 'th-1' })],
      [2, ev('kelo-status', { liveLabel: 'Reading', progressPct: 30, plan: [{ title: 'Read', status: 'running' }] })],
      [3, ev('kelo-thinking', { text: '' })],
      [4, ev('kelo-thinking', { text: 'Hmm' })],
      [5, ev('kelo-tool', { phase: 'start', name: 'grep', verb: 'Searching' })],
      [6, ev('kelo-done', { content: 'Answer' })],
    ]);
    expect(model.kelo).toMatchObject({
      liveLabel: 'Reading',
      progressPct: 100,
      thinking: 'Hmm',
      threadId: 'th-1',
      answer: 'Answer',
      followup: true,
      tools: [{ name: 'grep', verb: 'Searching', done: false }],
    });
  });

  it('a late thread list names the current chat but not over the user’s pick', () => {
    const threads = { type: 'threads' as const, result: { threads: [{ id: 't1', title: 'Budget' }, { id: 't2', title: '' }] }, currentThreadId: 't1' };
    const named = play([
      [0, ev('kelo-stage', { text: 'x', currentThreadId: 't1' })],
      [5, threads],
    ]).model;
    expect(named.target).toEqual({ kind: 'thread', id: 't1', title: 'Budget' });
    const picked = play([
      [0, ev('kelo-stage', { text: 'x', currentThreadId: 't1' })],
      [2, act({ name: 'kelo-pick', thread: null })],
      [5, threads],
    ]).model;
    expect(picked.target).toEqual({ kind: 'new' });
    expect(picked.threads).toHaveLength(2);
  });

  it('a new review key starts on page 0 with the card closed; the same key keeps the open card', () => {
    let model: PillModel = initialPillModel();
    model = play([[0, loaded(session('s1', 'r1', 12))]], { from: model }).model;
    model = play([[0, { type: 'review-open', key: model.review.key }]], { from: model }).model;
    model = play([[0, act({ name: 'review-view-all', on: true })], [1, act({ name: 'review-page', delta: 1 })]], { from: model }).model;
    expect(model.review).toMatchObject({ cardOpen: true, viewAll: true, page: 1 });
    const same = play([[0, ev('vocab-review')], [1, loaded(session('s1', 'r1', 12), false)]], { from: model }).model;
    expect(same.review).toMatchObject({ cardOpen: true, page: 1 });
    const other = play([[0, loaded(session('s9', 'r2', 12), false)]], { from: { ...model, state: { kind: 'idle' } } }).model;
    expect(other.review).toMatchObject({ cardOpen: false, viewAll: false, page: 0 });
  });
});

describe('notice labels', () => {
  it.each([
    [queuedLabel('teh', 1), '"teh" — 1 more edit to learn'],
    [queuedLabel('teh', 3), '"teh" — 3 more edits to learn'],
    [wrongFixedLabel('Kelo', 'Kilo'), 'Got it — won’t type "Kilo" for "Kelo"'],
    [retrainDoneLabel(12.34), 'Model updated (12.3s)'],
    [retrainDoneLabel(0), 'Model updated'],
  ])('%s', (label, text) => {
    expect(label).toBe(text);
  });
});
