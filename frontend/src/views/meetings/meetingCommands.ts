// The meeting commands the meetings pages call, each with the arguments the core reads. Failure
// policies belong to the callers: every function here rejects as the core does.
import { invoke } from '../../shell/commandWrappers';
import type {
  DigestMeetingRef,
  ManualAction,
  MeetingCachedArtifacts,
  MeetingChatResult,
  MeetingEngineStatus,
  MeetingIntelligenceResult,
  MeetingSearchHit,
} from './meetingTypes';

export const LIST_TIMEOUT_MS = 8_000;
export const LIST_TIMEOUT_TEXT = 'list_meetings timed out';

// Gives up with `text` when no answer has come within `ms`; a late answer is then ignored.
export function withTimeout<T>(work: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

const m = (meetingId: string) => ({ meetingId });

export const meetingCommands = {
  list: () => invoke<unknown>('meeting_engine_list_meetings', {}),
  search: (query: string, meetings: { id: string; title: string }[]) =>
    invoke<MeetingSearchHit[]>('meeting_engine_search_meetings', { query, meetings }),
  newLocal: () => invoke<string>('meeting_engine_new_local_meeting', {}),
  engineStatus: () => invoke<MeetingEngineStatus>('meeting_engine_get_status', {}),
  processingStatus: (id: string) => invoke<unknown>('meeting_engine_get_processing_status', m(id)),
  cancelProcessing: (id: string) => invoke<unknown>('meeting_engine_cancel_processing', m(id)),
  retranscribe: (id: string) => invoke<unknown>('meeting_engine_retranscribe', m(id)),
  clearEmpty: () => invoke<unknown>('meeting_engine_clear_empty_meetings', {}),
  setFavorite: (id: string, favorite: boolean) => invoke('meeting_engine_set_meeting_favorite', { meetingId: id, favorite }),
  setHidden: (id: string, hidden: boolean) => invoke('meeting_engine_set_meeting_hidden', { meetingId: id, hidden }),
  deleteFiles: (id: string) => invoke('meeting_engine_delete_meeting_files', m(id)),
  artifacts: (id: string) => invoke<MeetingCachedArtifacts | null>('meeting_engine_get_cached_artifacts', m(id)),
  intelligence: (id: string) => invoke<MeetingIntelligenceResult | null>('meeting_engine_get_cached_intelligence', m(id)),
  manualActions: (id: string) => invoke<ManualAction[] | null>('meeting_engine_get_manual_actions', m(id)),
  setManualActions: (id: string, items: ManualAction[]) => invoke('meeting_engine_set_manual_actions', { meetingId: id, items }),
  userTags: (id: string) => invoke<string[] | null>('meeting_engine_get_user_tags', m(id)),
  addUserTag: (id: string, tag: string) => invoke<string[] | null>('meeting_engine_add_user_tag', { meetingId: id, tag }),
  removeUserTag: (id: string, tag: string) => invoke<string[] | null>('meeting_engine_remove_user_tag', { meetingId: id, tag }),
  dismissAiTag: (id: string, tag: string) => invoke('meeting_engine_dismiss_ai_tag', { meetingId: id, tag }),
  notes: (id: string) => invoke<string | null>('meeting_engine_get_notes', m(id)),
  setNotes: (id: string, notes: string) => invoke('meeting_engine_set_notes', { meetingId: id, notes }),
  setTitle: (id: string, title: string | null) => invoke('meeting_engine_set_meeting_title', { meetingId: id, title }),
  setLarkDoc: (id: string, url: string) => invoke('meeting_engine_set_meeting_lark_doc', { meetingId: id, url }),
  generate: (id: string, analysisContext: string | null) =>
    invoke<MeetingIntelligenceResult>('meeting_engine_generate_intelligence', { meetingId: id, analysisContext }),
  chat: (command: string, args: Record<string, unknown>) => invoke<MeetingChatResult>(command, args),
  downloadAudio: (audioPath: string, filename: string) => invoke<string | null>('download_meeting_audio', { audioPath, filename }),
  revealFile: (path: string) => invoke('reveal_downloaded_file', { path }),
  run: (command: string, args: Record<string, unknown>) => invoke<unknown>(command, args),
  // The live meeting: capture session, its transcript and the meeting pill window.
  startSession: (id: string) => invoke<unknown>('meeting_engine_start_session', m(id)),
  stopSession: () => invoke<unknown>('meeting_engine_stop_session', {}),
  liveStatus: () => invoke<unknown>('meeting_engine_get_status', {}),
  liveTranscript: () => invoke<unknown>('meeting_engine_get_live_transcript', {}),
  toggleMute: () => invoke<unknown>('meeting_engine_toggle_mute', {}),
  showPill: () => invoke('show_meeting_pill', {}),
  hidePill: () => invoke('hide_meeting_pill', {}),
  // Digests across meetings.
  listDigests: () => invoke<unknown>('meeting_engine_list_digests', {}),
  getDigest: (id: string) => invoke<unknown>('meeting_engine_get_digest', { id }),
  deleteDigest: (id: string) => invoke('meeting_engine_delete_digest', { id }),
  generateDigest: (refs: DigestMeetingRef[], missing: 'skip' | 'generate') =>
    invoke<unknown>('meeting_engine_generate_digest', { refs, missing }),
};

export const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
export const asText = (v: unknown): string => (typeof v === 'string' ? v : '');
