// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BrowserContextCard, LocalModelDownloadCard, PermissionCard } from '../../src/views/onboarding/SetupCards';
import { installFakeShell, removeFakeShell, type Answer } from './fakeShell';
import { buttonNamed, cleanup, click, render } from './components/renderInDom';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

describe('the permission card', () => {
  it.each([
    { granted: false, press: false, link: 'Open System Settings' },
    { granted: false, press: true, link: 'Didn’t work? Open System Settings' },
    { granted: true, press: false, link: null },
  ])('granted $granted, Allow pressed $press: link $link', ({ granted, press, link }) => {
    const allow = vi.fn();
    const { container } = render(
      <PermissionCard icon={null} title="Microphone" description="Capture audio." granted={granted} onAllow={allow} onOpenSettings={() => {}} />,
    );
    if (press) click(buttonNamed(container, 'Allow Microphone'));
    expect(allow).toHaveBeenCalledTimes(press ? 1 : 0);
    const found = container.querySelector('.onb-perm-settings-link');
    expect(found?.textContent ?? null).toBe(link);
    expect(container.textContent).toContain(granted ? 'Granted' : 'Allow');
  });
});

describe('the browser-context card', () => {
  const names = (shell: ReturnType<typeof installFakeShell>) => shell.calls.map((c) => c.command);

  it.each([
    { name: 'a failed write leaves it off and asks nothing more', setAnswer: { reject: 'disk full' } as Answer, granted: false, asked: ['get_desktop_prefs', 'get_desktop_prefs', 'set_desktop_prefs'] },
    { name: 'a good write shows it granted, then asks for automation', setAnswer: { reply: null } as Answer, granted: true, asked: ['get_desktop_prefs', 'get_desktop_prefs', 'set_desktop_prefs', 'request_browser_automation'] },
  ])('$name', async ({ setAnswer, granted, asked }) => {
    const shell = installFakeShell({
      get_desktop_prefs: { reply: { dictation_stt: 'local', browser_context_enabled: false } },
      set_desktop_prefs: setAnswer,
      request_browser_automation: { reply: [] },
    });
    const { container } = render(<BrowserContextCard />);
    await settle();
    click(buttonNamed(container, 'Allow Browser context (optional)'));
    await settle();
    expect(names(shell)).toEqual(asked);
    expect(container.querySelector('[data-granted]')!.getAttribute('data-granted')).toBe(String(granted));
    expect(shell.calls.find((c) => c.command === 'set_desktop_prefs')!.args).toEqual({ prefs: { dictation_stt: 'local', browser_context_enabled: true } });
  });

  it('shows as granted when the preference is already on', async () => {
    installFakeShell({ get_desktop_prefs: { reply: { browser_context_enabled: true } } });
    const { container } = render(<BrowserContextCard />);
    await settle();
    expect(container.querySelector('[data-granted]')!.getAttribute('data-granted')).toBe('true');
  });
});

describe('the download card', () => {
  const card = (over: Partial<Parameters<typeof LocalModelDownloadCard>[0]>) =>
    render(
      <LocalModelDownloadCard
        name="Oriserve Hinglish"
        installed={false}
        sizeBytes={0}
        sizeHint="~148 MB"
        percent={null}
        busy={false}
        error=""
        onDownload={() => {}}
        onCancel={() => {}}
        {...over}
      />,
    ).container;

  it('draws a 4 % bar at 0 %', () => {
    const c = card({ percent: 0 });
    expect((c.querySelector('.onb-progress-fill') as HTMLElement).style.width).toBe('4%');
    expect(c.querySelector('.onb-progress-text')!.textContent).toBe('Downloading 0%');
    expect(c.textContent).toContain('Downloading Oriserve Hinglish…');
  });

  it('an installed model still given a percentage shows Installed and no bar', () => {
    const c = card({ installed: true, percent: 40, sizeBytes: 148_000_000 });
    expect(c.querySelector('.onb-progress')).toBeNull();
    expect(c.textContent).toContain('Installed');
    expect(c.textContent).toContain('Oriserve Hinglish · 148 MB');
  });

  it.each([
    { canCancel: true, shows: 'Cancel' },
    { canCancel: false, shows: 'Downloading' },
  ])('while downloading with cancel $canCancel it offers $shows', ({ canCancel, shows }) => {
    const cancel = vi.fn();
    const c = card({ percent: 50, canCancel, onCancel: cancel });
    const button = buttonNamed(c, 'Cancel');
    expect(button !== null).toBe(canCancel);
    if (button) click(button);
    expect(cancel).toHaveBeenCalledTimes(canCancel ? 1 : 0);
    expect(c.querySelector('.onb-row')!.textContent).toContain(shows);
  });

  it('shows the error and disables Download while busy', () => {
    const c = card({ error: 'Model download failed.', busy: true });
    expect(buttonNamed(c, 'Download')!.disabled).toBe(true);
    expect(c.querySelector('.err-notice')!.textContent).toContain('Model download failed.');
  });
});
