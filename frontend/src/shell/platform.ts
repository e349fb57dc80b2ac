// Which keyboard and wording family the front end shows. "windows" and "linux" are PC platforms:
// Ctrl/Alt/Win keys and hold to talk, with a Windows-only place or key given by its Linux name.
// Only "macos", or no snapshot where a view says so, takes the macOS forms.
export type PlatformFamily = 'pc' | 'mac';

export function platformFamily(platform: string | null | undefined, missing: PlatformFamily = 'pc'): PlatformFamily {
  if (platform === null || platform === undefined || platform === '') return missing;
  return platform === 'macos' ? 'mac' : 'pc';
}

export const isPcPlatform = (platform: string | null | undefined, missing: PlatformFamily = 'pc'): boolean =>
  platformFamily(platform, missing) === 'pc';

// This program is built for Linux only: a text decided before any snapshot arrives speaks as Linux.
export const BUILD_PLATFORM = 'linux';

// The machine as a sentence names it ("this Mac", "this PC", "this computer"): Linux has no word
// of its own for the machine, so it gets the plain one. A missing snapshot is this build's platform.
export type MachineNoun = 'Mac' | 'PC' | 'computer';

export function machineNoun(platform: string | null | undefined): MachineNoun {
  const known = platform || BUILD_PLATFORM;
  if (known === 'macos') return 'Mac';
  if (known === 'windows') return 'PC';
  return 'computer';
}

// The operating system's own name for a snapshot's platform value, as a user reads it.
export function platformName(platform: string | null | undefined): string {
  switch (platform) {
    case 'linux':
      return 'Linux';
    case 'windows':
      return 'Windows';
    case 'macos':
      return 'macOS';
    default:
      return platform || 'Unknown';
  }
}

// For texts decided before any snapshot arrives: a "Win" agent is a PC, and so is a Linux one.
export function userAgentIsPc(userAgent: string): boolean {
  return /win|linux|x11|cros/i.test(userAgent) && !/android/i.test(userAgent);
}
