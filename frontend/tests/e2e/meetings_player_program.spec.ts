// A recorded meeting's audio plays in the real desktop program: the page's bridge turns the file's
// path into the program's local-asset address, as the meeting player does, and Chromium's <audio>
// element loads it to the point of playing. A file outside the app-data folder does not load.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { DesktopProgram } from './harness/desktopProgram';

// One second of a 440 Hz tone, 16 kHz mono 16-bit PCM: the form of a meeting's merged track.
function toneWav(): Buffer {
  const rate = 16000;
  const samples = rate;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0, 'ascii');
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8, 'ascii');
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36, 'ascii');
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

// Loads `path` in an <audio> element as the player does: 'canplay', or the media error's code.
async function loadAudio(page: Page, path: string): Promise<string> {
  return page.evaluate(async (file) => {
    const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { convertFileSrc(p: string): string } }).__TOLVANE_BRIDGE__;
    const audio = document.createElement('audio');
    audio.preload = 'auto';
    const settled = new Promise<string>((done) => {
      audio.addEventListener('canplay', () => done('canplay'), { once: true });
      audio.addEventListener('error', () => done(`error ${audio.error?.code ?? 'unknown'}`), { once: true });
    });
    audio.src = bridge.convertFileSrc(file);
    document.body.append(audio);
    const result = await settled;
    audio.remove();
    return result;
  }, path);
}

test('a recorded meeting plays from the app-data folder, and nothing outside it does', async ({ browser }) => {
  const home = mkdtempSync(join(tmpdir(), 'tolvane-e2e-player-'));
  const meeting = join(home, '.local', 'share', 'Glossmere', 'meetings', 'played-meeting');
  mkdirSync(meeting, { recursive: true });
  const merged = join(meeting, 'meeting.merged.wav');
  writeFileSync(merged, toneWav());
  const outside = join(home, 'outside.wav');
  writeFileSync(outside, toneWav());
  const program = await DesktopProgram.start({ home });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(program.addresses.main);
    await expect(page.locator('[data-window="main"]')).toBeVisible();

    const served = await page.evaluate(async (file) => {
      const bridge = (window as unknown as { __TOLVANE_BRIDGE__: { convertFileSrc(p: string): string } }).__TOLVANE_BRIDGE__;
      const answer = await fetch(bridge.convertFileSrc(file));
      return { status: answer.status, type: answer.headers.get('content-type'), bytes: (await answer.arrayBuffer()).byteLength };
    }, merged);
    expect(served).toEqual({ status: 200, type: 'audio/wav', bytes: 44 + 32000 });
    expect(await loadAudio(page, merged)).toBe('canplay');
    // MEDIA_ERR_SRC_NOT_SUPPORTED: the program refused the address.
    expect(await loadAudio(page, outside)).toBe('error 4');
  } finally {
    await context.close();
    await program.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
