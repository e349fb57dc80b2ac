// The player against the program's own asset server: it serves the page and, with --local-root,
// the meeting audio of a temporary app-data folder with byte ranges, as the shell does.
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Readable, Writable } from 'node:stream';
import { assetServerPath } from './harness/paths';
import { wavBytes } from './harness/listPages';
import { LIBRARY, calls, card, meeting, openMeetings, row } from './meetingsPage';

test.use({ timezoneId: 'UTC', locale: 'en-US' });

// A failure guard for the server's first line, not a pause.
const START_BOUND_MS = 15_000;

let server: ChildProcessByStdio<Writable, Readable, null>;
let serverOrigin = '';
let appData = '';
let audioPath = '';
let wav: Buffer;

test.beforeAll(async () => {
  appData = mkdtempSync(join(tmpdir(), 'tolvane-meetings-'));
  mkdirSync(join(appData, 'meetings', 'm-plan'), { recursive: true });
  audioPath = join(appData, 'meetings', 'm-plan', 'audio.wav');
  wav = Buffer.from(wavBytes(60));
  writeFileSync(audioPath, wav);
  server = spawn(assetServerPath, ['--port', '0', '--local-root', appData], { stdio: ['pipe', 'pipe', 'inherit'] });
  serverOrigin = await new Promise<string>((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error('the asset server did not start')), START_BOUND_MS);
    let seen = '';
    server.stdout.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (?:http:\/\/)?(127\.0\.0\.1:\d+)/.exec(seen);
      if (match) {
        clearTimeout(guard);
        resolve(`http://${match[1]}`);
      }
    });
    server.once('exit', (code) => reject(new Error(`the asset server exited early (${code})`)));
  });
});

test.afterAll(async () => {
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', r));
    server.stdin.end();
    await exited;
  }
  rmSync(appData, { recursive: true, force: true });
});

const audioState = (page: Page) =>
  card(page).locator('audio').evaluate((el: HTMLAudioElement) => ({ time: el.currentTime, rate: el.playbackRate, paused: el.paused }));

test('the served audio answers byte ranges from the app-data folder and refuses paths outside it', async () => {
  const address = `${serverOrigin}/__local-asset/${encodeURIComponent(audioPath)}`;
  const part = await fetch(address, { headers: { Range: 'bytes=44-1043' } });
  expect(part.status).toBe(206);
  expect(part.headers.get('content-range')).toBe(`bytes 44-1043/${wav.length}`);
  expect(Buffer.from(await part.arrayBuffer()).equals(wav.subarray(44, 1044))).toBe(true);
  // A real file beside the app-data folder stays out of reach.
  const beside = `${appData}-beside.wav`;
  writeFileSync(beside, wav);
  try {
    const outside = await fetch(`${serverOrigin}/__local-asset/${encodeURIComponent(beside)}`);
    expect(outside.status).toBe(403);
  } finally {
    rmSync(beside, { force: true });
  }
});

