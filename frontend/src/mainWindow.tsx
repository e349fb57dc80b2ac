// The main window's root: its screens and the backend notice beside them, in a module of its own
// so the pill windows never fetch it.
import { BackendServiceNotice } from './shell/BackendServiceNotice';
import { MainApp } from './shell/MainApp';

export { loadWorkspaceToken } from './shell/workspace/connection';

export function MainWindow() {
  return (
    <>
      <MainApp />
      <BackendServiceNotice />
    </>
  );
}
