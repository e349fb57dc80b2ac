import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { BackendServiceNotice } from './shell/BackendServiceNotice';
import { MainApp } from './shell/MainApp';
import { isStatusBarAddress, selectWindow } from './shell/windowKind';
import { loadWorkspaceToken } from './shell/workspace/connection';
import { MeetingPill } from './statusbar/MeetingPill';
import { StatusBarPill } from './statusbar/StatusBarPill';

const mount = document.getElementById('app');
if (!mount) throw new Error('the page has no #app element');
const root = createRoot(mount);
const kind = selectWindow(window.location);
console.log('[status-bar:entry]', window.location.href, window.location.hash, window.location.search, isStatusBarAddress(window.location));

function markPillWindow() {
  document.documentElement.dataset.theme = 'dark';
  document.documentElement.classList.add('statusbar-mode');
  document.body.classList.add('statusbar-mode');
}

if (kind === 'meeting-pill') {
  markPillWindow();
  root.render(<MeetingPill />);
} else if (kind === 'status-bar') {
  markPillWindow();
  root.render(<StatusBarPill />);
} else {
  // The workspace token lives with the core; the main window holds it before its first render.
  // The backend notice sits beside the main window's screens, so it shows on the sign-in step too.
  void loadWorkspaceToken().then(() => root.render(<><MainApp /><BackendServiceNotice /></>));
}
