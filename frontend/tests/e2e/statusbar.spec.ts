import type { Page } from '@playwright/test';
import { expect, test } from './harness/test';
import { WINDOW_PAGES } from '../../contract/bridge';
import { FakeBridge, controlClock, origin, type Answer, type Json, type OperationAnswer } from './harness/fakeBridge';
import { lowContrastTexts } from './harness/contrast';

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
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'idle-dismiss' }]);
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
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'error-dismiss' }]);
  expect(o.errors).toEqual([]);
});

test('a long error wraps whole inside its card instead of being cut', async ({ page }) => {
  const o = await openPill(page);
  const message = 'No speech service key is set — add DEEPINFRA_API_KEY to the environment or a .env file, then try again.';
  await o.bridge.fire('voice-error', { message });
  await fitWindow(o);
  const card = page.getByRole('alert', { name: 'Tolvane error' });
  const text = card.locator('.sb-survey-label > span');
  await expect(text).toHaveText(message);
  const fit = await text.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const cardBox = el.closest('[role="alert"]')!.getBoundingClientRect();
    const within = (b: DOMRect) => b.top >= cardBox.top && b.bottom <= cardBox.bottom && b.left >= cardBox.left && b.right <= cardBox.right;
    const buttons = [...el.closest('[role="alert"]')!.querySelectorAll('button')].map((b) => within(b.getBoundingClientRect()));
    return {
      hiddenWidth: el.scrollWidth - el.clientWidth,
      hiddenHeight: el.scrollHeight - el.clientHeight,
      lines: Math.round(box.height / parseFloat(getComputedStyle(el).lineHeight)),
      textInCard: within(box),
      buttonsInCard: buttons,
      cardInWindow: cardBox.bottom <= window.innerHeight && cardBox.right <= window.innerWidth,
    };
  });
  expect(fit).toEqual({ hiddenWidth: 0, hiddenHeight: 0, lines: fit.lines, textInCard: true, buttonsInCard: [true, true], cardInWindow: true });
  expect(fit.lines).toBeGreaterThan(1);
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
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'update-later' }]);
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
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'escape' }]);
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
  // The strip eases open over 0.28 s (a CSS transition, which the paused page clock does not hold).
  await expect.poll(async () => parseFloat(await style('.sb-survey-transcript--open', 'height'))).toBe(62);

  await o.bridge.fire('app-state', { ...idle, state: 'idle' });
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect(await style('html', 'border-radius')).toBe('0px');
  expect(o.errors).toEqual([]);
});

// --- learning, review and assistant cards --------------------------------------------------------

const candidate = (original: string, corrected: string, learnable = true, tag = 'stt_error'): Json => ({
  original,
  corrected,
  term_type: 'term',
  learnable,
  tag,
  context: null,
});

// Seven learnable candidates, one that cannot be learned, and a change that pairs with none.
const REVIEW: Json = {
  id: 'rev-1',
  recording_id: 'rec-9',
  review_candidates: [
    candidate('kubernetis', 'Kubernetes'),
    candidate('post gres', 'Postgres'),
    candidate('graph ql', 'GraphQL'),
    candidate('next js', 'Next.js'),
    candidate('tail wind', 'Tailwind'),
    candidate('web pack', 'webpack'),
    candidate('type script', 'TypeScript'),
    candidate('hte', 'the', false, 'case'),
  ],
  detected_changes: [{ original: 'We will', corrected: 'We’ll', reason: 'style_preference' }],
};

// Answers the review look-ups in turn: the queue first, then nothing more.
function reviewQueue(...sessions: Json[]): Answer {
  const queue = [...sessions];
  return () => queue.shift() ?? null;
}

async function openReview(page: Page, commands: Record<string, Answer> = {}) {
  const o = await openPill(page, { commands: { get_next_edit_review_session: reviewQueue(REVIEW), ...commands } });
  await o.bridge.fire('vocab-review');
  await expect(page.getByRole('status', { name: 'Tolvane review' })).toContainText('9 corrections');
  return o;
}

