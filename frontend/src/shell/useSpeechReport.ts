// The speech runtime's report for the main window, read at start, whenever the window comes back
// to the front and whenever `settingsOpen` falls (the user may have fixed something there).
import { useEffect, useState } from 'react';
import { invoke } from './commandWrappers';

export function useSpeechReport(settingsOpen: boolean): unknown {
  const [report, setReport] = useState<unknown>(null);
  useEffect(() => {
    if (settingsOpen) return;
    let live = true;
    const read = () => {
      invoke('get_stt_runtime', {}).then(
        (answer) => {
          if (live) setReport(answer);
        },
        () => {
          if (live) setReport(null);
        },
      );
    };
    read();
    window.addEventListener('focus', read);
    return () => {
      live = false;
      window.removeEventListener('focus', read);
    };
  }, [settingsOpen]);
  return report;
}
