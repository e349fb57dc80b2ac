// @vitest-environment happy-dom
// The live meeting view over the fake shell: it shows, and its chat sends, only the words of the
// meeting it opened; and it says so when the program stops answering, then shows the meeting as
// the program has it once it answers again.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_GLOBAL, type ShellBridge } from '../../../../contract/bridge';
import { LiveMeetingView } from '../../../../src/views/meetings/LiveMeetingView';
import { STATUS_POLL_MS } from '../../../../src/views/meetings/liveRules';
import { OLD_WINDOW_TEXT } from '../../../../src/shell/bridgeBackoff';
import { installFakeShell, removeFakeShell, type FakeShell } from '../../fakeShell';
import { buttonNamed, cleanup, render } from '../../components/renderInDom';

const NOW = Date.UTC(2026, 2, 1, 9, 0, 0);
const MEETING = 'local-1772355600000-2';
const EARLIER = 'local-1772355500000-1';

const recording = (extra: Record<string, unknown> = {}) => ({
  session_id: MEETING,
  active: true,
  started_at_ms: NOW - 5_000,
  capture_running: true,
  mic_track_active: true,
  system_track_active: true,
  system_capture_status: 'running',
  live_transcript_status: 'running',
  transcription_status: 'idle',
  transcript_cleanup_status: 'idle',
  ...extra,
});
const STOPPED = { session_id: null, active: false, live_transcript_status: 'stopped', transcription_status: 'idle' };

const line = (text: string, seconds = 2) => ({
  chunk_index: 0,
  source: 'mic',
  speaker_id: 'mic',
  speaker_name: 'You',
  timestamp_ms: seconds * 1000,
  text,
});

