// What this build does with diagnostics and updates, asked of the program when About or the
// notifications open, so a section shows a switch, a channel or an alert only where it would do
// something.
import { useEffect, useState } from 'react';
import { getDiagnosticsUpload } from '../../shell/commandWrappers';
import { checkForUpdate, noSelfUpdateKnown, noteCheckFailure } from '../../statusbar/autoUpdate';

export interface BuildFacts {
  uploading: boolean | null;
  updatesItself: boolean;
  // Whether the program has answered the update check yet (until then `updatesItself` guesses yes).
  updatesKnown: boolean;
}

export function useBuildFacts(active: boolean): BuildFacts {
  const [uploading, setUploading] = useState<boolean | null>(null);
  const [updatesItself, setUpdatesItself] = useState(() => !noSelfUpdateKnown());
  const [updatesKnown, setUpdatesKnown] = useState(() => noSelfUpdateKnown());
  useEffect(() => {
    if (!active) return;
    let live = true;
    void getDiagnosticsUpload().then((answer) => {
      if (live) setUploading(answer);
    });
    // A check answers at once in a build without self-update; any other failure leaves the channel.
    if (!noSelfUpdateKnown()) {
      checkForUpdate().then(
        () => {
          if (live) setUpdatesKnown(true);
        },
        (err: unknown) => {
          const absent = noteCheckFailure(err);
          if (!live) return;
          if (absent) setUpdatesItself(false);
          setUpdatesKnown(true);
        },
      );
    } else {
      setUpdatesItself(false);
      setUpdatesKnown(true);
    }
    return () => {
      live = false;
    };
  }, [active]);
  return { uploading, updatesItself, updatesKnown };
}
