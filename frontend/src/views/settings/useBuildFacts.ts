// What this build does with diagnostics and updates, asked of the program when About opens, so the
// section shows a switch or a channel only where it would do something.
import { useEffect, useState } from 'react';
import { getDiagnosticsUpload } from '../../shell/commandWrappers';
import { checkForUpdate, noSelfUpdateKnown, noteCheckFailure } from '../../statusbar/autoUpdate';

export interface BuildFacts {
  uploading: boolean | null;
  updatesItself: boolean;
}

export function useBuildFacts(active: boolean): BuildFacts {
  const [uploading, setUploading] = useState<boolean | null>(null);
  const [updatesItself, setUpdatesItself] = useState(() => !noSelfUpdateKnown());
  useEffect(() => {
    if (!active) return;
    let live = true;
    void getDiagnosticsUpload().then((answer) => {
      if (live) setUploading(answer);
    });
    // A check answers at once in a build without self-update; any other failure leaves the channel.
    if (!noSelfUpdateKnown()) {
      checkForUpdate().catch((err: unknown) => {
        if (noteCheckFailure(err) && live) setUpdatesItself(false);
      });
    } else {
      setUpdatesItself(false);
    }
    return () => {
      live = false;
    };
  }, [active]);
  return { uploading, updatesItself };
}