const reviewCard = (page: Page) => page.getByRole('group', { name: 'Tolvane review' });

test('the review card opens 160 ms after its notice; View all, paging, toggling and Learn', async ({ page }) => {
  const o = await openReview(page, { confirm_batch: { reply: { learned_count: 6, server_owned: false } } });
  await o.clock.runFor(159);
  await expect(reviewCard(page)).toHaveCount(0);
  await o.clock.runFor(1);
  const card = reviewCard(page);
  await expect(card).toContainText('9 detected · 7 learnable');
  await expect(card).toContainText('Safe learning suggestions');
  await expect(card.getByText('1 of 2')).toBeVisible();
  await fitWindow(o);
  // The forced repeat of the size request 48 ms after the card opens.
  const before = (await calls(o.bridge, 'resize_status_bar')).length;
  await o.clock.runFor(48);
  await expect.poll(async () => (await calls(o.bridge, 'resize_status_bar')).slice(before)).toEqual([{ width: 352, height: 264 }]);

  await card.getByRole('button', { name: 'View all' }).click();
  await expect(card).toContainText('All detected changes; dimmed items will not be learned');
  // The unpaired change leads the list; the candidate that cannot be learned is on page 2.
  await expect(card.locator('.sb-survey-row.disabled')).toHaveCount(1);
  await expect(card.getByText('1 of 2')).toBeVisible();
  await expect(card.locator('.sb-survey-row').first()).toContainText('We’ll — was “We will” · rephrasing · not learnable');
  await card.getByRole('button', { name: 'Show learnable' }).click();

  // Toggling by click, Enter and Space; in the default view an unselected row leaves at once.
  const rows = card.locator('button.sb-survey-row');
  await expect(rows).toHaveCount(5);
  await rows.first().click();
  await expect(card).toContainText('9 detected · 6 learnable');
  await expect(rows.first()).toContainText('Postgres');
  await rows.first().focus();
  await page.keyboard.press('Enter');
  await expect(card).toContainText('5 learnable');
  await rows.first().focus();
  await page.keyboard.press('Space');
  await expect(card).toContainText('4 learnable');
  await card.getByRole('button', { name: 'View all' }).click();
  const postgres = card.locator('button.sb-survey-row', { hasText: 'Postgres' });
  await postgres.click();
  await expect(postgres).toHaveClass(/selected/);
  await card.getByRole('button', { name: 'Show learnable' }).click();

  await expect(card.getByRole('button', { name: 'Previous page' })).toHaveCount(0);
  await expect(card.getByRole('button', { name: 'Learn 5' })).toBeVisible();
  await card.getByRole('button', { name: 'Learn 5' }).click();
  await expect
    .poll(() => calls(o.bridge, 'confirm_batch'))
    .toEqual([
      {
        items: ['post gres|Postgres', 'next js|Next.js', 'tail wind|Tailwind', 'web pack|webpack', 'type script|TypeScript'].map((pair) => {
          const [original, corrected] = pair.split('|');
          return { original, corrected, context: null, tag: 'stt_error' };
        }),
        recordingId: 'rec-9',
        reviewSessionId: 'rev-1',
      },
    ]);
  // No further review: the pill's own notice, with no Undo since it names a count.
  const notice = page.getByRole('status', { name: 'Tolvane learned' });
  await expect(notice).toContainText('6 corrections learned');
  await expect(notice.getByRole('button', { name: 'Undo' })).toHaveCount(0);
  expect(o.errors).toEqual([]);
});

test('paging: Next moves a page, then the button learns', async ({ page }) => {
  const o = await openReview(page);
  await o.clock.runFor(160);
  const card = reviewCard(page);
  await card.getByRole('button', { name: 'Next', exact: true }).click();
  await expect(card.getByText('2 of 2')).toBeVisible();
  await expect(card.locator('button.sb-survey-row')).toHaveCount(2);
  await expect(card.getByRole('button', { name: 'Next page' })).toBeDisabled();
  await card.getByRole('button', { name: 'Previous page' }).click();
  await expect(card.getByText('1 of 2')).toBeVisible();
  await card.getByRole('button', { name: 'Next page' }).click();
  await expect(card.getByRole('button', { name: 'Learn 7' })).toBeVisible();
  expect(o.errors).toEqual([]);
});

