import { expect, test, type Page } from '@playwright/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json, type OperationAnswer } from './harness/fakeBridge';

const idle = { state: 'idle', platform: 'linux', message_polish_mode: false, recording_id: '' };

// The commands the pill sends in every flow, answered as the core would.
const CORE: Record<string, Answer> = {
  get_snapshot: { reply: idle },
  present_status_bar: { reply: null },
  dismiss_status_bar: { reply: null },
  set_status_bar_interactive: { reply: null },
  set_status_bar_persistent: { reply: null },
  resize_status_bar: { reply: null },
  get_status_bar_position: { reply: null },
  set_status_bar_position: { reply: null },
};

interface Opened {
  page: Page;
  bridge: FakeBridge;
  clock: Page['clock'];
  errors: Error[];
  console: string[];
}

async function openPill(
  page: Page,
  options: {
    commands?: Record<string, Answer>;
    operations?: Record<string, OperationAnswer>;
    query?: string;
    init?: (() => void)[];
  } = {},
): Promise<Opened> {
  const errors: Error[] = [];
  const console: string[] = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => console.push(m.text()));
  await page.setViewportSize({ width: 320, height: 138 });
  const clock = await controlClock(page);
  // The clipboard of a headless browser is not the test's to read; record what the page copies.
  await page.addInitScript(() => {
    const w = window as unknown as { __copied: string[] };
    w.__copied = [];
    Object.defineProperty(navigator, 'clipboard', {
      value: {
        writeText: (text: string) => {
          w.__copied.push(text);
          return Promise.resolve();
        },
      },
    });
  });
  for (const script of options.init ?? []) await page.addInitScript(script);
  const bridge = await FakeBridge.install(page, {
    label: 'status-bar',
    commands: { ...CORE, ...(options.commands ?? {}) },
    operations: options.operations,
  });
  const address = WINDOW_PAGES['status-bar'].replace('?view=statusbar', `?view=statusbar${options.query ?? ''}`);
  await page.goto(`${origin()}/${address}`);
  await expect(page.locator('[data-window="status-bar"]')).toHaveAttribute('data-state', /.+/);
  return { page, bridge, clock, errors, console };
}

const pill = (page: Page) => page.locator('[data-window="status-bar"]');

async function calls(bridge: FakeBridge, name: string): Promise<unknown[]> {
  return (await bridge.invoked()).filter((c) => c.name === name).map((c) => c.args);
}

async function copied(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __copied: string[] }).__copied);
}

// The window takes the size the pill asked the core for, as the core would set it.
async function fitWindow(o: Opened): Promise<void> {
  await expect.poll(async () => (await calls(o.bridge, 'resize_status_bar')).length).toBeGreaterThan(0);
  const sizes = (await calls(o.bridge, 'resize_status_bar')) as { width: number; height: number }[];
  await o.page.setViewportSize(sizes[sizes.length - 1]);
}

test('a dictation runs recording → processing → pasted → idle, and the window is dismissed 500 ms later', async ({ page }) => {
  const o = await openPill(page);
  await o.bridge.fire('app-state', { ...idle, state: 'recording', recording_id: 'rec-1' });
  await expect(pill(page)).toHaveAttribute('data-state', 'recording');
  await expect(page.getByRole('img', { name: 'Listening' })).toBeVisible();
  expect(await calls(o.bridge, 'resize_status_bar')).toEqual([{ width: 320, height: 138 }]);

  // Level events redraw the bars but send nothing.
  const before = (await o.bridge.invoked()).length;
  for (let i = 0; i < 100; i++) await o.bridge.fire('voice-level', { level: (i % 10) / 10 });
  expect((await o.bridge.invoked()).length).toBe(before);

  await o.bridge.fire('app-state', { ...idle, state: 'processing', recording_id: 'rec-1' });
  await expect(page.getByRole('img', { name: 'Transcribing' })).toBeVisible();
  await o.bridge.fire('voice-status', { phase: 'server_polish', transcript: 'Ship it on Friday', run_id: 'rec-1', recording_id: 'rec-1' });
  await expect(page.getByRole('img', { name: 'Server polish' })).toBeVisible();
  await expect(page.getByText('Ship it on Friday')).toBeVisible();

  await o.bridge.fire('voice-output', { run_id: 'rec-1', status: 'pasted', message: '' });
  await expect(pill(page)).toHaveAttribute('data-state', 'pasted');
  await expect(page.getByRole('status', { name: 'Tolvane pasted' })).toBeVisible();
  await o.clock.runFor(100);
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await o.clock.runFor(499);
  expect(await calls(o.bridge, 'dismiss_status_bar')).toEqual([]);
  await o.clock.runFor(1);
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{}]);
  expect(o.errors).toEqual([]);
});

