import type { MigrationStatus } from './localBackend';
import { migrationStages } from './migration';

// Fills the window while the one-time upload runs. After a failed upload it stays, with its note,
// until the user continues: the note would otherwise flash past unread.
export function ServerMigrationScreen({
  status,
  failed,
  onContinue,
}: {
  status: MigrationStatus | null;
  failed: boolean;
  onContinue: () => void;
}) {
  const stages = migrationStages(status);
  return (
    <main className="srvmig-screen" data-window="main" data-screen="migration">
      <div className="srvmig-column">
        <h1 className="srvmig-title">Setting up your Tolvane workspace</h1>
        <p className="srvmig-desc">This only happens once and runs in the background.</p>
        <ol className="srvmig-stages">
          {stages.map((stage, index) => (
            <li key={stage.label} className="srvmig-stage" data-done={stage.done ? 'true' : 'false'}>
              <span className="srvmig-circle" aria-hidden="true">
                {stage.done ? '✓' : index + 1}
              </span>
              <span className="srvmig-label">{stage.label}</span>
              {stage.count > 0 && <span className="srvmig-count">{stage.count}</span>}
            </li>
          ))}
        </ol>
        {failed && (
          <div className="srvmig-failed" role="alert">
            <p className="srvmig-note">Some data could not be uploaded. Tolvane will try again the next time it starts or you sign in.</p>
            <button type="button" className="btn-primary srvmig-continue" onClick={onContinue} autoFocus>
              Continue
            </button>
          </div>
        )}
      </div>
    </main>
  );
}
