// Values of the front end that are settings rather than logic. The build may set the assistant
// allow-list, the guide address and the web site address (CMake hands them to Vite as VITE_TOLVANE_* variables); without
// them the defaults below hold.

// The cloud workspace server a personal account signs in to when no company server is chosen.
export const DEFAULT_CLOUD_SERVER_URL = 'https://workspace.tolvane.app';

// A comma- or blank-separated list from the build, lower-cased; an empty text is the empty list.
export function parseEmailList(text: string | undefined): string[] {
  if (!text) return [];
  return text
    .split(/[\s,;]+/)
    .map((entry) => entry.trim().toLowerCase())
    .filter((entry) => entry !== '');
}

// Account e-mails that are offered the assistant page. Hiding the page is all this does: the core
// must refuse the assistant's commands to every other account.
export const ASSISTANT_ALLOWED_EMAILS: readonly string[] = Object.freeze(
  parseEmailList(import.meta.env.VITE_TOLVANE_ASSISTANT_ALLOWED_EMAILS),
);

// The guide and shortcuts page.
export const GUIDE_URL: string =
  import.meta.env.VITE_TOLVANE_GUIDE_URL?.trim() || `${DEFAULT_CLOUD_SERVER_URL.replace(/\/+$/, '')}/guide`;

// The product's web site, named in the invitation a user mails to a friend.
export const SITE_URL: string = import.meta.env.VITE_TOLVANE_SITE_URL?.trim() || 'https://tolvane.app';
