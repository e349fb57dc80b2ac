// The Meetings page of a signed-in main window on the paused page clock, with a small library of
// meetings the fake core answers for; a test changes the answers through `commands`.
import type { Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json } from './harness/fakeBridge';
import { CLOCK_START, DAY_MS, HOUR_MS } from './harness/listPages';
import { idleSnapshot } from './harness/snapshots';
import { enterpriseStatus, storeConnection } from './harness/workspaceServer';

export type Row = { [key: string]: Json };

export const meeting = (id: string, title: string, hoursAgo: number, extra: Row = {}): Row => ({
  id,
  title,
  status: 'ended',
  created_at_ms: CLOCK_START - hoursAgo * HOUR_MS,
  tags: [],
  action_count: 0,
  decision_count: 0,
  word_count: 0,
  has_intelligence: false,
  favorite: false,
  hidden: false,
  has_local_files: true,
  lark_doc_url: null,
  ...extra,
});

export const LIBRARY: Row[] = [
  meeting('m-live', 'Design review', 0.2, { status: 'live', tags: ['design'], word_count: 310 }),
  meeting('m-plan', 'Quarterly planning', 3, { tags: ['planning', 'q2', 'finance'], word_count: 4210, action_count: 3, favorite: true, has_intelligence: true }),
  meeting('m-sync', 'Customer sync — Acme', 30, { tags: ['sales'], word_count: 1880, action_count: 1 }),
  meeting('m-old', 'Hiring loop debrief', 10 * 24, { word_count: 640 }),
  meeting('m-gone', 'Old retro', 40 * 24, { hidden: true, word_count: 90 }),
];

export const status = (meetingId: string, extra: Row = {}): Row => ({
  meeting_id: meetingId,
  phase: 'summarized',
  stage: 'summarized',
  running: false,
  queued: false,
  cancelling: false,
  can_cancel: false,
  can_retry: false,
  error: null,
  progress: null,
  has_transcript: true,
  has_intelligence: true,
  summary_failed: false,
  updated_at_ms: CLOCK_START,
  ...extra,
});

export const INSTALLED_MODEL: Json = {
  recommended_model: 'oriserve',
  models: [{ key: 'oriserve', name: 'Hinglish Whisper', size_hint: '1.6 GB', installed: true }],
};

export const SUMMARY = [
  'The team agreed to move the launch to **June** and to keep pricing flat for existing customers.',
  '',
  '## Decisions',
  '- Launch moves to June',
  '',
  '## Next steps',
  '- Priya sends the revised timeline',
].join('\n');

export const INTELLIGENCE: Json = {
  summary: SUMMARY,
  title: 'Planning — launch date',
  action_items: [
    { title: 'Send the revised timeline', assignee: 'Priya', due: 'Friday', evidence: null },
    { title: 'Check the pricing page', assignee: null, due: null, evidence: 'Marco offered at 12:40' },
  ],
  decisions: [{ text: 'Launch moves to June', evidence: 'Everyone agreed after the demo' }],
  analysis_context: '',
  model: 'gemma-3',
  transcript_source: 'local',
};

export const ARTIFACTS: Json = {
  audio_path: '/data/meetings/m-plan/audio.wav',
  audio_duration_ms: 95_000,
  transcript: 'Priya: We should move the launch.\nMarco: June works.',
  segments: [
    { start_ms: 0, end_ms: 40_000, speaker_id: 'Speaker 1', speaker_name: 'Priya', text: 'We should move the launch.' },
    { start_ms: 40_000, end_ms: 95_000, speaker_id: 'Speaker 2', speaker_name: 'Marco', text: 'June works for marketing.' },
  ],
};

// Answers of the meeting reads for one meeting when the test does not give its own.
export function meetingReads(): Record<string, Answer> {
  return {
    meeting_engine_get_processing_status: (args) => status(String(args.meetingId)),
    meeting_engine_get_cached_artifacts: { reply: ARTIFACTS },
    meeting_engine_get_cached_intelligence: { reply: INTELLIGENCE },
    meeting_engine_get_manual_actions: { reply: [] },
    meeting_engine_get_user_tags: { reply: [] },
    meeting_engine_get_notes: { reply: '' },
  };
}

export interface MeetingsPage {
  bridge: FakeBridge;
  clock: Page['clock'];
}

export async function openMeetings(
  page: Page,
  commands: Record<string, Answer>,
  options: { theme?: 'dark' | 'light'; pageOrigin?: string; open?: boolean } = {},
): Promise<MeetingsPage> {
  await page.setViewportSize({ width: 1100, height: 760 });
  const clock = await controlClock(page);
  await storeConnection(page);
  await page.addInitScript((t) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    localStorage.setItem('zq-theme', t);
  }, options.theme ?? 'dark');
  const idle = idleSnapshot({ total_words: 0, daily_streak: 0 });
  const bridge = await FakeBridge.install(page, {
    commands: {
      bootstrap: { reply: idle },
      get_snapshot: { reply: idle },
      get_enterprise_status: { reply: enterpriseStatus() },
      kelo_set_credentials: { reply: null },
      get_device_id: { reply: 'device-e2e' },
      get_hostname: { reply: 'desk-e2e' },
      get_pending_edits: { reply: { edits: [], total: 0 } },
      get_history: { reply: [] },
      get_stt_setup_policy: { reply: { setup_kind: 'cloud_locked' } },
      local_model_inventory: { reply: INSTALLED_MODEL },
      meeting_engine_list_meetings: { reply: LIBRARY },
      ...meetingReads(),
      ...commands,
    },
  });
  await page.goto(`${options.pageOrigin ?? origin()}/${WINDOW_PAGES.main}`);
  if (options.open !== false) await page.locator('.sb-root').getByRole('button', { name: 'Meetings', exact: true }).click();
  return { bridge, clock };
}

export const row = (page: Page, id: string) => page.locator(`.meeting-row[data-meeting-id="${id}"]`);
export const rowIds = (page: Page) =>
  page.locator('.meeting-row[data-meeting-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-meeting-id')));
export const card = (page: Page) => page.locator('.meeting-modal-card');

export async function calls(bridge: FakeBridge, name: string): Promise<unknown[]> {
  return (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);
}

// A reply the test releases when it chooses.
export function held<T extends Json>(): { answer: () => Promise<T>; release: (value: T) => void; fail: (text: string) => void } {
  let release!: (value: T) => void;
  let fail!: (text: string) => void;
  const promise = new Promise<T>((res, rej) => {
    release = res;
    fail = (text) => rej(new Error(text));
  });
  return { answer: () => promise, release, fail };
}

export { CLOCK_START, DAY_MS, HOUR_MS };