let shell: FakeShell;
// Commands whose answer the test gives later (or never): the rest answer from the table at once.
let held: Map<string, (value: unknown) => void>;
let hanging: Set<string>;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  shell = installFakeShell({
    meeting_engine_start_session: { reply: recording() },
    meeting_engine_get_status: { reply: recording() },
    meeting_engine_get_live_transcript: { reply: { session_id: null, chunks: [] } },
    meeting_engine_get_notes: { reply: '' },
    meeting_engine_stop_session: { reply: STOPPED },
    meeting_engine_chat: { reply: { answer: 'Nothing yet.', transcript_source: 'live', model: 'm', latency_ms: 1 } },
    show_meeting_pill: { reply: null },
    hide_meeting_pill: { reply: null },
  });
  held = new Map();
  hanging = new Set();
  const bridge = (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] as ShellBridge;
  const invoke = bridge.invoke;
  (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] = {
    ...bridge,
    invoke: (command: string, args: Record<string, unknown>) => {
      if (hanging.has(command)) {
        shell.calls.push({ command, args });
        return new Promise(() => {});
      }
      const answer = invoke(command, args);
      if (!held.has(command)) return answer;
      return new Promise((resolve) => held.set(command, () => void answer.then(resolve)));
    },
  };
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function typeQuestion(container: HTMLElement, text: string) {
  const input = container.querySelector('textarea[aria-label="Question"]') as HTMLTextAreaElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const texts = (container: HTMLElement) => [...container.querySelectorAll('.meeting-live-text')].map((p) => p.textContent);
const sessionButton = (container: HTMLElement) => container.querySelector('.meeting-live-session') as HTMLButtonElement;

describe('a meeting opened after another', () => {
  it('shows and sends only its own words', async () => {
    // The engine still holds the earlier meeting's words, and answers before the start does.
    shell.answers.set('meeting_engine_get_live_transcript', { reply: { session_id: EARLIER, chunks: [line('The earlier meeting.')] } });
    held.set('meeting_engine_start_session', () => {});
    const { container } = render(<LiveMeetingView meetingId={MEETING} onEnded={() => {}} />);
    await settle();
    // The earlier meeting's words by event too: under its own name, and under none once it ended.
    act(() => shell.fire('meeting-engine-live-transcript', { session_id: EARLIER, chunks: [line('Still the earlier one.')] }));
    act(() => shell.fire('meeting-engine-live-transcript', { session_id: null, chunks: [line('Nobody’s words.')] }));
    held.get('meeting_engine_start_session')!(undefined);
    await settle();

    expect(texts(container)).toEqual([]);
    expect(container.querySelector('.meeting-live-waiting')?.textContent).toContain('Listening; waiting for the first transcript chunk.');
    typeQuestion(container, 'What was said so far?');
    expect(buttonNamed(container, 'Send')?.disabled).toBe(true);

    act(() => shell.fire('meeting-engine-live-transcript', { session_id: MEETING, chunks: [line('Our own first line.', 3)] }));
    expect(texts(container)).toEqual(['Our own first line.']);
    expect(buttonNamed(container, 'Send')?.disabled).toBe(false);
    act(() => buttonNamed(container, 'Send')!.click());
    await settle();
    const chats = shell.calls.filter((c) => c.command === 'meeting_engine_chat');
    expect(chats).toHaveLength(1);
    expect(chats[0].args).toMatchObject({ meetingId: MEETING, transcriptOverride: '[0:03 You] Our own first line.' });
  });
});

describe('a program that stops answering', () => {
  it.each([
    ['refuses the poll', () => shell.answers.set('meeting_engine_get_status', { reject: 'Failed to fetch' }), STATUS_POLL_MS],
    ['leaves the poll unanswered', () => hanging.add('meeting_engine_get_status'), 3 * STATUS_POLL_MS],
  ])('%s: the view says the connection is lost, then shows the meeting as it is', async (_name, fail, within) => {
    const { container } = render(<LiveMeetingView meetingId={MEETING} onEnded={() => {}} />);
    await settle();
    const duration = () => container.querySelector('.meeting-live-duration')?.textContent;
    expect(sessionButton(container).textContent).toBe('Recording');
    await advance(STATUS_POLL_MS);
    expect(sessionButton(container).textContent).toBe('Recording');
    expect(container.querySelector('[data-testid="meeting-connection-lost"]')).toBeNull();

    fail();
    await advance(within);
    expect(container.querySelector('[data-testid="meeting-connection-lost"]')?.textContent).toContain('Lost the connection to Tolvane');
    expect(sessionButton(container).textContent).toBe('Not connected');
    expect(sessionButton(container).disabled).toBe(true);
    expect(container.querySelector('.meeting-live-chip')?.textContent).toBe('Connection lost');
    expect(container.querySelector('.meeting-live-pulse')).toBeNull();
    // The clock stops where the program was last heard.
    const frozen = duration();
    await advance(5_000);
    expect(duration()).toBe(frozen);

    // Back again: the meeting ended while the program was away, after one more line.
    hanging.delete('meeting_engine_get_status');
    shell.answers.set('meeting_engine_get_status', { reply: STOPPED });
    shell.answers.set('meeting_engine_get_live_transcript', { reply: { session_id: MEETING, chunks: [line('Said while away.')] } });
    await advance(within);
    expect(container.querySelector('[data-testid="meeting-connection-lost"]')).toBeNull();
    expect(sessionButton(container).textContent).toBe('Stopped');
    expect(container.querySelector('.meeting-live-chip')?.textContent).toBe('Engine stopped');
    expect(texts(container)).toEqual(['Said while away.']);
  });

  it('a shell that does not know the window: the view says it belongs to an earlier run and stops asking', async () => {
    const { container } = render(<LiveMeetingView meetingId={MEETING} onEnded={() => {}} />);
    await settle();
    shell.answers.set('meeting_engine_get_status', { reject: 'bridge request refused: unknown token' });
    await advance(STATUS_POLL_MS);
    const notice = container.querySelector('[data-testid="meeting-connection-lost"]');
    expect(notice?.textContent).toContain('Lost the connection to Tolvane');
    expect(notice?.textContent).toContain(OLD_WINDOW_TEXT);
    expect(sessionButton(container).textContent).toBe('Not connected');
    const asked = shell.calls.length;
    await advance(20 * STATUS_POLL_MS);
    expect(shell.calls).toHaveLength(asked);
  });

  it('a status by event says it answers again', async () => {
    const { container } = render(<LiveMeetingView meetingId={MEETING} onEnded={() => {}} />);
    await settle();
    shell.answers.set('meeting_engine_get_status', { reject: 'Failed to fetch' });
    await advance(STATUS_POLL_MS);
    expect(sessionButton(container).textContent).toBe('Not connected');
    act(() => shell.fire('meeting-engine-state', recording({ muted: true })));
    expect(sessionButton(container).textContent).toBe('Muted');
  });
});
