// Fills the main window once the shell has said it does not know this window: the program was
// restarted and this page still holds the earlier run's token. Nothing the page could show would
// be true any more, so it shows only what to do.
import { useSyncExternalStore } from 'react';
import { isOldWindow, OLD_WINDOW_TEXT, watchOldWindow } from './bridgeBackoff';

export function useOldWindow(): boolean {
  return useSyncExternalStore(watchOldWindow, isOldWindow);
}

export function OldWindowScreen() {
  return (
    <main className="old-window-screen" data-window="main" data-screen="old-window">
      <div className="old-window-column" role="alert">
        <h1 className="old-window-title">Tolvane was restarted</h1>
        <p className="old-window-text" data-testid="old-window-text">
          {OLD_WINDOW_TEXT}
        </p>
      </div>
    </main>
  );
}
