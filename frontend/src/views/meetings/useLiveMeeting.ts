// The live meeting's session as the view keeps it: the engine status, the transcript, the notes,
// the mute and end actions, and the meeting pill that follows the main window's focus.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { BridgeRefusedError, isOldWindow } from '../../shell/bridgeBackoff';
import { emitEvent, subscribeEvent } from '../../shell/events';
import {
  IDLE_LIVE_STATUS,
  STATUS_POLL_MS,
  UNANSWERED_POLLS_LOST,
  mergeLiveChunks,
  payloadChunks,
  readLiveStatus,
  type LiveChunk,
  type LiveStatus,
} from './liveRules';
import { meetingCommands } from './meetingCommands';
import { cancelSessionStop, scheduleSessionStop } from './pendingStop';

export const NOTES_SAVE_DELAY_MS = 600;
export const DURATION_TICK_MS = 1_000;

export type NotesSaveState = 'idle' | 'saving' | 'saved';

const ignore = () => {};

export interface LiveMeeting {
  status: LiveStatus;
  chunks: LiveChunk[];
  now: number;
  ended: boolean;
  busy: boolean;
  actionError: string | null;
  notes: string;
  notesState: NotesSaveState;
  // The shell does not know this window: it belongs to an earlier run of the program.
  oldWindow: boolean;
  editNotes: (text: string) => void;
  toggleMute: () => void;
  endLocally: () => void;
}

