// The header's account avatar and popover texts, from the stored workspace connection.
import { readCredentialStore } from '../credentialStore';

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

// The program's answer about the credential store (`get_credential_store`): a sentence when a
// sign-in will not outlive this run, none when it will or when the program could not say. The
// store's own reason is not part of it (see `signInNotKeptDetail`).
export function signInNotKeptText(answer: unknown): string | null {
  const problem = readCredentialStore(answer);
  if (!problem) return null;
  return `This sign-in will not be kept, because ${problem.missing}: Tolvane forgets it when it closes and asks again next time. ${problem.remedy}`;
}

// The store's own reason, for the details under that sentence.
export function signInNotKeptDetail(answer: unknown): string | null {
  return readCredentialStore(answer)?.detail || null;
}