test('a server-owned batch waits 1.5 s, and the server’s own notice beats the pill’s', async ({ page }) => {
  const o = await openReview(page, { confirm_batch: { reply: { learned_count: 7, server_owned: true } } });
  await o.clock.runFor(160);
  await reviewCard(page).getByRole('button', { name: 'Next', exact: true }).click();
  await reviewCard(page).getByRole('button', { name: 'Learn 7' }).click();
  await expect.poll(async () => (await calls(o.bridge, 'get_next_edit_review_session')).length).toBe(2);
  await o.clock.runFor(1_000);
  await o.bridge.fire('vocab-learned', { term: 'Kubernetes', message: 'Saved on the server' });
  const notice = page.getByRole('status', { name: 'Tolvane learned' });
  await expect(notice).toContainText('Kubernetes learned');
  await o.clock.runFor(600);
  await expect(notice).toContainText('Kubernetes learned');
  await notice.getByRole('button', { name: 'Undo' }).click();
  await expect.poll(() => calls(o.bridge, 'delete_vocabulary_term')).toEqual([{ term: 'Kubernetes' }]);
  expect(o.errors).toEqual([]);
});

test('Skip sends the session and, with nothing queued, ends the pill; a failed Skip keeps the card', async ({ page }) => {
  let fail = true;
  const o = await openReview(page, {
    skip_edit_review_session: () => {
      if (fail) {
        fail = false;
        throw new Error('offline');
      }
      return null;
    },
  });
  await o.clock.runFor(160);
  await reviewCard(page).getByRole('button', { name: 'Skip' }).click();
  await expect.poll(() => o.console.some((line) => line.includes('[review] skip failed'))).toBe(true);
  await expect(reviewCard(page)).toBeVisible();
  await reviewCard(page).getByRole('button', { name: 'Skip' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect(await calls(o.bridge, 'skip_edit_review_session')).toEqual([{ sessionId: 'rev-1' }, { sessionId: 'rev-1' }]);
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'review-skipped' }]);
  expect(o.errors).toEqual([]);
});

test('the start-up look-up finds a waiting review 500 ms after start', async ({ page }) => {
  const o = await openPill(page, { commands: { get_next_edit_review_session: reviewQueue(REVIEW) } });
  await o.clock.runFor(499);
  expect(await calls(o.bridge, 'get_next_edit_review_session')).toEqual([]);
  await o.clock.runFor(1);
  await expect(page.getByRole('status', { name: 'Tolvane review' })).toBeVisible();
  expect(o.errors).toEqual([]);
});