export function useLiveMeeting(meetingId: string): LiveMeeting {
  const [status, setStatus] = useState<LiveStatus>(IDLE_LIVE_STATUS);
  // A failed start, shown as the last error until a status says the session runs after all.
  const [startError, setStartError] = useState<string | null>(null);
  const [chunks, setChunks] = useState<LiveChunk[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const [ended, setEnded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [notes, setNotes] = useState('');
  const [notesState, setNotesState] = useState<NotesSaveState>('idle');
  // The status poll failed, or has gone unanswered for rounds: the program may be gone.
  const [lost, setLost] = useState(false);
  const [oldWindow, setOldWindow] = useState(false);

  const open = useRef(false);
  const lostRef = useRef(false);
  const busyRef = useRef(false);
  const notesEdited = useRef(false);
  const notesTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const unsavedNotes = useRef<string | null>(null);
  const notesEdit = useRef(0);

  const markLost = useCallback((value: boolean) => {
    lostRef.current = value;
    setLost(value);
  }, []);

  // Only this meeting's words: an earlier meeting's (ended, or still stopping) are never shown
  // here, nor sent by the chat.
  const applyTranscript = useCallback(
    (payload: unknown) => {
      if (!open.current) return;
      const batch = payloadChunks(payload, meetingId);
      if (batch) setChunks((list) => mergeLiveChunks(list, batch));
    },
    [meetingId],
  );

  const applyStatus = useCallback(
    (raw: unknown) => {
      if (!open.current) return;
      const next = readLiveStatus(raw);
      setStatus(next);
      // Whatever the program says, it answers; lines it sent while it seemed gone are asked again.
      if (lostRef.current) {
        markLost(false);
        meetingCommands.liveTranscript().then(applyTranscript, ignore);
      }
      if (next.active) setStartError(null);
    },
    [applyTranscript, markLost],
  );

  const saveNotes = useCallback(
    (text: string, edit: number) => {
      unsavedNotes.current = null;
      meetingCommands.setNotes(meetingId, text).then(
        () => {
          if (open.current && notesEdit.current === edit) setNotesState('saved');
        },
        () => {
          // The text stays in the editor; the next edit saves it again.
          if (open.current && notesEdit.current === edit) setNotesState('idle');
        },
      );
    },
    [meetingId],
  );

  // Opening: start (or rejoin) the session, follow its events, read what is there already.
  useEffect(() => {
    cancelSessionStop();
    open.current = true;
    setChunks([]);
    const offState = subscribeEvent('meeting-engine-state', applyStatus);
    const offTranscript = subscribeEvent('meeting-engine-live-transcript', applyTranscript);
    meetingCommands.startSession(meetingId).then(applyStatus, (err) => {
      console.error('[meeting_engine] start failed:', err);
      if (open.current) setStartError(rejectionText(err));
    });
    meetingCommands.liveStatus().then(applyStatus, ignore);
    meetingCommands.liveTranscript().then(applyTranscript, ignore);
    meetingCommands.notes(meetingId).then((text) => {
      if (open.current && !notesEdited.current) setNotes(typeof text === 'string' ? text : '');
    }, ignore);
    return () => {
      open.current = false;
      offState();
      offTranscript();
      if (notesTimer.current !== null) clearTimeout(notesTimer.current);
      notesTimer.current = null;
      // An edit still waiting for its save is written now rather than lost with the view.
      if (unsavedNotes.current !== null) meetingCommands.setNotes(meetingId, unsavedNotes.current).catch(ignore);
      unsavedNotes.current = null;
      // The pill was hidden by the focus follower as it stopped.
      scheduleSessionStop(() => void meetingCommands.stopSession().catch(ignore));
    };
  }, [meetingId, applyStatus, applyTranscript]);

  const ticking = status.active && status.startedAt !== null && !ended && !lost;
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), DURATION_TICK_MS);
    return () => clearInterval(timer);
  }, [ticking]);

  // While the meeting is open its status is asked every few seconds: the events bring every
  // change, but only an answer says the program is still there. A failed poll, or one left
  // unanswered for rounds, shows the connection as lost; the next answer shows the meeting as it
  // is. Only the latest poll counts: one given up on is ignored when it answers at last. The
  // shell's calls back off while it does not answer; a shell that does not know this window
  // never will, so the poll ends there.
  useEffect(() => {
    if (ended || oldWindow) return;
    let round = 0;
    let pendingSince: number | null = null;
    const timer = setInterval(() => {
      if (isOldWindow()) {
        clearInterval(timer);
        if (open.current) {
          markLost(true);
          setOldWindow(true);
        }
        return;
      }
      round += 1;
      if (pendingSince !== null) {
        if (round - pendingSince < UNANSWERED_POLLS_LOST) return;
        if (open.current) markLost(true);
      }
      const mine = round;
      pendingSince = mine;
      meetingCommands.liveStatus().then(
        (raw) => {
          if (pendingSince !== mine) return;
          pendingSince = null;
          applyStatus(raw);
        },
        (err: unknown) => {
          if (pendingSince !== mine) return;
          pendingSince = null;
          if (!open.current) return;
          markLost(true);
          if (err instanceof BridgeRefusedError && err.refusal === 'old-window') setOldWindow(true);
        },
      );
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [ended, oldWindow, applyStatus, markLost]);

  // The meeting pill stands in for the main window while it is in the background.
  useEffect(() => {
    if (ended) return;
    const blur = () => meetingCommands.showPill().catch(ignore);
    const focus = () => meetingCommands.hidePill().catch(ignore);
    window.addEventListener('blur', blur);
    window.addEventListener('focus', focus);
    return () => {
      window.removeEventListener('blur', blur);
      window.removeEventListener('focus', focus);
      meetingCommands.hidePill().catch(ignore);
    };
  }, [ended]);

  const editNotes = (text: string) => {
    notesEdited.current = true;
    const edit = ++notesEdit.current;
    setNotes(text);
    setNotesState('saving');
    unsavedNotes.current = text;
    if (notesTimer.current !== null) clearTimeout(notesTimer.current);
    notesTimer.current = setTimeout(() => {
      notesTimer.current = null;
      saveNotes(text, edit);
    }, NOTES_SAVE_DELAY_MS);
  };

  const toggleMute = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setActionError(null);
    try {
      applyStatus(await meetingCommands.toggleMute());
    } catch (err) {
      console.error('[meeting_engine] toggle mute failed:', err);
      if (open.current) setActionError(rejectionText(err));
    } finally {
      busyRef.current = false;
      if (open.current) setBusy(false);
    }
  };

  const endLocally = () => {
    if (busyRef.current || ended) return;
    setActionError(null);
    emitEvent('meeting/request-stop');
    meetingCommands.stopSession().then(applyStatus, ignore);
    setEnded(true);
  };

  let shown: LiveStatus = startError !== null && status.lastError === null ? { ...status, lastError: startError } : status;
  if (lost) shown = { ...shown, connectionLost: true };
  return {
    status: shown,
    chunks,
    now,
    ended,
    busy,
    actionError,
    notes,
    notesState,
    oldWindow,
    editNotes,
    toggleMute: () => void toggleMute(),
    endLocally,
  };
}
