// The live meeting's session as the view keeps it: the engine status, the transcript, the notes,
// the mute and end actions, and the meeting pill that follows the main window's focus.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { emitEvent, subscribeEvent } from '../../shell/events';
import {
  IDLE_LIVE_STATUS,
  STATUS_POLL_MS,
  keepPollingStatus,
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

  const open = useRef(false);
  const sessionId = useRef<string | null>(null);
  const busyRef = useRef(false);
  const notesEdited = useRef(false);
  const notesTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const unsavedNotes = useRef<string | null>(null);
  const notesEdit = useRef(0);

  const applyStatus = useCallback((raw: unknown) => {
    if (!open.current) return;
    const next = readLiveStatus(raw);
    sessionId.current = next.sessionId;
    setStatus(next);
    if (next.active) setStartError(null);
  }, []);

  const applyTranscript = useCallback((payload: unknown) => {
    if (!open.current) return;
    const batch = payloadChunks(payload, sessionId.current);
    if (batch) setChunks((list) => mergeLiveChunks(list, batch));
  }, []);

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

  const ticking = status.active && status.startedAt !== null && !ended;
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), DURATION_TICK_MS);
    return () => clearInterval(timer);
  }, [ticking]);

  const polling = keepPollingStatus(status);
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => meetingCommands.liveStatus().then(applyStatus, ignore), STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [polling, applyStatus]);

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

  const shown: LiveStatus = startError !== null && status.lastError === null ? { ...status, lastError: startError } : status;
  return {
    status: shown,
    chunks,
    now,
    ended,
    busy,
    actionError,
    notes,
    notesState,
    editNotes,
    toggleMute: () => void toggleMute(),
    endLocally,
  };
}
