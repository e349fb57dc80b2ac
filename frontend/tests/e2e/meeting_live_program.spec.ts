// One live meeting against the real desktop program through its loopback bridge: a private sound
// server with a tone microphone and a sine on the output, the scripted whisper tool answering every
// live window, and a Hinglish model file where the program looks for it. A new user signs up and
// walks the set-up flow, starts a meeting from the Meetings page, sees its transcript arrive and
// the meeting pill run, and ends it. A second meeting then opens with none of the first one's
// words, in its view or in what its chat sends the fake language-model server; and when the
// program is killed in the middle of it, the view says the connection is lost.
import type { BrowserContext, Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DesktopProgram } from './harness/desktopProgram';
import { FakeLlmServer } from './harness/fakeLlmServer';
import { routeCloudServer } from './harness/onboardingCore';
import { fakeWhisperCliPath } from './harness/paths';
import { PulseServer, pulseUnavailableReason } from './harness/pulseServer';
import { writeWhisperModelFile } from './harness/whisperModelFile';
import { workspace } from './harness/workspaceServer';

test.describe.configure({ mode: 'serial' });

const SPOKEN = 'The launch moves to June.';
// What the second meeting's live windows hear, once the test lets them hear anything.
const SPOKEN_LATER = 'Budget review starts on Monday.';
// The library offers meetings only with the whole model in; a sparse file of that length is enough.
const MODEL_BYTES = 140_000_000;

// The whisper tool's JSON answer: one confident segment.
const answer = (text: string) =>
  JSON.stringify({
    transcription: [{ offsets: { from: 0, to: 900 }, text, tokens: [{ text, p: 0.97, offsets: { from: 0, to: 900 } }] }],
  });

let pulse: PulseServer | undefined;
let llm: FakeLlmServer | undefined;
let program: DesktopProgram | undefined;
let home = '';
let fixtures = '';
let programEnv: Record<string, string> = {};
let context: BrowserContext;
let main: Page;
let pill: Page;

// What the scripted whisper tool answers from its next call on: `text` as one confident segment,
// or no speech at all. Every call's arguments go to the file `calls`.
function hear(text: string | null) {
  const file = join(fixtures, text === null ? 'silence.json' : `answer-${text.length}.json`);
  writeFileSync(file, text === null ? JSON.stringify({ transcription: [] }) : answer(text));
  writeFileSync(join(fixtures, 'script'), `log ${join(fixtures, 'calls')}\njson ${file}\n`);
}

// The tool's calls for live windows so far (a meeting's processing calls it too).
function liveWindowCalls(): number {
  const log = join(fixtures, 'calls');
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((arg) => arg.includes('/live/')).length : 0;
}

async function ask(command: string): Promise<Record<string, unknown>> {
  return main.evaluate(async (name) => {
    const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { invoke(n: string, a: object): Promise<unknown> } }).__TOLVANE_BRIDGE__;
    return (await bridge.invoke(name, {})) as Record<string, unknown>;
  }, command);
}
const engineStatus = () => ask('meeting_engine_get_status');

test.beforeAll(async ({ browser }) => {
  const unavailable = pulseUnavailableReason();
  test.skip(unavailable !== null, unavailable ?? '');
  if (!existsSync(fakeWhisperCliPath)) throw new Error(`no fake whisper tool at ${fakeWhisperCliPath}: build fake-whisper-cli first`);
  await workspace.reset();
  pulse = await PulseServer.start();

  home = mkdtempSync(join(tmpdir(), 'tolvane-e2e-live-'));
  fixtures = join(home, 'fixtures');
  mkdirSync(fixtures);
  hear(SPOKEN);
  const models = join(home, '.local', 'share', 'Glossmere', 'models');
  mkdirSync(models, { recursive: true, mode: 0o700 });
  writeWhisperModelFile(join(models, 'ggml-oriserve-hinglish-fp16.bin'), MODEL_BYTES);

  llm = await FakeLlmServer.start();
  programEnv = {
      PULSE_SERVER: pulse.address,
      TOLVANE_DEEPSEEK_BASE_URL: llm.baseUrl,
      DEEPSEEK_API_KEY: 'dk-live-meeting',
      TOLVANE_WHISPER_CPP_BIN: fakeWhisperCliPath,
      TOLVANE_FAKE_WHISPER_SCRIPT: join(fixtures, 'script'),
      // No Silero model here; the live windows are short so the first chunk comes within seconds.
      TOLVANE_MEETING_VAD: 'off',
      TOLVANE_MEETING_LIVE_TRANSCRIPT_CONTEXT_SECS: '10',
      TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS: '3',
      TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS: '1',
      TOLVANE_MEETING_LIVE_TRANSCRIPT_POLL_MS: '250',
  };
  program = await DesktopProgram.start({ home, env: programEnv });
  context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  main = await context.newPage();
  await routeCloudServer(main);
  await main.goto(program.addresses.main);
  pill = await context.newPage();
  await pill.goto(program.addresses['meeting-pill']);
});

