import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { isStatusBarAddress, selectWindow } from './shell/windowKind';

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

// Each window fetches only its own code: the pills open often and must not wait for the main
// window's views.
if (kind === 'meeting-pill') {
  markPillWindow();
  void import('./statusbar/MeetingPill').then(({ MeetingPill }) => root.render(<MeetingPill />));
} else if (kind === 'status-bar') {
  markPillWindow();
  void import('./statusbar/StatusBarPill').then(({ StatusBarPill }) => root.render(<StatusBarPill />));
} else {
  // The workspace token lives with the core; the main window holds it before its first render.
  // The backend notice sits beside the main window's screens, so it shows on the sign-in step too.
  void import('./mainWindow').then(async ({ MainWindow, loadWorkspaceToken }) => {
    await loadWorkspaceToken();
    root.render(<MainWindow />);
  });
}
