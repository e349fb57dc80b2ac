// A live meeting in the main window on the paused page clock: the Meetings page starts a new
// meeting and the fake core keeps one engine status that the capture commands change, as the core
// does. A test changes the answers through `commands` and reads back what the page sent.
import { expect, type Page } from '@playwright/test';
import type { Answer, Json } from './harness/fakeBridge';
import { CLOCK_START, LIBRARY, meeting, openMeetings, type MeetingsPage, type Row } from './meetingsPage';

export const LIVE_ID = 'local-1740819600000-1';

export const engineStatus = (extra: Row = {}): Row => ({
  session_id: LIVE_ID,
  active: true,
  started_at_ms: CLOCK_START - 65_000,
  muted: false,
  capture_running: true,
  mic_track_active: true,
  system_track_active: true,
  system_capture_status: 'running',
  system_capture_error: null,
  local_speech_active: false,
  last_error: null,
  live_transcript_status: 'running',
  live_transcript_error: null,
  transcription_running: false,
  transcription_status: 'idle',
  transcript_cleanup_status: 'idle',
  transcription_error: null,
  ...extra,
});

export const STOPPED: Row = engineStatus({ session_id: null, active: false, started_at_ms: null, capture_running: false, mic_track_active: false, system_track_active: false, live_transcript_status: 'idle' });

export const chunk = (index: number, speaker: string, name: string, seconds: number, text: string, source = 'mic'): Row => ({
  chunk_index: index,
  source,
  speaker_id: speaker,
  speaker_name: name,
  timestamp_ms: seconds * 1000,
  text,
});

export const transcript = (chunks: Row[], sessionId: string | null = LIVE_ID): Row => ({ session_id: sessionId, chunks });

// The fake engine: one status, started by the start command and ended by the stop command.
export class FakeEngine {
  status: Row = STOPPED;

  answers(): Record<string, Answer> {
    return {
      meeting_engine_get_status: () => this.status,
      meeting_engine_start_session: (args) => (this.status = engineStatus({ session_id: String(args.meetingId) })),
      meeting_engine_stop_session: () => (this.status = STOPPED),
      meeting_engine_toggle_mute: () => (this.status = { ...this.status, muted: !this.status.muted }),
      meeting_engine_get_live_transcript: { reply: transcript([]) },
      meeting_engine_new_local_meeting: { reply: LIVE_ID },
      meeting_engine_set_notes: { reply: null },
      show_meeting_pill: { reply: null },
      hide_meeting_pill: { reply: null },
      screen_recording_granted: { reply: true },
    };
  }
}

export interface LivePage extends MeetingsPage {
  engine: FakeEngine;
}

// Opens the Meetings page and starts a new meeting from its button.
export async function openLive(
  page: Page,
  commands: Record<string, Answer> = {},
  options: { theme?: 'dark' | 'light' } = {},
): Promise<LivePage> {
  const engine = new FakeEngine();
  const library: Json = [meeting(LIVE_ID, 'Weekly sync', 0), ...LIBRARY];
  const opened = await openMeetings(page, { meeting_engine_list_meetings: { reply: library }, ...engine.answers(), ...commands }, options);
  await page.getByRole('button', { name: 'New Meeting' }).click();
  await expect(page.locator('.meeting-live')).toBeVisible();
  return { ...opened, engine };
}

export const liveView = (page: Page) => page.locator('.meeting-live');
export const sessionButton = (page: Page) => page.locator('.meeting-live-session');
export const captureChip = (page: Page) => page.locator('.meeting-live-chip');
export const transcriptLines = (page: Page) => page.locator('.meeting-live-line');
