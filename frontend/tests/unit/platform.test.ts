import { describe, expect, it } from 'vitest';
import { isPcPlatform, machineNoun, platformFamily, platformName, userAgentIsPc } from '../../src/shell/platform';
import { dragHint } from '../../src/statusbar/StatusBarPill';

describe('platform family', () => {
  it.each([
    { platform: 'windows', family: 'pc' },
    { platform: 'linux', family: 'pc' },
    { platform: 'macos', family: 'mac' },
    { platform: 'freebsd', family: 'pc' },
  ])('$platform is $family', ({ platform, family }) => {
    expect(platformFamily(platform)).toBe(family);
    expect(isPcPlatform(platform)).toBe(family === 'pc');
  });

  it('a missing snapshot takes the form the caller names', () => {
    expect(platformFamily(undefined)).toBe('pc');
    expect(platformFamily(null, 'mac')).toBe('mac');
    expect(isPcPlatform('', 'mac')).toBe(false);
  });
});

describe('machine noun', () => {
  it.each([
    ['macos', 'Mac'],
    ['windows', 'PC'],
    ['linux', 'computer'],
    // A missing snapshot is this build's platform, Linux.
    [undefined, 'computer'],
    ['', 'computer'],
  ] as const)('%s names the machine "%s"', (platform, noun) => {
    expect(machineNoun(platform)).toBe(noun);
  });
});

describe('platform name', () => {
  it.each([
    ['linux', 'Linux'],
    ['windows', 'Windows'],
    ['macos', 'macOS'],
    ['', 'Unknown'],
  ])('%s reads as %s', (platform, name) => {
    expect(platformName(platform)).toBe(name);
  });
});

describe('user agent', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', true, 'Drag to move · Shift+Ctrl+/ to finish'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', true, 'Drag to move · Shift+Ctrl+/ to finish'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15', false, 'Drag to move · ⇧⌘/ to finish'],
    ['', false, 'Drag to move · ⇧⌘/ to finish'],
  ])('%s', (agent, pc, hint) => {
    expect(userAgentIsPc(agent)).toBe(pc);
    expect(dragHint(agent)).toBe(hint);
  });
});