test('the term question learns or skips; the wrong-correction question stops the correction', async ({ page }) => {
  const o = await openPill(page, { commands: { confirm_term: { reply: null }, block_correction: { reject: 'busy' } } });
  await o.bridge.fire('vocab-confirm', { term: 'Acme', original: 'acme', context: 'at acme', recording_id: 'r1' });
  const question = page.getByRole('group', { name: 'Tolvane confirming' });
  await expect(question).toContainText('You changed acme → Acme');
  await expect(question).toContainText('Is “Acme” a product, brand, or name?');
  await question.getByRole('button', { name: 'Yes, learn it' }).click();
  await expect(page.getByRole('status', { name: 'Tolvane learned' })).toContainText('Acme learned');
  await expect
    .poll(() => calls(o.bridge, 'confirm_term'))
    .toEqual([{ term: 'Acme', original: 'acme', action: 'learn', recordingId: 'r1', context: 'at acme' }]);

  await o.bridge.fire('vocab-confirm', { term: 'Zed', original: 'zed' });
  await page.getByRole('button', { name: 'No, just rephrasing' }).focus();
  await page.keyboard.press('Enter');
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await o.clock.runFor(1_499);
  expect(await calls(o.bridge, 'dismiss_status_bar')).toEqual([]);
  await o.clock.runFor(1);
  await expect.poll(() => calls(o.bridge, 'dismiss_status_bar')).toEqual([{ reason: 'question-dismiss' }]);

  await o.bridge.fire('vocab-negative', { term: 'Kelo', wrong_replacement: 'Kilo' });
  const wrong = page.getByRole('group', { name: 'Tolvane wrong correction' });
  await expect(wrong).toContainText('Tolvane keeps changing Kelo to “Kilo” but you changed it back.');
  await wrong.getByRole('button', { name: 'Yes, stop it' }).focus();
  await page.keyboard.press('Space');
  await expect.poll(() => calls(o.bridge, 'block_correction')).toEqual([{ variant: 'Kelo', wrongReplacement: 'Kilo' }]);
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await expect.poll(() => o.console.some((line) => line.includes('[status-bar] block_correction failed:'))).toBe(true);

  await o.bridge.fire('vocab-negative', { term: 'Kelo', wrong_replacement: 'Kilo' });
  await wrong.getByRole('button', { name: 'It was right this time' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect(await calls(o.bridge, 'block_correction')).toHaveLength(1);
  expect(o.errors).toEqual([]);
});

test('a long term is cut, not spilled: the question stays above its answers and " learned" stays in the notice', async ({ page }) => {
  const term = 'Kubernetes Horizontal Pod Autoscaler';
  const o = await openPill(page, { commands: { confirm_term: { reply: null } } });
  await o.bridge.fire('vocab-confirm', { term, original: 'cuber netties horizontal pod auto scaler', recording_id: 'r1' });
  await fitWindow(o);
  const question = page.getByRole('group', { name: 'Tolvane confirming' });
  // Only the drawing is cut: the text and the tooltip keep the whole term.
  await expect(question).toContainText(`Is “${term}” a product, brand, or name?`);
  const [textBottom, answersTop] = await question.evaluate((card) => {
    const text = document.createRange();
    text.selectNodeContents(card.querySelector('.sb-survey-body')!);
    return [text.getBoundingClientRect().bottom, card.querySelector('.sb-survey-footer')!.getBoundingClientRect().top];
  });
  // Half a pixel absorbs the rounding of fractional layout.
  expect(textBottom).toBeLessThanOrEqual(answersTop + 0.5);
  await expect(question.locator('.sb-survey-chip')).toHaveAttribute('title', term);

  await question.getByRole('button', { name: 'Yes, learn it' }).click();
  const notice = page.getByRole('status', { name: 'Tolvane learned' });
  await expect(notice).toContainText(`${term} learned`);
  await fitWindow(o);
  const [wordRight, labelRight] = await notice.evaluate((card) => {
    const label = card.querySelector('.sb-survey-label')!;
    const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
    let node: Node | null;
    while ((node = walker.nextNode()) && !node.textContent?.includes('learned'));
    const word = document.createRange();
    word.selectNodeContents(node!);
    return [word.getBoundingClientRect().right, label.getBoundingClientRect().right];
  });
  expect(wordRight).toBeLessThanOrEqual(labelRight + 0.5);
  expect(o.errors).toEqual([]);
});

const THREADS = { data: { threads: [{ id: 'th-cur', title: 'Budget review' }, { id: 'th-2', title: '' }, { id: 'th-3', title: 'Launch plan' }] } };

test('a Kelo run: stage, route, send, stream, hide, finish, answer, follow up and copy', async ({ page }) => {
  const o = await openPill(page, {
    commands: {
      kelo_list_threads: { reply: THREADS },
      kelo_send: { reply: null },
      kelo_followup_begin: { reply: null },
      kelo_followup_end: { reply: null },
    },
  });
  await o.bridge.fire('kelo-stage', { text: 'Summarise the launch risks', currentThreadId: 'th-cur' });
  const stage = page.getByRole('group', { name: 'Review instruction before sending to Kelo' });
  await expect(stage).toContainText('Summarise the launch risks');
  await expect(stage.getByRole('button', { name: 'Budget review' })).toBeVisible();
  await expect(stage.locator('.kelo-review-text')).toBeFocused();
  expect((await calls(o.bridge, 'set_status_bar_persistent'))[0]).toEqual({ persistent: true, reason: 'kelo-stage', interactive: true });

  await stage.getByRole('button', { name: 'Edit and route' }).click();
  const route = page.getByRole('group', { name: 'Edit instruction and choose a chat' });
  const field = route.getByRole('textbox', { name: 'Instruction' });
  await expect(field).toBeFocused();
  await fitWindow(o);
  await expect(route.getByRole('button', { name: 'Budget review' })).toHaveClass(/active/);
  await expect(route.getByRole('button', { name: 'Untitled chat' })).toBeVisible();
  await expect(route).toContainText('Ctrl+Enter to send');
  await route.getByRole('button', { name: 'Launch plan' }).click();
  await expect(route.getByRole('button', { name: 'Launch plan' })).toHaveClass(/active/);
  await field.fill('Summarise the launch risks for Friday');
  await field.press('Control+Enter');
  await expect
    .poll(() => calls(o.bridge, 'kelo_send'))
    .toEqual([{ message: 'Summarise the launch risks for Friday', threadId: 'th-3' }]);

  await o.bridge.fire('kelo-started', { followup: false });
  const run = page.getByRole('group', { name: 'Kelo working' });
  await expect(run).toContainText('Sending to Kelo…');
  await fitWindow(o);
  await o.bridge.fire('kelo-status', { liveLabel: 'Reading the plan', progressPct: 0 });
  await expect(run.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '2');
  for (const name of ['search', 'read', 'list', 'grep', 'write']) await o.bridge.fire('kelo-tool', { phase: 'start', name, verb: '' });
  await o.bridge.fire('kelo-tool', { phase: 'end', ok: true, past: 'Wrote notes' });
  await expect(run.locator('.kelo-plan-row')).toHaveText(['Using read…', 'Using list…', 'Using grep…', '✓Wrote notes']);
  await o.bridge.fire('kelo-status', { plan: [{ title: 'Read the plan', status: 'done' }, { title: 'List risks', status: 'running' }] });
  await expect(run.locator('.kelo-plan-row')).toHaveText(['✓Read the plan', 'List risks']);
  await o.bridge.fire('kelo-thinking', { text: 'Weighing the supplier delay' });
  await expect(run.locator('.kelo-think')).toHaveText('Weighing the supplier delay');

  await run.getByRole('button', { name: 'Hide' }).click();
  const min = page.getByRole('button', { name: 'Kelo is working' });
  await expect(min).toBeVisible();
  await min.click();
  await expect(run).toBeVisible();

  await o.bridge.fire('kelo-meta', { threadId: 'th-3-abcdef-99' });
  await o.bridge.fire('kelo-done', { content: '## Risks\n\n1. **Supplier** delay\n2. Staffing\n\n[tracker](https://example.test/t) and [x](javascript:alert(1))' });
  await expect(page.getByRole('button', { name: 'Kelo answer ready' })).toBeVisible();
  await page.getByRole('button', { name: 'Kelo answer ready' }).click();
  const answer = page.getByRole('group', { name: 'Kelo answer' });
  await expect(answer).toContainText('thread th-3-abc');
  await fitWindow(o);
  await expect(answer.locator('.kelo-md h2')).toHaveText('Risks');
  await expect(answer.locator('.kelo-md ol li')).toHaveCount(2);
  await expect(answer.locator('.kelo-md a')).toHaveCount(1);

  const hold = answer.getByRole('button', { name: 'Hold to follow up' });
  await hold.hover();
  await page.mouse.down();
  await expect.poll(async () => (await calls(o.bridge, 'kelo_followup_begin')).length).toBe(1);
  await page.mouse.up();
  await expect.poll(async () => (await calls(o.bridge, 'kelo_followup_end')).length).toBe(1);
  await hold.hover();
  await page.mouse.down();
  await answer.getByTitle('Copy answer').hover();
  await expect.poll(async () => (await calls(o.bridge, 'kelo_followup_end')).length).toBe(2);
  await page.mouse.up();

  await answer.getByTitle('Copy answer').click();
  await expect(answer.getByTitle('Copy answer')).toHaveText('Copied');
  expect((await copied(page))[0]).toContain('## Risks');
  await answer.getByRole('button', { name: 'Close' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect((await calls(o.bridge, 'set_status_bar_persistent')).at(-1)).toEqual({ persistent: false, reason: 'kelo-close' });
  expect(o.errors).toEqual([]);
});

test('the staged row: Ctrl+Enter sends to the current chat, Escape cancels; a blank one cannot be sent', async ({ page }) => {
  const o = await openPill(page, { commands: { kelo_list_threads: { reply: THREADS }, kelo_send: { reply: null } } });
  await o.bridge.fire('kelo-stage', { text: '  ', currentThreadId: 'th-cur' });
  const stage = page.getByRole('group', { name: 'Review instruction before sending to Kelo' });
  await expect(stage.getByRole('button', { name: 'Send' })).toBeDisabled();
  await page.keyboard.press('Control+Enter');
  await o.bridge.fire('kelo-stage', { text: 'Draft the reply', currentThreadId: 'th-cur', newChat: true });
  await expect(stage.getByRole('button', { name: 'New chat' })).toHaveClass(/is-new/);
  await page.keyboard.press('Control+Enter');
  await expect.poll(() => calls(o.bridge, 'kelo_send')).toEqual([{ message: 'Draft the reply', threadId: null }]);
  await stage.getByRole('button', { name: 'New chat' }).click();
  const route = page.getByRole('group', { name: 'Edit instruction and choose a chat' });
  await page.keyboard.press('Escape');
  await expect(route).toHaveCount(0);
  await expect(stage).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  expect((await calls(o.bridge, 'set_status_bar_persistent')).at(-1)).toEqual({ persistent: false, reason: 'kelo-stage-cancel' });
  expect(o.errors).toEqual([]);
});

test('kelo-error ends after 6 s onto the held update card', async ({ page }) => {
  const o = await openPill(page);
  await o.bridge.fire('auto-update-ready', { version: '2.4.5', message: '' });
  await o.bridge.fire('kelo-error', { message: '' });
  await expect(page.getByRole('alert', { name: 'Kelo error' })).toContainText('Kelo failed');
  await o.clock.runFor(5_999);
  await expect(page.getByRole('alert', { name: 'Kelo error' })).toBeVisible();
  await o.clock.runFor(1);
  await expect(page.getByRole('group', { name: 'Tolvane update ready' })).toBeVisible();
  expect(o.errors).toEqual([]);
});

test('the ambiguous project card: choose, a failure as error, Dismiss and Edit Aliases', async ({ page }) => {
  let fail = true;
  const o = await openPill(page, {
    commands: {
      developer_problem_choose_project: () => {
        if (fail) {
          fail = false;
          throw new Error('Project profile is gone');
        }
        return null;
      },
      developer_problem_dismiss: { reply: null },
      focus_main_from_pill: { reply: null },
    },
  });
  const ambiguous: Json = {
    outcome: 'ambiguous',
    label: '',
    candidates: [
      { id: 'p-web', name: 'Web app', matched_alias: 'frontend' },
      { id: 'p-api', name: 'API', matched_alias: '' },
    ],
  };
  await o.bridge.fire('problem-command-context', ambiguous);
  const card = page.getByRole('group', { name: 'Ambiguous project match' });
  await expect(card.getByRole('button', { name: 'Web app' })).toBeFocused();
  await expect(card.getByRole('button', { name: 'Web app' })).toHaveAttribute('title', 'Matched "frontend"');
  await expect(card.getByRole('button', { name: 'API' })).toHaveAttribute('title', 'API');
  await card.getByRole('button', { name: 'Web app' }).click();
  await expect(page.getByRole('alert', { name: 'Tolvane error' })).toContainText('Project profile is gone');

  await o.bridge.fire('problem-command-context', ambiguous);
  // The card takes the focus once it is drawn; Tab before then would start from elsewhere.
  await expect(card.getByRole('button', { name: 'Web app' })).toBeFocused();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('img', { name: 'Using Context: API' })).toBeVisible();
  expect(await calls(o.bridge, 'developer_problem_choose_project')).toEqual([{ projectId: 'p-web' }, { projectId: 'p-api' }]);

  await o.bridge.fire('problem-command-context', ambiguous);
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await expect(pill(page)).toHaveAttribute('data-state', 'idle');
  await o.bridge.fire('problem-command-context', ambiguous);
  await card.getByRole('button', { name: 'Edit Aliases' }).click();
  await expect.poll(() => calls(o.bridge, 'focus_main_from_pill')).toEqual([{}]);
  expect((await o.bridge.emitted()).filter((e) => e.name === 'nav-settings').map((e) => e.args)).toEqual([{ section: 'developer' }]);
  const releases = (await calls(o.bridge, 'set_status_bar_persistent')).filter((c) => (c as { persistent: boolean }).persistent === false);
  expect(releases.map((c) => (c as { reason: string }).reason)).toEqual(['problem-choice-error', 'problem-choice', 'problem-dismiss', 'problem-edit-aliases']);
  expect(o.errors).toEqual([]);
});

// --- screenshots --------------------------------------------------------------------------------

interface Shot {
  name: string;
  events: [string, Json][];
  query?: string;
  advance?: number;
  commands?: Record<string, Answer>;
  // What the user does before the picture is taken.
  then?: (page: Page) => Promise<void>;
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
  { name: 'review-notice', events: [['vocab-review', null]], commands: { get_next_edit_review_session: reviewQueue(REVIEW) } },
  {
    name: 'review-card',
    events: [['vocab-review', null]],
    commands: { get_next_edit_review_session: reviewQueue(REVIEW) },
    advance: 220,
  },
  {
    name: 'review-card-view-all',
    events: [['vocab-review', null]],
    commands: { get_next_edit_review_session: reviewQueue(REVIEW) },
    advance: 220,
    then: (page) => page.getByRole('button', { name: 'View all' }).click(),
  },
  { name: 'question-term', events: [['vocab-confirm', { term: 'Kubernetes', original: 'cuber netties' }]] },
  { name: 'question-wrong-correction', events: [['vocab-negative', { term: 'Kelo', wrong_replacement: 'Kilo' }]] },
  {
    name: 'question-long-term',
    events: [['vocab-confirm', { term: 'Kubernetes Horizontal Pod Autoscaler', original: 'cuber netties horizontal pod auto scaler' }]],
  },
  { name: 'learned', events: [['vocab-learned', { term: 'Kubernetes', message: 'Added to vocabulary' }]] },
  { name: 'learned-long-term', events: [['vocab-learned', { term: 'Kubernetes Horizontal Pod Autoscaler', message: 'Added to vocabulary' }]] },
  { name: 'queued', events: [['vocab-queued', { term: 'Postgres', remaining: 2 }]] },
  { name: 'wrong-fixed', events: [['vocab-wrong-fixed', { term: 'Kelo', wrong_replacement: 'Kilo' }]] },
  { name: 'retraining', events: [['retrain-status', { phase: 'started' }]] },
  { name: 'retrain-done', events: [['retrain-status', { phase: 'done', duration_s: 42.37 }]] },
  {
    name: 'problem-ambiguous',
    events: [
      [
        'problem-command-context',
        {
          outcome: 'ambiguous',
          label: '',
          candidates: [
            { id: 'p1', name: 'Web dashboard', matched_alias: 'dashboard' },
            { id: 'p2', name: 'Billing API', matched_alias: '' },
            { id: 'p3', name: 'Mobile app', matched_alias: 'app' },
          ],
        },
      ],
    ],
  },
  {
    name: 'kelo-stage',
    events: [['kelo-stage', { text: 'Summarise the launch risks and draft a note to the team', currentThreadId: 'th-cur' }]],
    commands: { kelo_list_threads: { reply: THREADS } },
  },
  {
    name: 'kelo-route',
    events: [['kelo-stage', { text: 'Summarise the launch risks and draft a note to the team', currentThreadId: 'th-cur' }]],
    commands: { kelo_list_threads: { reply: THREADS } },
    then: (page) => page.getByRole('button', { name: 'Edit and route' }).click(),
  },
  {
    name: 'kelo-streaming',
    events: [
      ['kelo-started', { followup: false }],
      [
        'kelo-status',
        {
          liveLabel: 'Checking the supplier dates',
          progressPct: 46,
          plan: [
            { title: 'Read the launch plan', status: 'done' },
            { title: 'Check the supplier dates', status: 'running' },
            { title: 'List the risks', status: 'pending' },
            { title: 'Draft the note', status: 'pending' },
          ],
        },
      ],
      ['kelo-thinking', { text: 'The supplier moved the delivery by a week, which touches the Friday demo.' }],
    ],
  },
  {
    name: 'kelo-streaming-tools',
    events: [
      ['kelo-started', { followup: true }],
      ['kelo-tool', { phase: 'start', name: 'search', verb: 'Searching the tracker' }],
      ['kelo-tool', { phase: 'end', ok: true, past: 'Searched the tracker' }],
      ['kelo-tool', { phase: 'start', name: 'calendar', verb: '' }],
    ],
  },
  { name: 'kelo-min', events: [['kelo-started', {}]], then: (page) => page.getByRole('button', { name: 'Hide' }).click() },
  { name: 'kelo-ready', events: [['kelo-started', {}], ['kelo-done', { content: 'Done' }]] },
  {
    name: 'kelo-answer',
    events: [
      ['kelo-started', {}],
      ['kelo-meta', { threadId: '7f3a9c21-5b' }],
      [
        'kelo-done',
        {
          content:
            '## Launch risks\n\n1. **Supplier delay**: delivery moved by a week.\n2. Staffing over the *holiday* week.\n\n| Risk | Owner |\n|---|---|\n| Supplier | Dana |\n| Staffing | Lee |\n\nRun `make check` before Friday. See [the tracker](https://example.test/launch).\n\n> Keep the demo date.',
        },
      ],
    ],
    then: (page) => page.getByRole('button', { name: 'Kelo answer ready' }).click(),
  },
  { name: 'kelo-pending', events: [['kelo-pending', { message: '' }]] },
  { name: 'kelo-error', events: [['kelo-error', { message: 'The assistant could not reach the workspace server.' }]] },
];

for (const shot of SHOTS) {
  test(`looks finished: ${shot.name}`, async ({ page }) => {
    const o = await openPill(page, { query: shot.query, commands: shot.commands });
    for (const [event, payload] of shot.events) await o.bridge.fire(event, payload);
    if (shot.advance) await o.clock.runFor(shot.advance);
    await fitWindow(o);
    if (shot.then) {
      await shot.then(page);
      await fitWindow(o);
    }
    // Outside the card the window shows what lies below it.
    for (const selector of ['html', 'body', '#app']) {
      expect(await page.locator(selector).evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
    }
    // Every text of the state stays readable, over a white window beneath as well.
    expect(await lowContrastTexts(page)).toEqual([]);
    await expect(page).toHaveScreenshot(`statusbar-${shot.name}.png`, { omitBackground: true });
    expect(o.errors).toEqual([]);
  });
}
