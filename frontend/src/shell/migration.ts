// The one-time upload of data the backend still holds to the workspace server, run each time the
// workspace gate turns "connected". A failed end waits for the user to continue, so the note on
// the screen can be read.
import type { MigrationStatus } from './localBackend';

export type MigrationPhase = 'idle' | 'running' | 'failed' | 'done';

export const MIGRATION_POLL_MS = 1500;
export const MIGRATION_MAX_POLLS = 60;

export interface MigrationDeps {
  getStatus: () => Promise<MigrationStatus | null>;
  run: () => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
  // False once the gate changed or the window went away: nothing more may be set.
  isCurrent: () => boolean;
  setPhase: (phase: MigrationPhase) => void;
  setStatus: (status: MigrationStatus | null) => void;
}

const ENDED = new Set(['completed', 'failed', 'partial']);

export async function runMigrationSequence(deps: MigrationDeps): Promise<void> {
  const first = await deps.getStatus();
  if (!deps.isCurrent()) return;
  if (first?.status === 'completed' || !first || first.signed_in !== true) {
    deps.setPhase('done');
    return;
  }
  deps.setPhase('running');
  await deps.run().catch(() => null);
  let last: MigrationStatus | null = null;
  for (let poll = 0; poll < MIGRATION_MAX_POLLS; poll += 1) {
    await deps.wait(MIGRATION_POLL_MS);
    if (!deps.isCurrent()) return;
    last = await deps.getStatus();
    if (!deps.isCurrent()) return;
    deps.setStatus(last);
    if (last && ENDED.has(String(last.status))) break;
  }
  deps.setPhase(last?.status === 'failed' ? 'failed' : 'done');
}

export interface MigrationStage {
  label: string;
  count: number;
  done: boolean;
}

export function migrationStages(status: MigrationStatus | null): MigrationStage[] {
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const credentials = n(status?.uploaded_credentials_count);
  const history = n(status?.uploaded_history_count);
  const vocab = n(status?.uploaded_vocab_count);
  const alias = n(status?.uploaded_alias_count);
  const email = n(status?.uploaded_email_count);
  const running = !status || status.status === 'running';
  const stage = (label: string, count: number) => ({ label, count, done: !running || count > 0 });
  return [
    stage('Restoring account', credentials),
    stage('Syncing API keys', credentials),
    stage('Uploading history', history),
    stage('Uploading vocabulary and corrections', vocab + alias + email),
    stage('Preparing server memory', vocab + alias),
  ];
}