test.afterAll(async () => {
  await context?.close();
  await program?.stop();
  await llm?.stop();
  await pulse?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a new user signs up and walks the set-up flow to the main window', async () => {
  const flow = main.locator('[data-screen="onboarding"]');
  await expect(flow).toHaveAttribute('data-onboarding-step', 'welcome');
  await main.getByRole('button', { name: 'Get started' }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'account');
  await main.getByLabel('Email').fill('live.meeting@example.test');
  await main.getByLabel('Password').fill('a long password');
  await main.getByRole('button', { name: 'Create account' }).click();
  // The private sound server's microphone is found, so the account leads to the model step, which
  // finds the model already in.
  await expect(flow).toHaveAttribute('data-onboarding-step', 'keys');
  await main.getByRole('button', { name: 'Continue', exact: true }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'hotkey');
  await main.getByRole('button', { name: 'Continue', exact: true }).click();
  await expect(flow).toHaveAttribute('data-onboarding-step', 'test');
  await main.getByRole('button', { name: 'Skip for now' }).click();
  await expect(main.locator('[data-window="main"]')).not.toHaveAttribute('data-screen', 'onboarding');
});

test('a meeting started from the Meetings page shows its transcript and runs the pill', async () => {
  const pillClock = pill.getByTestId('meeting-pill-clock');
  // No meeting yet: the pill says so and shows no clock.
  await expect(pill.locator('[data-window="meeting-pill"]')).toHaveText('No meeting recording');
  await expect(pillClock).toHaveCount(0);

  await main.locator('.sb-root').getByRole('button', { name: 'Meetings', exact: true }).click();
  const start = main.getByRole('button', { name: 'New Meeting' });
  await expect(start).toBeEnabled();
  await start.click();
  const view = main.locator('.meeting-live');
  await expect(view).toBeVisible();
  await expect(view.locator('.meeting-live-session')).toHaveText('Recording');
  await expect(view.locator('.meeting-live-chip')).toHaveText('Mic + system');

  // The tone runs through capture, the live windows and the whisper tool into the view.
  await expect(view.locator('.meeting-live-text').first()).toHaveText(SPOKEN, { timeout: 30_000 });
  const status = await engineStatus();
  expect(status).toMatchObject({ active: true, capture_running: true, mic_track_active: true, live_transcript_status: 'running' });

  // The pill follows the engine: its clock runs from the session's start.
  await expect(pillClock).toBeVisible({ timeout: 15_000 });
  await expect(pillClock).not.toHaveText('0:00', { timeout: 15_000 });
  await expect(pill.locator('[data-window="meeting-pill"]')).toContainText('Recording');
});

test('stopping ends the meeting: the wrap-up, the library with the meeting opened, the pill back to idle', async () => {
  const view = main.locator('.meeting-live');
  const sessionId = (await engineStatus()).session_id;
  expect(typeof sessionId).toBe('string');
  await view.locator('.meeting-live-hangup').click();
  await expect(main.getByText('Wrapping up your meeting…')).toBeVisible();
  await expect(view).toHaveCount(0, { timeout: 15_000 });
  await expect(main.locator('.meeting-modal-card')).toBeVisible();
  await expect.poll(async () => (await engineStatus()).active).toBe(false);
  await expect(pill.locator('[data-window="meeting-pill"]')).toHaveText('No meeting recording');
  const row = main.locator(`.meeting-row[data-meeting-id="${String(sessionId)}"]`);
  await expect(row).toHaveCount(1);
  await expect(row.locator('.meeting-live-badge')).toHaveCount(0);
  await main.keyboard.press('Escape');
  await expect(main.locator('.meeting-modal-card')).toHaveCount(0);
});