test('the error card: Retry succeeds, Copy error details, Show saved audio, Dismiss', async ({ page }) => {
  const o = await openPill(page, {
    commands: { retry_recording: { reply: null }, reveal_saved_audio: { reply: null } },
  });
  await o.bridge.fire('app-state', { ...idle, state: 'processing', recording_id: 'run-3' });
  await o.bridge.fire('voice-error', {
    message: 'Upload failed',
    audio_id: 'aud-7',
    error_code: 'network',
    run_id: 'run-3',
    raw_error: 'ECONNRESET',
    diagnostic: '',
  });
  const card = page.getByRole('alert', { name: 'Tolvane error' });
  await expect(card).toContainText('Upload failed');
  await expect(card.getByRole('button')).toHaveCount(4);
  expect(await card.getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))).toEqual([
    'Retry',
    'Copy error details',
    'Show saved audio',
    'Dismiss',
  ]);
  await expect.poll(() => calls(o.bridge, 'set_status_bar_interactive')).toEqual([{ interactive: false }, { interactive: true }]);

  await card.getByRole('button', { name: 'Copy error details' }).click();
  await expect.poll(() => copied(page)).toEqual(['Upload failed\ncode=network\nrun_id=run-3\naudio_id=aud-7\nECONNRESET']);
  await card.getByRole('button', { name: 'Show saved audio' }).click();
  await expect.poll(() => calls(o.bridge, 'reveal_saved_audio')).toEqual([{ audioId: 'aud-7' }]);
  await card.getByRole('button', { name: 'Retry' }).click();
  await expect.poll(() => calls(o.bridge, 'retry_recording')).toEqual([{ audioId: 'aud-7' }]);
  await expect(pill(page)).toHaveAttribute('data-state', 'processing');

  await o.bridge.fire('voice-error', { message: 'Still failing' });
  await expect(card.getByRole('button')).toHaveCount(2);
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{}]);
  expect(o.errors).toEqual([]);
});

test('a failed Retry shows the failure text as the error', async ({ page }) => {
  const o = await openPill(page, { commands: { retry_recording: { reject: 'saved audio file no longer exists' } } });
  await o.bridge.fire('voice-error', { message: 'Transcription failed', audio_id: 'aud-1' });
  await page.getByRole('button', { name: 'Retry' }).click();
  const card = page.getByRole('alert', { name: 'Tolvane error' });
  await expect(card).toContainText('saved audio file no longer exists');
  await expect(card.getByRole('button')).toHaveCount(2);
  expect(o.errors).toEqual([]);
});

test('card buttons follow their visual order by Tab and work with Enter and Space', async ({ page }) => {
  const o = await openPill(page, { commands: { reveal_saved_audio: { reply: null }, retry_recording: { reply: null } } });
  await o.bridge.fire('voice-error', { message: 'Upload failed', audio_id: 'aud-2' });
  await expect(page.getByRole('alert')).toBeVisible();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
  const order: (string | null | undefined)[] = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused());
  }
  expect(order).toEqual(['Retry', 'Copy error details', 'Show saved audio', 'Dismiss']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await expect.poll(() => calls(o.bridge, 'reveal_saved_audio')).toEqual([{ audioId: 'aud-2' }]);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  await expect.poll(() => copied(page)).toEqual(['Upload failed\naudio_id=aud-2']);

  await o.bridge.fire('dictation-recovered', { text: 'Recovered words' });
  await expect(page.getByRole('group', { name: 'Tolvane recovered dictation' })).toBeVisible();
  const names: (string | null | undefined)[] = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    names.push(await focused());
  }
  expect(names).toEqual(['Recovered text', 'Dismiss', 'Copy']);
  await page.keyboard.press('Space');
  await expect(page.getByRole('button', { name: 'Copied' })).toBeVisible();
  expect(o.errors).toEqual([]);
});

