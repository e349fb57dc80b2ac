// @vitest-environment happy-dom
// Playback of saved dictations on fake audio elements: one current clip across the today rows,
// one shared player per recent-dictations card, and the object addresses released behind them.
import { act, useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setPlaybackDeps, startTodayClip, stopTodayClip, todayClipOwner, useClipPlayer, type ClipPlayer } from '../../../src/views/dashboard/audioPlayback';
import { TodayRecordingRow } from '../../../src/views/dashboard/TodayRecordingRow';
import { RecentDictationRow } from '../../../src/views/dashboard/RecentDictationRow';
import type { Recording } from '../../../src/views/historyCache';
import { installFakeShell, removeFakeShell, type FakeShell } from '../fakeShell';
import { buttonNamed, cleanup, click, render } from '../components/renderInDom';

class FakeAudio extends EventTarget {
  paused = true;
  constructor(readonly src: string, private readonly fail: boolean) {
    super();
  }
  play(): Promise<void> {
    if (this.fail) return Promise.reject(new Error('not allowed'));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  end() {
    this.paused = true;
    this.dispatchEvent(new Event('ended'));
  }
}

interface Rig {
  audios: FakeAudio[];
  live: Set<string>;
  fetched: string[];
  bytes: Map<string, Uint8Array | null | Error>;
  failPlay: boolean;
  gate: Promise<void> | null;
}

let rig: Rig;
let restore: () => void;
let shell: FakeShell;

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

beforeEach(() => {
  let next = 0;
  rig = { audios: [], live: new Set(), fetched: [], bytes: new Map(), failPlay: false, gate: null };
  restore = setPlaybackDeps({
    fetchBytes: async (id) => {
      rig.fetched.push(id);
      if (rig.gate) await rig.gate;
      const b = rig.bytes.has(id) ? rig.bytes.get(id)! : new Uint8Array([82, 73, 70, 70]);
      if (b instanceof Error) throw b;
      return b;
    },
    createAudio: (url) => {
      const audio = new FakeAudio(url, rig.failPlay);
      rig.audios.push(audio);
      return audio as unknown as HTMLAudioElement;
    },
    createUrl: () => {
      const url = `blob:clip-${++next}`;
      rig.live.add(url);
      return url;
    },
    revokeUrl: (url) => {
      rig.live.delete(url);
    },
  });
  shell = installFakeShell({ download_recording_audio: { reply: '/home/ada/Downloads/x.wav' } });
});

afterEach(() => {
  cleanup();
  for (const owner of [todayClipOwner()]) if (owner) stopTodayClip(owner);
  restore();
  removeFakeShell();
});

const rec = (id: string, fields: Partial<Recording> = {}): Recording => ({
  id,
  timestamp_ms: Date.parse('2025-03-01T08:00:00Z'),
  polished: `text of ${id}`,
  word_count: 12,
  audio_id: `aud-${id}`,
  ...fields,
});

const rowOf = (container: HTMLElement, id: string) => container.querySelector(`[data-record-id="${id}"]`) as HTMLElement;

describe('today clip', () => {
  it('cuts off the other row, tells it, and releases every address', async () => {
    const a = Symbol('a');
    const b = Symbol('b');
    const ended: string[] = [];
    expect(await startTodayClip(a, 'r1', () => ended.push('a'), () => true)).toBe(true);
    expect(await startTodayClip(b, 'r2', () => ended.push('b'), () => true)).toBe(true);
    expect(ended).toEqual(['a']);
    expect(rig.audios.map((x) => x.paused)).toEqual([true, false]);
    expect(todayClipOwner()).toBe(b);
    expect(stopTodayClip(a)).toBe(false);
    rig.audios[1].end();
    expect(ended).toEqual(['a', 'b']);
    expect(todayClipOwner()).toBeNull();
    expect(rig.live.size).toBe(0);
  });

  it.each([
    { name: 'no bytes', bytes: null, failPlay: false },
    { name: 'empty bytes', bytes: new Uint8Array(), failPlay: false },
    { name: 'a failed fetch', bytes: new Error('gone'), failPlay: false },
    { name: 'a refused play', bytes: undefined, failPlay: true },
  ])('starts nothing after $name, and leaves no address behind', async ({ bytes, failPlay }) => {
    if (bytes !== undefined) rig.bytes.set('r1', bytes);
    rig.failPlay = failPlay;
    expect(await startTodayClip(Symbol('a'), 'r1', () => {}, () => true)).toBe(false);
    expect(todayClipOwner()).toBeNull();
    expect(rig.live.size).toBe(0);
  });

  it('starts nothing for a row that no longer wants it once the bytes arrive', async () => {
    expect(await startTodayClip(Symbol('a'), 'r1', () => {}, () => false)).toBe(false);
    expect(rig.audios).toHaveLength(0);
  });
});

describe('today rows', () => {
  it('hand the clip over: the row cut off shows Play again, and its Stop never stops the other', async () => {
    const { container } = render(
      <ul>
        <TodayRecordingRow record={rec('r1')} now={Date.parse('2025-03-01T09:00:00Z')} />
        <TodayRecordingRow record={rec('r2')} now={Date.parse('2025-03-01T09:00:00Z')} />
      </ul>,
    );
    click(buttonNamed(rowOf(container, 'r1'), 'Play audio'));
    await settle();
    expect(rowOf(container, 'r1').dataset.playing).toBe('true');
    click(buttonNamed(rowOf(container, 'r2'), 'Play audio'));
    await settle();
    expect(rowOf(container, 'r1').dataset.playing).toBe('false');
    expect(buttonNamed(rowOf(container, 'r1'), 'Play audio')).not.toBeNull();
    expect(rowOf(container, 'r2').dataset.playing).toBe('true');
    click(buttonNamed(rowOf(container, 'r1'), 'Play audio'));
    await settle();
    expect(rig.audios.map((a) => a.paused)).toEqual([true, true, false]);
    act(() => rig.audios[2].end());
    expect(rowOf(container, 'r1').dataset.playing).toBe('false');
    expect(rig.live.size).toBe(0);
  });

  it('probe a record without an audio id, and drop the answer once the row is gone', async () => {
    rig.bytes.set('r3', null);
    const { container } = render(
      <ul>
        <TodayRecordingRow record={rec('r1', { audio_id: null })} now={0} />
        <TodayRecordingRow record={rec('r3', { audio_id: '' })} now={0} />
      </ul>,
    );
    await settle();
    expect(buttonNamed(rowOf(container, 'r1'), 'Play audio')).not.toBeNull();
    expect(buttonNamed(rowOf(container, 'r1'), 'Download WAV')).not.toBeNull();
    expect(buttonNamed(rowOf(container, 'r3'), 'Play audio')).toBeNull();
    expect(rig.fetched.sort()).toEqual(['r1', 'r3']);

    let open!: () => void;
    rig.gate = new Promise((r) => (open = r));
    const errors = vi.spyOn(console, 'error');
    const late = render(<TodayRecordingRow record={rec('r4', { audio_id: null })} now={0} />);
    late.unmount();
    open();
    await settle();
    expect(errors).not.toHaveBeenCalled();
  });

  it('a stop pressed while the bytes are on their way starts nothing', async () => {
    let open!: () => void;
    rig.gate = new Promise((r) => (open = r));
    const { container } = render(<TodayRecordingRow record={rec('r1')} now={0} />);
    click(buttonNamed(rowOf(container, 'r1'), 'Play audio'));
    click(buttonNamed(rowOf(container, 'r1'), 'Stop'));
    open();
    await settle();
    expect(rig.audios).toHaveLength(0);
    expect(rowOf(container, 'r1').dataset.playing).toBe('false');
  });

  it('download under the local-date name and ignore a failure', async () => {
    shell.answers.set('download_recording_audio', { reject: 'disk full' });
    const { container } = render(<TodayRecordingRow record={rec('0123456789abcdef')} now={0} />);
    click(buttonNamed(container, 'Download WAV'));
    await settle();
    expect(shell.calls.filter((c) => c.command === 'download_recording_audio')).toEqual([
      { command: 'download_recording_audio', args: { id: '0123456789abcdef', filename: `tolvane-${new Date(rec('x').timestamp_ms).toLocaleDateString('sv')}-01234567.wav` } },
    ]);
    expect((buttonNamed(container, 'Download WAV') as HTMLButtonElement).disabled).toBe(false);
  });
});

function Card({ ids, expose }: { ids: string[]; expose: (p: ClipPlayer) => void }) {
  const player = useClipPlayer();
  useEffect(() => {
    expose(player);
  });
  return (
    <ul>
      {ids.map((id) => (
        <RecentDictationRow
          key={id}
          record={rec(id)}
          playing={player.playingId === id}
          onPlay={() => player.play(id)}
          onDownloaded={() => {}}
        />
      ))}
    </ul>
  );
}

describe('a card of recent rows', () => {
  it('plays one record at a time, toggles on a second press, and releases all when it goes', async () => {
    let player!: ClipPlayer;
    const card = render(<Card ids={['r1', 'r2']} expose={(p) => (player = p)} />);
    click(buttonNamed(rowOf(card.container, 'r1'), 'Listen'));
    await settle();
    expect(player.playingId).toBe('r1');
    click(buttonNamed(rowOf(card.container, 'r2'), 'Listen'));
    await settle();
    expect(player.playingId).toBe('r2');
    expect(buttonNamed(rowOf(card.container, 'r1'), 'Listen')).not.toBeNull();
    expect(rig.live.size).toBe(1);
    click(buttonNamed(rowOf(card.container, 'r2'), 'Pause'));
    await settle();
    expect(player.playingId).toBeNull();
    expect(rig.live.size).toBe(0);

    click(buttonNamed(rowOf(card.container, 'r1'), 'Listen'));
    await settle();
    act(() => rig.audios[rig.audios.length - 1].end());
    expect(player.playingId).toBeNull();

    click(buttonNamed(rowOf(card.container, 'r1'), 'Listen'));
    await settle();
    card.unmount();
    expect(rig.audios.every((a) => a.paused)).toBe(true);
    expect(rig.live.size).toBe(0);
  });

  it('stays silent when the bytes fail or playback is refused', async () => {
    let player!: ClipPlayer;
    rig.bytes.set('r1', new Error('gone'));
    const { container } = render(<Card ids={['r1', 'r2']} expose={(p) => (player = p)} />);
    click(buttonNamed(rowOf(container, 'r1'), 'Listen'));
    await settle();
    expect([player.playingId, rig.audios.length]).toEqual([null, 0]);
    rig.failPlay = true;
    click(buttonNamed(rowOf(container, 'r2'), 'Listen'));
    await settle();
    expect(player.playingId).toBeNull();
    expect(rig.live.size).toBe(0);
  });

  it('offers nothing to hear without an audio id, and reports a saved download once', async () => {
    const saved: string[] = [];
    const { container } = render(
      <ul>
        <RecentDictationRow record={rec('r1', { audio_id: null })} playing={false} onPlay={() => saved.push('played')} onDownloaded={(p) => saved.push(p)} />
        <RecentDictationRow record={rec('r2')} playing={false} onPlay={() => {}} onDownloaded={(p) => saved.push(p)} />
      </ul>,
    );
    const silent = [...rowOf(container, 'r1').querySelectorAll('button')].filter((b) => b.getAttribute('aria-label') === 'No audio');
    expect(silent.map((b) => b.disabled)).toEqual([true, true]);
    click(buttonNamed(rowOf(container, 'r2'), 'Download audio'));
    await settle();
    expect(saved).toEqual(['/home/ada/Downloads/x.wav']);
    expect(shell.calls.find((c) => c.command === 'download_recording_audio')?.args.filename).toMatch(/^hesk-\d{4}-\d{2}-\d{2}-\d{4}-12-words\.wav$/);
  });
});
