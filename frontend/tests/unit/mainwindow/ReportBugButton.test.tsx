// @vitest-environment happy-dom
// "Report bug" where no browser could be opened for the report page: the page shows its address.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ReportBugButton, UNOPENED_REPORT_TEXT } from '../../../src/shell/sidebar/ReportBugButton';
import { buttonNamed, cleanup, click, render, settle } from '../components/renderInDom';
import { installFakeShell, removeFakeShell, type Answer } from '../fakeShell';

const REPORT_PAGE = 'https://workspace.tolvane.app/report-bug?app_version=2.4.4&platform=linux&device_id=dev-1';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('Report bug', () => {
  it.each<[string, Answer, string | null]>([
    ['no browser started: the address is shown', { reject: 'failed to open: xdg-open ended with exit code: 3' }, REPORT_PAGE],
    ['the browser opened it: nothing more is shown', { reply: null }, null],
  ])('%s', async (_name, opened, shown) => {
    installFakeShell({ 'app:version': { reply: '2.4.4' }, get_device_id: { reply: 'dev-1' }, open_external: opened });
    // The tab the page would open instead is blocked too.
    vi.stubGlobal('open', () => null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const view = render(<ReportBugButton platform="linux" />);
    click(buttonNamed(view.container, 'Report bug'));
    await settle();
    const address = view.container.querySelector<HTMLInputElement>('[data-testid="open-by-hand"] input');
    expect(address?.value ?? null).toBe(shown);
    if (shown) expect(view.container.textContent).toContain(UNOPENED_REPORT_TEXT);
  });
});
