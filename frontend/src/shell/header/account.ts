// The header's account avatar and popover texts, from the stored workspace connection.

export interface AccountInfo {
  signedIn: boolean;
  email: string;
  orgName: string;
  avatarUrl: string;
  displayName: string;
}

export function accountInfo(
  connection: { email?: string; orgName?: string; larkName?: string; larkAvatarUrl?: string } | null,
): AccountInfo {
  if (!connection) return { signedIn: false, email: '', orgName: '', avatarUrl: '', displayName: '' };
  const email = connection.email?.trim() ?? '';
  const name = connection.larkName?.trim() ?? '';
  return {
    signedIn: true,
    email,
    orgName: connection.orgName?.trim() ?? '',
    avatarUrl: connection.larkAvatarUrl?.trim() ?? '',
    displayName: name !== '' ? name : email,
  };
}

// The first letter (a whole character, accents included) of the name, else of the e-mail.
export function avatarInitial(info: Pick<AccountInfo, 'displayName' | 'email'>): string {
  const source = info.displayName.trim() || info.email.trim();
  const first = [...source][0];
  return first ? first.toLocaleUpperCase() : 'U';
}

export function avatarTooltip(info: Pick<AccountInfo, 'displayName' | 'email'>): string {
  return info.displayName || info.email || 'Profile';
}

// The avatar is the one thing a page would load from elsewhere: only over https (and the image
// element sends no referrer); any other address shows the initial instead.
export function safeAvatarUrl(address: string): string | null {
  if (address === '') return null;
  try {
    const url = new URL(address);
    return url.protocol === 'https:' ? url.toString() : null;
  } catch {
    return null;
  }
}

// A sign-in is kept by the backend service (the page hands it over with `store_enterprise_auth`),
// not by this program or a keyring. Given the service's answer about the sign-in it holds
// (`get_enterprise_status`), or null when the service could not be asked: a sentence when this
// sign-in will not outlive the run, none when it will or when the answer says nothing.
export const NOT_KEPT_NO_BACKEND_TEXT =
  'This sign-in is not kept: Tolvane’s backend service keeps sign-ins, and it is not running, so Tolvane asks you to sign in again when it next starts.';
export const NOT_KEPT_NOT_HELD_TEXT =
  'This sign-in is not kept: Tolvane’s backend service keeps sign-ins, and it holds none for this account, so Tolvane asks you to sign in again when it next starts.';

export function signInNotKeptText(status: unknown): string | null {
  if (status === null) return NOT_KEPT_NO_BACKEND_TEXT;
  if (typeof status !== 'object' || Array.isArray(status)) return null;
  const { token } = status as { token?: unknown };
  const held = typeof token === 'string' && token !== '';
  const none = token === undefined || token === null || token === '';
  return !held && none ? NOT_KEPT_NOT_HELD_TEXT : null;
}
