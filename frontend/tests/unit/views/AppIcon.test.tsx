// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { AppIcon } from '../../../src/views/AppIcon';
import { installFakeShell, removeFakeShell } from '../fakeShell';
import { cleanup, render } from '../components/renderInDom';

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

describe('AppIcon', () => {
  it('shows the identity image and name, looked up once per key across tiles', async () => {
    const shell = installFakeShell({
      get_app_identity: { reply: { key: 'com.example.writer', name: 'Writer Pro', category: 'text', icon: 'data:image/png;base64,AAAA' } },
      get_app_icon: { reply: null },
    });
    const { container } = render(
      <>
        <AppIcon appKey="com.example.writer" />
        <AppIcon appKey="com.example.writer" label="Custom label" size={32} />
      </>,
    );
    await settle();
    const tiles = [...container.querySelectorAll('.app-icon')] as HTMLElement[];
    expect(tiles.map((t) => t.title)).toEqual(['Writer Pro', 'Custom label']);
    expect(tiles.map((t) => t.querySelector('img')?.getAttribute('src'))).toEqual(['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA']);
    expect(tiles[1].style.width).toBe('32px');
    expect(shell.calls.filter((c) => c.command === 'get_app_identity')).toHaveLength(1);
  });

  it('falls back to the glyph and the fallback name when both lookups fail', async () => {
    const shell = installFakeShell({});
    const { container } = render(<AppIcon appKey="C:\\Tools\\note-pad.exe" />);
    await settle();
    const tile = container.querySelector('.app-icon') as HTMLElement;
    expect(tile.title).toBe('note pad');
    expect(tile.querySelector('img')).toBeNull();
    expect(tile.querySelector('svg')).not.toBeNull();
    expect(shell.calls.map((c) => c.command).sort()).toEqual(['get_app_icon', 'get_app_identity']);
  });

  it('an image that does not decode gives way to the glyph tile, with no alt text shown', async () => {
    installFakeShell({
      get_app_identity: { reply: { key: 'com.example.broken', name: 'Broken', category: 'text', icon: 'data:image/png;base64,bm90IGFuIGltYWdl' } },
      get_app_icon: { reply: null },
    });
    const { container } = render(<AppIcon appKey="com.example.broken" />);
    await settle();
    const tile = container.querySelector('.app-icon') as HTMLElement;
    const img = tile.querySelector('img')!;
    expect(img).not.toBeNull();
    await act(async () => void img.dispatchEvent(new Event('error')));
    expect(tile.querySelector('img')).toBeNull();
    expect(tile.querySelector('svg')).not.toBeNull();
  });
});