test('the update card is restored at start; Later snoozes; Restart asks for the apply; a failed apply says so', async ({ page }) => {
  const o = await openPill(page, {
    init: [() => localStorage.setItem('tolvane:auto-update:ready-version', '2.4.5')],
  });
  const card = page.getByRole('group', { name: 'Tolvane update ready' });
  await expect(card).toContainText('Update downloaded');
  await expect(card).toContainText('Update 2.4.5 is ready. Restart Tolvane to use it.');
  expect(await calls(o.bridge, 'set_status_bar_persistent')).toEqual([{ persistent: true, reason: 'auto-update-ready-restored' }]);

  // A finished dictation brings the held card back.
  await o.bridge.fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
  await o.bridge.fire('voice-done', { run_id: 'r' });
  await expect(card).toBeVisible();
  await expect.poll(async () => (await calls(o.bridge, 'present_status_bar')).at(-1)).toEqual({ reason: 'auto-update-ready-after-done' });

  await card.getByRole('button', { name: 'Restart' }).click();
  await expect(card).toContainText('Applying update 2.4.5…');
  await expect
    .poll(async () => (await o.bridge.emitted()).filter((e) => e.name === 'tolvane://apply-update'))
    .toEqual([{ name: 'tolvane://apply-update', args: { requestedAt: Date.parse('2025-03-01T09:00:00Z') } }]);

  await o.bridge.fire('tolvane://apply-update-failed', { message: 'bad signature' });
  await expect(card).toContainText('Restart failed. Try again from Settings. bad signature');

  await card.getByRole('button', { name: 'Later' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect((await calls(o.bridge, 'set_status_bar_persistent')).at(-1)).toEqual({ persistent: false, reason: 'auto-update-later' });
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{}]);
  const snooze = await page.evaluate(() => Number(localStorage.getItem('tolvane:auto-update:reminder-snooze-until-ms')));
  expect(snooze).toBe(Date.parse('2025-03-01T09:00:00Z') + 86_400_000);
  expect(o.errors).toEqual([]);
});

test('the recovery preview shows its card and copies its text', async ({ page }) => {
  const o = await openPill(page, { query: '&recoveryPreview=1' });
  const card = page.getByRole('group', { name: 'Tolvane recovered dictation' });
  await expect(card).toContainText('Recovered your last dictation');
  await expect(card).toContainText('Tolvane recovered audio from the previous run.');
  expect(await calls(o.bridge, 'present_status_bar')).toEqual([{ reason: 'dictation-recovered-preview' }]);
  await card.getByRole('button', { name: 'Copy' }).click();
  await expect(card.getByRole('button', { name: 'Copied' })).toBeVisible();
  expect(await copied(page)).toEqual([
    'This is a recovered dictation preview from Tolvane.\n\nThe card should stay in the status bar, follow light and dark theme colors, and keep the main app clean.',
  ]);
  expect(o.errors).toEqual([]);
});

const placed: Record<string, OperationAnswer> = {
  'window:outer_position': { reply: { x: 300, y: 150 } },
  'window:scale_factor': { reply: 1.5 },
};

test('placement mode unlocks moving and its end stores the position as physical ÷ scale', async ({ page }) => {
  const o = await openPill(page, { operations: placed });
  await o.bridge.fire('status-bar-placement-mode', { message: '' });
  await expect(page.getByRole('status', { name: 'Tolvane placement' })).toContainText('Drag Tolvane');
  await expect(page.locator('html')).toHaveClass(/sb-drag-unlocked/);
  // A Linux agent gets the PC form of the hint.
  await expect(page.locator('.sb-drag-hint')).toHaveText('Drag to move · Shift+Ctrl+/ to finish');
  await expect.poll(async () => (await calls(o.bridge, 'set_status_bar_interactive')).at(-1)).toEqual({ interactive: true });

  await o.bridge.fire('status-bar-placement-finish');
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await expect(page.locator('html')).not.toHaveClass(/sb-drag-unlocked/);
  await expect(page.locator('.sb-drag-overlay')).toHaveCount(0);
  await expect.poll(() => calls(o.bridge, 'set_status_bar_position')).toEqual([{ x: 200, y: 100 }]);
  expect(o.errors).toEqual([]);
});

test('a left-Alt drag starts a system move and stores the position; Escape ends move mode', async ({ page }) => {
  const o = await openPill(page, { operations: placed });
  await o.bridge.fire('voice-error', { message: 'Kept on screen' });
  await page.keyboard.down('Alt');
  await expect(page.locator('html')).toHaveClass(/sb-drag-unlocked/);
  await page.mouse.move(160, 60);
  await page.mouse.down();
  await expect(page.locator('html')).toHaveClass(/sb-dragging/);
  await expect
    .poll(async () => (await o.bridge.log()).filter((c) => c.kind === 'call' && c.name === 'window:start_dragging').length)
    .toBe(1);
  await page.mouse.up();
  await expect.poll(() => calls(o.bridge, 'set_status_bar_position')).toEqual([{ x: 200, y: 100 }]);
  await page.keyboard.up('Alt');
  await expect(page.locator('html')).not.toHaveClass(/sb-drag-unlocked/);

  // Escape does nothing while locked, and ends move mode while unlocked.
  await page.keyboard.press('Escape');
  await expect(pill(page)).toHaveAttribute('data-state', 'error');
  await page.keyboard.down('Alt');
  await page.keyboard.press('Escape');
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await expect(page.locator('html')).not.toHaveClass(/sb-drag-unlocked/);
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{}]);
  expect(o.errors).toEqual([]);
});

