// The main window's root: its screens and the backend notice beside them, in a module of its own
// so the pill windows never fetch it. Both read the one backend poll held here.
import { BackendServiceNotice } from './shell/BackendServiceNotice';
import { useBackendPoll } from './shell/backendPoll';
import { MainApp } from './shell/MainApp';
import { OldWindowScreen, useOldWindow } from './shell/OldWindowScreen';

export { loadWorkspaceToken } from './shell/workspace/connection';

export function MainWindow() {
  const backend = useBackendPoll();
  if (useOldWindow()) return <OldWindowScreen />;
  return (
    <>
      <MainApp health={backend.health} />
      <BackendServiceNotice service={backend.service} />
    </>
  );
}