test('play, seek, skips, speed, download and transcript rows', async ({ page }) => {
  // One page for the whole walk through the player, which takes a while on a loaded machine.
  test.setTimeout(120_000);
  const artifacts = {
    audio_path: audioPath,
    audio_duration_ms: 60_000,
    transcript: 'Priya: We should move the launch.\nMarco: June works.',
    segments: [
      { start_ms: 0, end_ms: 25_000, speaker_id: 'Speaker 1', speaker_name: 'Priya', text: 'We should move the launch.' },
      { start_ms: 25_000, end_ms: 60_000, speaker_id: 'Speaker 2', speaker_name: 'Marco', text: 'June works for marketing.' },
    ],
  };
  const { bridge } = await openMeetings(
    page,
    {
      meeting_engine_list_meetings: { reply: [...LIBRARY, meeting('m-kanji', '会議の記録', 50)] },
      meeting_engine_get_cached_artifacts: (args) =>
        args.meetingId === 'm-old' ? { audio_path: null, audio_duration_ms: null, transcript: '', segments: [] } : artifacts,
      download_meeting_audio: (args) => {
        if (args.filename === 'meeting.wav') throw new Error("couldn't save audio: No space left on device (os error 28)");
        return `/home/ada/Downloads/${String(args.filename)}`;
      },
      reveal_downloaded_file: { reply: null },
    },
    { pageOrigin: serverOrigin },
  );
  await row(page, 'm-plan').click();
  const c = card(page);
  const play = c.getByRole('button', { name: 'Play audio' });
  await expect(c.getByTestId('player-duration')).toHaveText('1:00');
  await play.click();
  await expect(c.getByRole('button', { name: 'Pause audio' })).toBeVisible();
  await expect.poll(async () => (await audioState(page)).time).toBeGreaterThan(0);
  await c.getByRole('button', { name: 'Pause audio' }).click();
  await expect.poll(async () => (await audioState(page)).paused).toBe(true);

  await c.getByRole('slider', { name: 'Audio timeline' }).fill('12');
  await expect(c.getByTestId('player-position')).toHaveText('0:12');
  expect((await audioState(page)).time).toBeCloseTo(12, 1);
  // Seeking far into the file needs the server's ranges: the element must find its way there.
  await expect.poll(async () => card(page).locator('audio').evaluate((el: HTMLAudioElement) => el.seekable.length > 0 && el.seekable.end(0) >= 59)).toBe(true);
  const forward = c.getByRole('button', { name: 'Forward 10 seconds' });
  const back = c.getByRole('button', { name: 'Back 10 seconds' });
  await forward.click();
  await expect(c.getByTestId('player-position')).toHaveText('0:22');
  await c.getByRole('slider', { name: 'Audio timeline' }).fill('55');
  await forward.click();
  await expect(c.getByTestId('player-position')).toHaveText('1:00');
  await c.getByRole('slider', { name: 'Audio timeline' }).fill('4');
  await back.click();
  await expect(c.getByTestId('player-position')).toHaveText('0:00');
  expect((await audioState(page)).time).toBe(0);

  const speed = c.getByRole('button', { name: /^\d(\.\d+)?x$/ });
  for (const [label, rate] of [['1.25x', 1.25], ['1.5x', 1.5], ['2x', 2], ['1x', 1], ['1.25x', 1.25]] as const) {
    await speed.click();
    await expect(speed).toHaveText(label);
    expect((await audioState(page)).rate).toBe(rate);
  }

  await c.getByRole('tab', { name: 'Transcript' }).click();
  await c.locator('.meeting-segment', { hasText: 'Marco' }).click();
  await expect(c.getByRole('button', { name: 'Pause audio' })).toBeVisible();
  await expect.poll(async () => (await audioState(page)).time).toBeGreaterThanOrEqual(25);
  await c.getByRole('button', { name: 'Pause audio' }).click();
  await expect(c.locator('.meeting-strip-block')).toHaveCount(2);

  await c.getByRole('button', { name: 'Download audio' }).click();
  await expect.poll(() => calls(bridge, 'reveal_downloaded_file')).toEqual([{ path: '/home/ada/Downloads/Quarterly_planning.wav' }]);
  expect(await calls(bridge, 'download_meeting_audio')).toEqual([{ audioPath, filename: 'Quarterly_planning.wav' }]);
  await expect(c.locator('.meeting-download-note')).toHaveText('Audio saved to /home/ada/Downloads/Quarterly_planning.wav');

  // The chosen speed carries over to the next meeting; a title of other scripts saves as "meeting".
  await page.keyboard.press('Escape');
  await row(page, 'm-kanji').click();
  await expect(c.getByRole('button', { name: '1.25x' })).toBeVisible();
  await expect.poll(async () => (await audioState(page)).rate).toBe(1.25);
  await c.getByRole('button', { name: 'Download audio' }).click();
  await expect.poll(() => calls(bridge, 'download_meeting_audio')).toHaveLength(2);
  expect((await calls(bridge, 'download_meeting_audio'))[1]).toEqual({ audioPath, filename: 'meeting.wav' });
  // One that could not be saved says why, as a sentence.
  await expect(c.getByRole('alert')).toHaveText('The audio could not be saved: the disk is full. Free some space, then try again.');

  await page.keyboard.press('Escape');
  await row(page, 'm-old').click();
  await expect(c.getByTestId('player-position')).toHaveText('0:00');
  await expect(c.getByTestId('player-duration')).toHaveText('0:00');
  for (const name of ['Play audio', 'Back 10 seconds', 'Forward 10 seconds', '1.25x', 'Download audio']) {
    await expect(c.getByRole('button', { name })).toBeDisabled();
  }
  await expect(c.getByRole('slider', { name: 'Audio timeline' })).toBeDisabled();
});
