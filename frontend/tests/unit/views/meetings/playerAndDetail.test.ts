import { describe, expect, it } from 'vitest';
import { applyDelta, chatMeta, dropStreaming, finishAnswer, type ChatMessage } from '../../../../src/views/meetings/chatRules';
import { actionsTotal, aiActionDetail, chatNotesText, mergeTags, speakersLabel, typedTag } from '../../../../src/views/meetings/detailRules';
import { downloadFileName, nextSpeed, progressPercent, shownDuration, shownPosition, stripWidths } from '../../../../src/views/meetings/playerRules';
import type { TranscriptSegment } from '../../../../src/views/meetings/meetingTypes';

describe('the player', () => {
  it.each<[number, number]>([
    [1, 1.25],
    [1.25, 1.5],
    [1.5, 2],
    [2, 1],
    [0.75, 1],
  ])('speed %s → %s', (from, to) => {
    expect(nextSpeed(from)).toBe(to);
  });

  it.each<[string, string | null, string, string]>([
    ['a plain title', 'Weekly sync', '/data/meetings/m1/audio.WAV', 'Weekly_sync.wav'],
    ['runs of other characters become one underscore', '  Q1 / plan: "go"!  ', '/m/a.mp3', 'Q1_plan_go.mp3'],
    ['only non-ASCII letters', 'Réunion équipe', '/m/a.ogg', 'R_union_quipe.ogg'],
    ['nothing left gives meeting', '会議の記録', '/m/a.opus', 'meeting.opus'],
    ['an empty title', '', '/m/audio', 'meeting.wav'],
    ['no title', null, '/m.d/audio', 'meeting.wav'],
    ['a dot only in the folder', 'x', '/m.d/audio.', 'x.wav'],
    ['cut to sixty characters', 'a'.repeat(70), '/m/a.wav', `${'a'.repeat(60)}.wav`],
  ])('file name: %s', (_name, title, path, name) => {
    expect(downloadFileName(title, path)).toBe(name);
  });

  it('falls back to the artifact duration and keeps the position in bounds', () => {
    expect(shownDuration(0, 95_000)).toBe(95);
    expect(shownDuration(12.5, 95_000)).toBe(12.5);
    expect(shownDuration(Number.NaN, null)).toBe(0);
    expect(shownPosition(30, 12)).toBe(12);
    expect(shownPosition(0.4, 0)).toBe(0.4);
    expect(progressPercent(3, 12)).toBe(25);
    expect(progressPercent(20, 12)).toBe(100);
    expect(progressPercent(5, 0)).toBe(0);
  });

  it('sizes speaker blocks by share, with a floor for short turns', () => {
    const seg = (start_ms: number, end_ms: number): TranscriptSegment => ({ start_ms, end_ms, speaker_id: 's', speaker_name: 'S', text: '' });
    expect(stripWidths([seg(0, 1_000)], 3_600_000)).toEqual([0.35]);
    expect(stripWidths([seg(0, 30_000), seg(30_000, 30_100)], 60_000)).toEqual([50, 0.8333333333333334]);
    // Without a duration the longest end decides.
    expect(stripWidths([seg(0, 2_000), seg(2_000, 4_000)], null)).toEqual([50, 50]);
  });
});

