// System notifications through the shell's notification facility (built-in operations).
import { isShellRuntime, shellCall } from './bridge';
import type { NotificationPermission } from './commandWrappers';

async function granted(): Promise<boolean> {
  return (await shellCall('notification:is_permission_granted')) === true;
}

const KNOWN: readonly NotificationPermission[] = ['granted', 'denied', 'prompt', 'unavailable'];

function permissionOf(answer: unknown): NotificationPermission {
  return KNOWN.includes(answer as NotificationPermission) ? (answer as NotificationPermission) : 'unknown';
}

export async function checkPermission(): Promise<NotificationPermission> {
  if (!isShellRuntime()) return 'unknown';
  try {
    return permissionOf(await shellCall('notification:permission_state'));
  } catch {
    return 'unknown';
  }
}

export async function requestPermission(): Promise<NotificationPermission> {
  if (!isShellRuntime()) return 'unknown';
  try {
    if (await granted()) return 'granted';
    const answer = permissionOf(await shellCall('notification:request_permission'));
    return answer === 'unknown' ? 'prompt' : answer;
  } catch {
    return 'unknown';
  }
}

export async function notify(title: string, body: string): Promise<void> {
  if (!isShellRuntime()) return;
  try {
    if (!(await granted())) return;
    await shellCall('notification:notify', { title, body });
  } catch {
    // A notification that cannot be shown is not worth interrupting the user for.
  }
}