test('a failing present and resize fall back to the window’s own operations, which the shell refuses, without an uncaught error', async ({ page }) => {
  const o = await openPill(page, {
    commands: { present_status_bar: { reject: 'status-bar window missing' }, resize_status_bar: { reject: 'no window' } },
  });
  await o.bridge.fire('message-polish-mode', { enabled: true, message: '' });
  await expect(page.getByRole('status', { name: 'Tolvane polish_mode' })).toContainText('Polish mode on');
  const refused = async () =>
    (await o.bridge.log()).filter((c) => c.kind === 'call' && /^window:(show|set_size)$/.test(c.name)).map((c) => c.name);
  await expect.poll(refused).toEqual(expect.arrayContaining(['window:show', 'window:set_size']));
  await expect.poll(() => o.console.some((l) => l.includes('Command window:show not allowed by ACL'))).toBe(true);
  expect(o.console.some((l) => l.includes('Command window:set_size not allowed by ACL'))).toBe(true);
  expect(o.console.some((l) => l.includes('[status-bar] native present failed'))).toBe(true);
  expect(o.errors).toEqual([]);
});

test('the fake shell grants the pill its window reads and drag, and refuses moves it does not grant', async ({ page }) => {
  const o = await openPill(page);
  const call = (operation: string) =>
    page.evaluate(
      (op) =>
        (window as unknown as { __TOLVANE_BRIDGE__: { call(o: string): Promise<unknown> } }).__TOLVANE_BRIDGE__.call(op).then(
          (v) => ({ ok: v }),
          (e) => ({ error: String(e) }),
        ),
      operation,
    );
  expect(await call('window:outer_position')).toEqual({ ok: { x: 0, y: 0 } });
  expect(await call('window:scale_factor')).toEqual({ ok: 1 });
  expect(await call('window:start_dragging')).toEqual({ ok: null });
  for (const refused of ['window:set_position', 'window:set_size', 'window:show', 'window:set_focus', 'process:exit']) {
    expect(await call(refused)).toEqual({ error: `Command ${refused} not allowed by ACL` });
  }
  expect(o.errors).toEqual([]);
});

// Counts audio contexts made by the page.
function countAudioContexts() {
  const w = window as unknown as { __audioContexts: number; AudioContext: typeof AudioContext };
  w.__audioContexts = 0;
  const Original = w.AudioContext;
  w.AudioContext = class extends Original {
    constructor(options?: AudioContextOptions) {
      super(options);
      w.__audioContexts += 1;
    }
  };
}

for (const { sounds, contexts } of [
  { sounds: false, contexts: 0 },
  { sounds: true, contexts: 1 },
]) {
  test(`with sounds ${sounds ? 'on one audio context serves every sound' : 'off no audio context is made'}`, async ({ page }) => {
    const muted = () => localStorage.setItem('tolvane-notif-prefs', JSON.stringify({ sounds: false }));
    const o = await openPill(page, { init: sounds ? [countAudioContexts] : [countAudioContexts, muted] });
    await o.bridge.fire('app-state', { ...idle, state: 'recording', recording_id: 'r' });
    await o.bridge.fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
    await o.bridge.fire('voice-output', { run_id: 'r', status: 'pasted' });
    await o.bridge.fire('voice-error', { message: 'x' });
    await expect(pill(page)).toHaveAttribute('data-state', 'error');
    expect(await page.evaluate(() => (window as unknown as { __audioContexts: number }).__audioContexts)).toBe(contexts);
    expect(o.errors).toEqual([]);
  });
}

