// Follows the processing of the open meeting: polls its status every 2 s while it is busy, reloads
// its transcript and summary when processing finishes, and runs cancel and re-transcription.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { meetingCommands } from './meetingCommands';
import type { MeetingCachedArtifacts, MeetingIntelligenceResult, MeetingProcessingStatusPayload } from './meetingTypes';
import { failedStatus, finishedWithProblem, isDone, nextPoll, optimisticStatus, readStatus } from './processingRules';

export const POLL_MS = 2_000;
export const RETRANSCRIBE_POLL_MS = 1_500;
export const RETRANSCRIBE_FOLLOW_MS = 360_000;

export interface TrackerPage {
  openIdRef: { current: string | null };
  dismissed: Set<string>;
  refreshOverviews: () => void;
  reloadList: () => void;
}

export interface TrackerInput {
  meetingId: string;
  page: TrackerPage;
  hasTranscript: boolean;
  hasSummary: boolean;
  onArtifacts: (artifacts: MeetingCachedArtifacts | null) => void;
  onIntelligence: (intelligence: MeetingIntelligenceResult) => void;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function useProcessingTracker({ meetingId, page, hasTranscript, hasSummary, onArtifacts, onIntelligence }: TrackerInput) {
  const [status, setStatus] = useState<MeetingProcessingStatusPayload | null>(null);
  const [retranscribing, setRetranscribing] = useState(false);
  const statusRef = useRef(status);
  statusRef.current = status;
  const wasRunning = useRef(false);
  const mounted = useRef(true);
  // The latest callbacks and flags, read when an answer comes back.
  const latest = useRef({ page, hasTranscript, hasSummary, onArtifacts, onIntelligence });
  latest.current = { page, hasTranscript, hasSummary, onArtifacts, onIntelligence };

  const isOpen = useCallback(() => mounted.current && latest.current.page.openIdRef.current === meetingId, [meetingId]);
  const hold = useCallback(
    (next: MeetingProcessingStatusPayload | null) => {
      statusRef.current = next;
      setStatus(next);
    },
    [],
  );

  useEffect(() => {
    mounted.current = true;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let idle = 0;
    let refreshed = false;
    const poll = async () => {
      let s: MeetingProcessingStatusPayload | null = null;
      try {
        s = readStatus(await meetingCommands.processingStatus(meetingId), meetingId);
      } catch {
        s = null;
      }
      if (cancelled || !isOpen()) return;
      const { page: p } = latest.current;
      if (s?.running) p.dismissed.delete(meetingId);
      hold(s && !s.running && p.dismissed.has(meetingId) && finishedWithProblem(s) ? null : s);
      const justFinished = wasRunning.current && !s?.running;
      wasRunning.current = !!s?.running;
      const done = isDone(s);
      if (justFinished || (done && !refreshed)) {
        if (done) refreshed = true;
        try {
          const artifacts = await meetingCommands.artifacts(meetingId);
          if (isOpen()) latest.current.onArtifacts(artifacts ?? null);
        } catch {
          // the shown transcript stays
        }
        try {
          const intelligence = await meetingCommands.intelligence(meetingId);
          if (intelligence && typeof intelligence === 'object' && isOpen()) latest.current.onIntelligence(intelligence);
        } catch {
          // the shown summary stays
        }
        p.refreshOverviews();
        p.reloadList();
      }
      if (cancelled) return;
      const next = nextPoll(s, idle);
      idle = next.idleCount;
      if (next.again) timer = setTimeout(() => void poll(), POLL_MS);
    };
    void poll();
    return () => {
      cancelled = true;
      mounted.current = false;
      clearTimeout(timer);
    };
  }, [meetingId, isOpen, hold]);

  const retranscribe = useCallback(async () => {
    if (retranscribing || statusRef.current?.running) return;
    const { page: p, hasTranscript: t, hasSummary: s } = latest.current;
    hold(optimisticStatus(meetingId, t, s, Date.now()));
    setRetranscribing(true);
    p.dismissed.delete(meetingId);
    wasRunning.current = true;
    await nextFrame();
    try {
      await meetingCommands.retranscribe(meetingId);
      const began = Date.now();
      for (;;) {
        let answer: MeetingProcessingStatusPayload | null;
        try {
          answer = readStatus(await meetingCommands.processingStatus(meetingId), meetingId);
        } catch (err) {
          console.error('[meeting] processing status poll failed:', err);
          break;
        }
        if (isOpen()) hold(answer);
        if (!answer?.running || Date.now() - began >= RETRANSCRIBE_FOLLOW_MS) break;
        await wait(RETRANSCRIBE_POLL_MS);
      }
      const artifacts = await meetingCommands.artifacts(meetingId);
      if (isOpen()) latest.current.onArtifacts(artifacts ?? null);
      latest.current.page.refreshOverviews();
    } catch (err) {
      console.error('[meeting] re-transcribe failed:', err);
      if (isOpen()) {
        hold(failedStatus(meetingId, rejectionText(err), latest.current.hasTranscript, latest.current.hasSummary, Date.now()));
      }
    }
    if (mounted.current) setRetranscribing(false);
  }, [meetingId, retranscribing, isOpen, hold]);

  const cancel = useCallback(async () => {
    const held = statusRef.current;
    if (!held || !held.running || held.cancelling) return;
    hold({ ...held, cancelling: true, can_cancel: false, stage: 'cancelling' });
    try {
      await meetingCommands.cancelProcessing(meetingId);
      const answer = readStatus(await meetingCommands.processingStatus(meetingId), meetingId);
      if (isOpen()) hold(answer);
    } catch (err) {
      console.error('[meeting] cancel processing failed:', err);
      const now = statusRef.current;
      if (isOpen() && now?.meeting_id === meetingId) {
        hold({ ...now, cancelling: false, can_cancel: now.running, error: rejectionText(err) });
      }
    }
  }, [meetingId, isOpen, hold]);

  const dismiss = useCallback(() => {
    const held = statusRef.current;
    if (!held) return;
    latest.current.page.dismissed.add(held.meeting_id);
    hold(null);
  }, [hold]);

  return { status, retranscribing, retranscribe, cancel, dismiss };
}
