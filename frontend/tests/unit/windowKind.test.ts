import { describe, expect, it } from 'vitest';
import { WINDOW_PAGES } from '../../contract/bridge';
import { isStatusBarAddress, selectWindow } from '../../src/shell/windowKind';

function address(url: string) {
  const u = new URL(url, 'http://127.0.0.1:1/');
  return { hash: u.hash, search: u.search };
}

describe('window selection', () => {
  it.each([
    { url: 'index.html', kind: 'main' },
    { url: 'index.html?view=statusbar#statusbar', kind: 'status-bar' },
    { url: 'index.html?view=meeting-pill#meeting-pill', kind: 'meeting-pill' },
    { url: 'index.html#statusbar', kind: 'status-bar' },
    { url: 'index.html?statusbar', kind: 'status-bar' },
    { url: 'index.html?statusbar=', kind: 'status-bar' },
    { url: 'index.html?view=meeting-pill', kind: 'meeting-pill' },
    { url: 'index.html?statusbar#meeting-pill', kind: 'meeting-pill' },
    { url: 'index.html#statusbar-extra', kind: 'main' },
    { url: 'index.html#StatusBar', kind: 'main' },
    { url: 'index.html?view=settings', kind: 'main' },
    { url: 'index.html?view=statusbar&x=1', kind: 'status-bar' },
  ])('$url shows $kind', ({ url, kind }) => {
    expect(selectWindow(address(url))).toBe(kind);
  });

  it('the page of each window label selects that window', () => {
    for (const [label, page] of Object.entries(WINDOW_PAGES)) {
      expect(selectWindow(address(page))).toBe(label);
    }
  });

  it('the status-bar test ignores the meeting-pill marker', () => {
    expect(isStatusBarAddress(address('index.html?statusbar#meeting-pill'))).toBe(true);
    expect(isStatusBarAddress(address('index.html#meeting-pill'))).toBe(false);
  });
});