test('pill styles: pass-through, entrance, card corners, transcript strip and motion preference', async ({ page }) => {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const o = await openPill(page, { init: [() => localStorage.setItem('zq-theme', 'light')] });
  const style = (selector: string, property: string) =>
    page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
  // What the pointer reaches at the card's centre: the card itself, or what lies below it.
  const hit = () =>
    page.locator('.sb-survey').evaluate((card) => {
      const r = card.getBoundingClientRect();
      const under = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return under !== null && card.contains(under);
    });

  await o.bridge.fire('app-state', { ...idle, state: 'processing', recording_id: 'r' });
  await o.bridge.fire('voice-done', { run_id: 'r' });
  await expect(page.getByRole('status', { name: 'Tolvane done' })).toBeVisible();
  expect(await hit()).toBe(false);
  expect(await style('.sb-survey', 'animation-name')).toBe('sb-survey-in');
  expect(await style('.sb-survey', 'border-radius')).toBe('9999px');
  expect(await style('html', 'border-radius')).toBe('18px');
  for (const selector of ['html', 'body', '#app']) expect(await style(selector, 'background-color')).toBe('rgba(0, 0, 0, 0)');

  await o.bridge.fire('voice-error', { message: 'Takes clicks' });
  await expect(page.getByRole('alert')).toBeVisible();
  expect(await hit()).toBe(true);
  // The motion is the message: a reduced-motion preference keeps it.
  expect(await style('.sb-status-dot--err', 'animation-name')).toBe('sb-dot-pulse');

  await o.bridge.fire('app-state', { ...idle, state: 'recording', recording_id: 'r2' });
  await o.bridge.fire('voice-status', { phase: 'live_stt', transcript: 'word '.repeat(80), run_id: 'r2' });
  await expect(page.locator('.sb-survey-transcript--open')).toBeVisible();
  expect(await style('.sb-survey--voice', 'animation-name')).toBe('none');
  expect(parseFloat(await style('.sb-survey-transcript--open', 'height'))).toBe(62);

  await o.bridge.fire('app-state', { ...idle, state: 'idle' });
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect(await style('html', 'border-radius')).toBe('0px');
  expect(o.errors).toEqual([]);
});

// --- screenshots --------------------------------------------------------------------------------

interface Shot {
  name: string;
  events: [string, Json][];
  query?: string;
  advance?: number;
}

const recording = (extra: Record<string, Json> = {}): [string, Json] => [
  'app-state',
  { ...idle, state: 'recording', recording_id: 'rec-1', ...extra },
];

const SHOTS: Shot[] = [
  { name: 'voice-short', events: [recording(), ['voice-level', { level: 0.6 }]], advance: 420 },
  { name: 'voice-polish-badge', events: [recording({ message_polish_mode: true }), ['voice-level', { level: 0.35 }]], advance: 420 },
  {
    name: 'voice-tall',
    events: [
      recording(),
      ['voice-level', { level: 0.8 }],
      ['voice-status', { phase: 'live_stt', transcript: 'Let’s move the design review to Thursday afternoon and invite the whole team', run_id: 'rec-1' }],
    ],
    advance: 420,
  },
  {
    name: 'processing',
    events: [
      ['app-state', { ...idle, state: 'processing', recording_id: 'rec-1' }],
      ['voice-status', { phase: 'polishing', run_id: 'rec-1' }],
    ],
    advance: 300,
  },
  { name: 'done', events: [['app-state', { ...idle, state: 'processing', recording_id: 'r' }], ['voice-done', { run_id: 'r' }]] },
  {
    name: 'manual-paste',
    events: [
      ['app-state', { ...idle, state: 'processing', recording_id: 'r' }],
      ['voice-output', { run_id: 'r', status: 'manual_paste', message: 'Press Ctrl+V to paste' }],
    ],
  },
  { name: 'error-with-audio', events: [['voice-error', { message: 'Couldn’t reach the transcription service', audio_id: 'a-1' }]] },
  { name: 'error-without-audio', events: [['voice-error', { message: 'Microphone is not available' }]] },
  { name: 'polish-mode', events: [['message-polish-mode', { enabled: true, message: 'Message polish is on' }]] },
  { name: 'placement', events: [['status-bar-placement-mode', { message: '' }]] },
  { name: 'update-card', events: [['auto-update-ready', { version: '2.4.5', message: '' }]] },
  { name: 'recovered-card', events: [], query: '&recoveryPreview=1' },
];

for (const shot of SHOTS) {
  test(`looks finished: ${shot.name}`, async ({ page }) => {
    const o = await openPill(page, { query: shot.query });
    for (const [event, payload] of shot.events) await o.bridge.fire(event, payload);
    if (shot.advance) await o.clock.runFor(shot.advance);
    await fitWindow(o);
    // Outside the card the window shows what lies below it.
    for (const selector of ['html', 'body', '#app']) {
      expect(await page.locator(selector).evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
    }
    await expect(page).toHaveScreenshot(`statusbar-${shot.name}.png`, { omitBackground: true });
    expect(o.errors).toEqual([]);
  });
}
