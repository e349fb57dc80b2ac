// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageLayer, vocabToastLook } from '../../../src/shell/MessageLayer';
import type { RecordingFailure, VocabToastData } from '../../../src/shell/mainRules';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';
import { cleanup, click, render } from '../components/renderInDom';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

// The layer with its four messages held in state, as the root holds them.
function mount(
  initial: { download?: string; vocab?: VocabToastData; failure?: RecordingFailure; platform?: string },
  answers: Record<string, Answer> = {},
) {
  const shell = installFakeShell(answers);
  let setDownload!: (v: { path: string } | null) => void;
  let errorText = '';
  function Host() {
    const [download, setD] = useState<{ path: string } | null>(initial.download ? { path: initial.download } : null);
    const [vocab, setV] = useState<VocabToastData | null>(initial.vocab ?? null);
    const [failure, setF] = useState<RecordingFailure | null>(initial.failure ?? null);
    const [error, setE] = useState('');
    setDownload = setD;
    errorText = error;
    return (
      <MessageLayer
        recordingFailure={failure}
        vocabToast={vocab}
        downloadToast={download}
        errorText={error}
        activeView="dashboard"
        platform={initial.platform}
        inert={false}
        setRecordingFailure={setF}
        setVocabToast={setV}
        setDownloadToast={setD}
        setErrorText={setE}
        onNavigate={() => {}}
      />
    );
  }
  const { container } = render(<Host />);
  return { container, shell, setDownload: (v: { path: string } | null) => act(() => setDownload(v)), errorText: () => errorText };
}

const advance = async (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const download = (c: HTMLElement) => c.querySelector('[data-testid="download-toast"]');

describe('download toast', () => {
  it('clears itself 7 s after it shows; a new download starts a new period', async () => {
    const { container, setDownload } = mount({ download: '/home/ada/Downloads/one.wav' });
    expect(download(container)?.textContent).toContain('Saved to /home/ada/Downloads/one.wav');
    await advance(5_000);
    setDownload({ path: '/home/ada/Downloads/two.wav' });
    await advance(6_999);
    expect(download(container)?.textContent).toContain('two.wav');
    await advance(1);
    expect(download(container)).toBeNull();
  });

  it.each([
    { platform: 'macos', label: 'Show in Finder' },
    { platform: 'windows', label: 'Show in folder' },
    { platform: 'linux', label: 'Show in folder' },
  ])('Show reveals the file ($platform: "$label") and a refusal reaches the error box', async ({ platform, label }) => {
    const { container, shell, errorText } = mount({ download: '/tmp/a.wav', platform }, { reveal_downloaded_file: { reject: 'file was moved' } });
    const show = [...container.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Show')!;
    expect(show.title).toBe(label);
    click(show);
    await advance(0);
    expect(shell.calls).toEqual([{ command: 'reveal_downloaded_file', args: { path: '/tmp/a.wav' } }]);
    expect(errorText()).toBe('file was moved');
    expect(download(container)).not.toBeNull();
  });
});

describe('recording failed toast', () => {
  const noMicrophone: RecordingFailure = {
    message: 'No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.',
    audioId: '',
    rawError: 'no input device found',
  };
  const failedTake: RecordingFailure = { message: 'Polish failed', audioId: 'aud-1', rawError: 'polish 500' };
  const buttons = (c: HTMLElement) =>
    [...c.querySelectorAll('[data-testid="recording-failed"] button')].map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim());

  it.each([
    { name: 'a start without a microphone offers the sound settings', failure: noMicrophone, sound: 'pavucontrol', shown: ['History', 'Open Sound settings', 'Dismiss'] },
    { name: 'without sound settings on the desktop none are offered', failure: noMicrophone, sound: '', shown: ['History', 'Dismiss'] },
    { name: 'a failed take offers History and Retry', failure: failedTake, sound: 'pavucontrol', shown: ['History', 'Retry', 'Dismiss'] },
  ])('$name', async ({ failure, sound, shown }) => {
    const { container, shell } = mount(
      { failure, platform: 'linux' },
      { get_sound_settings: { reply: sound }, open_microphone_settings: { reply: true } },
    );
    await advance(0);
    expect(container.querySelector('[data-testid="recording-failed"] .toast-line')?.textContent).toBe(failure.message);
    expect(buttons(container).map((b) => b?.replace(/\s+/g, ' '))).toEqual(shown);
    // The sound settings are asked for only where they would help.
    expect(shell.calls.some((c) => c.command === 'get_sound_settings')).toBe(failure === noMicrophone);
    const open = [...container.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Open Sound settings');
    if (!open) return;
    click(open);
    await advance(0);
    expect(shell.calls.at(-1)).toEqual({ command: 'open_microphone_settings', args: {} });
  });
});

describe('vocabulary toast looks', () => {
  it.each([
    { toast: { kind: 'starred', term: 't', source: 'manual' }, tone: 'amber', title: 'Pinned to vocabulary' },
    { toast: { kind: 'removed', term: 't', source: 'manual' }, tone: 'muted', title: 'Removed from vocabulary' },
    { toast: { kind: 'queued', term: 't', source: 'auto' }, tone: 'muted', title: 'Noticed your correction' },
    { toast: { kind: 'added', term: 't', source: 'manual' }, tone: 'mint', title: 'Added to vocabulary' },
    { toast: { kind: 'added', term: 't', source: 'correction' }, tone: 'mint', title: 'Tolvane learned a new word' },
  ])('$toast.kind / $toast.source', ({ toast, tone, title }) => {
    expect(vocabToastLook(toast)).toMatchObject({ tone, title });
  });
});