describe('the detail panel', () => {
  it.each<[string, string[], string[], { tag: string; source: string }[]]>([
    ['AI tags first, then user tags', ['sales'], ['q1'], [{ tag: 'sales', source: 'ai' }, { tag: 'q1', source: 'user' }]],
    ['letter case shows once, first form wins', ['Sales'], ['sales', 'SALES'], [{ tag: 'Sales', source: 'ai' }]],
    ['trimmed, blanks dropped', ['  ', ' ops '], ['', 'Ops'], [{ tag: 'ops', source: 'ai' }]],
  ])('tags: %s', (_name, ai, user, chips) => {
    expect(mergeTags(ai, user)).toEqual(chips);
  });

  it.each<[string, string]>([
    ['  ##roadmap  ', 'roadmap'],
    ['#  spaced', 'spaced'],
    ['###', ''],
    ['c#', 'c#'],
  ])('typed tag %j → %j', (typed, tag) => {
    expect(typedTag(typed)).toBe(tag);
  });

  it.each<[string, string, { title: string; done: boolean }[], string]>([
    ['notes only', '  my notes \n', [], 'my notes'],
    ['actions only', '   ', [{ title: 'Send deck', done: false }, { title: 'Book room', done: true }], 'Manual action items:\n- Send deck\n- Book room (done)'],
    ['both with a blank line', 'n', [{ title: 'A', done: false }], 'n\n\nManual action items:\n- A'],
    ['neither', '', [], ''],
  ])('chat notes: %s', (_name, notes, actions, text) => {
    expect(chatNotesText(notes, actions)).toBe(text);
  });

  it('counts AI items, manual actions and decisions', () => {
    expect(actionsTotal({ action_items: [{ title: 'a' }], decisions: [{ text: 'd' }, { text: 'e' }] }, [{ title: 'm', done: false }])).toBe(4);
    expect(actionsTotal(null, [])).toBe(0);
  });

  it.each<[string, object, string]>([
    ['evidence first', { evidence: ' said at 3:10 ', assignee: 'Ana' }, 'said at 3:10'],
    ['assignee and due', { assignee: 'Ana', due: 'Friday' }, 'Ana · Friday'],
    ['only a due date', { due: 'Friday' }, 'Friday'],
    ['nothing', {}, 'No extra detail captured.'],
  ])('AI action detail: %s', (_name, item, text) => {
    expect(aiActionDetail(item)).toBe(text);
  });
});

describe('the chat', () => {
  const asked: ChatMessage[] = [
    { role: 'user', text: 'q', streaming: false, meta: null },
    { role: 'assistant', text: '', streaming: true, meta: null },
  ];

  it.each<[string, unknown, string]>([
    ['its own request id appends', { request_id: 'r1', delta: 'Hel' }, 'Hel'],
    ['another request id is ignored', { request_id: 'r0', delta: 'x' }, ''],
    ['a payload without text is ignored', { request_id: 'r1' }, ''],
    ['no payload is ignored', null, ''],
  ])('delta: %s', (_name, payload, text) => {
    expect(applyDelta(asked, 'r1', payload)[1].text).toBe(text);
  });

  it('leaves a finished answer alone', () => {
    const done = finishAnswer(asked, { answer: 'Final', transcript_source: 'local', model: 'm', latency_ms: 10 });
    expect(applyDelta(done, 'r1', { request_id: 'r1', delta: 'late' })).toBe(done);
    expect(done[1]).toEqual({ role: 'assistant', text: 'Final', streaming: false, meta: 'local · m · 0.0s' });
  });

  it.each<[number, string]>([
    [1234, 'cloud · gpt · 1.2s'],
    [950, 'cloud · gpt · 0.9s'],
    [12_060, 'cloud · gpt · 12.1s'],
  ])('meta line for %s ms', (ms, line) => {
    expect(chatMeta({ transcript_source: 'cloud', model: 'gpt', latency_ms: ms })).toBe(line);
  });

  it('drops only a streaming answer', () => {
    expect(dropStreaming(asked)).toEqual(asked.slice(0, 1));
    expect(dropStreaming(asked.slice(0, 1))).toEqual(asked.slice(0, 1));
  });
});

describe('the header speaker count', () => {
  const turn = (speaker_id: string): TranscriptSegment => ({ start_ms: 0, end_ms: 1, speaker_id, speaker_name: speaker_id, text: 'x' });
  it.each<[string, TranscriptSegment[] | null, string | null]>([
    ['two labelled speakers over three turns', [turn('Speaker 1'), turn('Speaker 2'), turn('Speaker 1')], '2 speakers'],
    ['one speaker', [turn('Speaker 1')], '1 speaker'],
    ['no turns yet', [], null],
    ['no transcript', null, null],
  ])('%s', (_name, segments, label) => {
    expect(speakersLabel(segments)).toBe(label);
  });
});
