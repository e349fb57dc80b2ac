import { describe, expect, it } from 'vitest';
import type { MeetingProcessingStatusPayload } from '../../../../src/views/meetings/meetingTypes';
import {
  bannerShown,
  bannerTitle,
  displayStage,
  finishedWithProblem,
  nextPoll,
  normalizeStage,
  readStatus,
  trailPosition,
  transcribingLabel,
} from '../../../../src/views/meetings/processingRules';

const status = (extra: Partial<MeetingProcessingStatusPayload> = {}): MeetingProcessingStatusPayload => ({
  meeting_id: 'm1',
  phase: '',
  stage: '',
  running: false,
  queued: false,
  cancelling: false,
  can_cancel: false,
  can_retry: false,
  error: null,
  progress: null,
  has_transcript: false,
  has_intelligence: false,
  summary_failed: false,
  updated_at_ms: 0,
  ...extra,
});

describe('stage names', () => {
  it.each<[string, string]>([
    ['queued', 'queued'],
    ['cleaning', 'cleaning'],
    ['summarized', 'summarized'],
    ['diarizing', 'summarizing'],
    ['final_diarizing', 'summarizing'],
    ['completed', 'summarizing'],
    ['transcribed', 'summarizing'],
    ['summary_failed', 'summarizing'],
    ['running', 'transcribing'],
    ['cancelled', 'transcribing'],
    ['done', 'summarized'],
    ['something new', 'transcribing'],
    ['', 'transcribing'],
  ])('%s → %s', (name, key) => {
    expect(normalizeStage(name)).toBe(key);
  });

  it.each<[string, Partial<MeetingProcessingStatusPayload>, string, number]>([
    ['running takes the stage', { running: true, stage: 'cleaning', phase: 'transcribing' }, 'cleaning', 2],
    ['running without a stage takes the phase', { running: true, phase: 'diarizing' }, 'summarizing', 3],
    ['running and cancelling', { running: true, cancelling: true, stage: 'cleaning' }, 'cancelling', 1],
    ['stopped with a summary is done', { phase: 'cleaning', has_intelligence: true }, 'summarized', 4],
    ['queued with a transcript is summarizing', { stage: 'queued', has_transcript: true }, 'summarizing', 3],
    ['queued without a transcript stays queued', { stage: 'queued' }, 'queued', 0],
    ['a failed summary is summarizing', { phase: 'failed', summary_failed: true }, 'summarizing', 3],
  ])('%s', (_name, extra, shown, position) => {
    expect(displayStage(status(extra))).toBe(shown);
    expect(trailPosition(status(extra))).toBe(position);
  });

  it.each<[string, Partial<MeetingProcessingStatusPayload>, string]>([
    ['the core label of a two-part run', { running: true, stage: 'transcribing', progress: { stage: 'transcribing', current: 1, total: 2, label: 'Part 1 of 2' } }, 'Part 1 of 2'],
    ['counts when the label is empty', { running: true, stage: 'transcribing', progress: { stage: 'transcribing', current: 1, total: 2, label: '' } }, 'Transcribing 1/2'],
    ['a single part keeps the plain label', { running: true, stage: 'transcribing', progress: { stage: 'transcribing', current: 1, total: 1, label: 'x' } }, 'Transcribing'],
    ['progress of another stage is ignored', { running: true, stage: 'transcribing', progress: { stage: 'cleaning', current: 1, total: 3, label: 'x' } }, 'Transcribing'],
    ['not before the first part starts', { running: true, stage: 'transcribing', progress: { stage: 'transcribing', current: 0, total: 3, label: 'x' } }, 'Transcribing'],
    ['not while cleaning', { running: true, stage: 'cleaning', progress: { stage: 'transcribing', current: 1, total: 3, label: 'x' } }, 'Transcribing'],
  ])('progress label: %s', (_name, extra, label) => {
    expect(transcribingLabel(status(extra))).toBe(label);
  });
});

describe('the banner', () => {
  it.each<[string, Partial<MeetingProcessingStatusPayload>, string, boolean]>([
    ['a failed summary', { phase: 'summarized', summary_failed: true }, 'Summary failed — transcript is saved', true],
    ['cancelled', { phase: 'cancelled', can_retry: true }, 'Processing cancelled', true],
    ['failed', { phase: 'failed', error: 'no audio' }, 'Processing failed', true],
    ['cancelling', { running: true, cancelling: true, phase: 'transcribing' }, 'Cancelling processing…', true],
    ['queued', { running: true, queued: true, stage: 'queued' }, 'Queued for processing…', true],
    ['queued with a transcript is summarizing', { running: true, queued: true, stage: 'summarizing' }, 'Processing your meeting…', true],
    ['finished without trouble shows nothing', { phase: 'summarized', has_intelligence: true }, 'Processing your meeting…', false],
  ])('%s', (_name, extra, title, shown) => {
    expect(bannerTitle(status(extra))).toBe(title);
    expect(bannerShown(status(extra))).toBe(shown);
  });

  it.each<[string, Partial<MeetingProcessingStatusPayload>, boolean]>([
    ['failed', { phase: 'failed' }, true],
    ['cancelled', { phase: 'cancelled' }, true],
    ['summary failed', { phase: 'summarized', summary_failed: true }, true],
    ['still running after a failure flag', { running: true, phase: 'failed' }, false],
    ['summarized', { phase: 'summarized' }, false],
  ])('finished with a problem: %s', (_name, extra, problem) => {
    expect(finishedWithProblem(status(extra))).toBe(problem);
  });
});

describe('polling', () => {
  it('polls an idle meeting ten more times, then stops', () => {
    let idle = 0;
    const agains: boolean[] = [];
    for (let i = 0; i < 12; i++) {
      const next = nextPoll(status({ phase: 'idle' }), idle);
      idle = next.idleCount;
      agains.push(next.again);
    }
    expect(agains).toEqual([true, true, true, true, true, true, true, true, true, true, false, false]);
  });

  it.each<[string, MeetingProcessingStatusPayload | null, number, { idleCount: number; again: boolean }]>([
    ['running resets the count', status({ running: true, phase: 'idle' }), 7, { idleCount: 0, again: true }],
    ['a busy phase resets the count', status({ phase: 'diarizing' }), 7, { idleCount: 0, again: true }],
    ['a final phase stops', status({ phase: 'summarized' }), 0, { idleCount: 0, again: false }],
    ['a failure stops', status({ phase: 'failed' }), 3, { idleCount: 3, again: false }],
    ['no status counts as idle', null, 10, { idleCount: 11, again: false }],
  ])('%s', (_name, s, idle, expected) => {
    expect(nextPoll(s, idle)).toEqual(expected);
  });

  it('reads missing flags as off and keeps the meeting id', () => {
    expect(readStatus({ phase: 'queued', running: 'yes', error: '' }, 'm9')).toEqual(status({ meeting_id: 'm9', phase: 'queued' }));
    expect(readStatus(null, 'm9')).toBeNull();
  });
});