test('the next meeting shows and sends only its own words', async () => {
  // The ended meeting took its live words with it; the next one hears nothing yet.
  expect(await ask('meeting_engine_get_live_transcript')).toMatchObject({ session_id: null, chunks: [] });
  hear(null);
  const heardBefore = liveWindowCalls();
  const start = main.getByRole('button', { name: 'New Meeting' });
  await expect(start).toBeEnabled();
  await start.click();
  const view = main.locator('.meeting-live');
  await expect(view.locator('.meeting-live-session')).toHaveText('Recording');
  const secondId = (await engineStatus()).session_id;
  await expect(view).toHaveAttribute('data-meeting-id', String(secondId));

  // Nothing of it said yet: the wait hint, no line, and a chat with nothing to send.
  await expect(view.locator('.meeting-live-first-lines')).toBeVisible();
  await expect(view.locator('.meeting-live-text')).toHaveCount(0);
  const input = view.getByRole('textbox', { name: 'Question' });
  await input.fill('What was said so far?');
  await expect(view.getByRole('button', { name: 'Send' })).toBeDisabled();
  // A few windows heard as silence go by, and still nothing of the first meeting shows.
  await expect.poll(liveWindowCalls, { timeout: 30_000 }).toBeGreaterThan(heardBefore);
  await expect(view.locator('.meeting-live-text')).toHaveCount(0);

  hear(SPOKEN_LATER);
  await expect(view.locator('.meeting-live-text').first()).toHaveText(SPOKEN_LATER, { timeout: 30_000 });
  await expect(view.locator('.meeting-live-text').filter({ hasText: SPOKEN })).toHaveCount(0);
  await expect(view.getByRole('button', { name: 'Send' })).toBeEnabled();
  // The backend notice of this machine without a backend lies over the button; Enter sends too.
  await input.press('Enter');
  await expect(view.locator('.meeting-chat-bubble[data-role="assistant"] .meeting-chat-text')).not.toHaveText('', { timeout: 15_000 });
  const asked = (await llm!.requests()).filter((r) => r.route === 'meeting_chat');
  expect(asked).toHaveLength(1);
  expect(asked[0].user_message).toContain(SPOKEN_LATER);
  expect(asked[0].user_message).not.toContain(SPOKEN);
});

test('a program killed mid-meeting: the view says the connection is lost, not that it records', async () => {
  const view = main.locator('.meeting-live');
  await expect(view.locator('.meeting-live-session')).toHaveText('Recording');
  await program!.kill();
  await expect(view.getByTestId('meeting-connection-lost')).toContainText('Lost the connection to Tolvane', { timeout: 15_000 });
  await expect(view.locator('.meeting-live-session')).toHaveText('Not connected');
  await expect(view.locator('.meeting-live-chip')).toHaveText('Connection lost');
  await expect(view.locator('.meeting-live-pulse')).toHaveCount(0);

  // Started again, the program takes the killed meeting up; this old page, which it does not
  // know, never goes back to saying the meeting records: it says that it belongs to the earlier
  // run, and stops asking.
  let refused = 0;
  main.on('response', (response) => {
    if (response.url().includes('/__bridge/') && response.status() === 403) refused += 1;
  });
  program = await DesktopProgram.start({ home, env: programEnv });
  await expect(main.getByTestId('old-window-text')).toContainText('This window belongs to an earlier run of Tolvane', {
    timeout: 30_000,
  });
  await expect(main.locator('.meeting-live-session')).toHaveCount(0);
  expect(refused).toBeGreaterThan(0);

  // After a kill and a restart the program still ends cleanly.
  await context.close();
  expect(await program!.stop()).toBe(0);
});
