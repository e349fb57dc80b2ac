// The core's meeting records as the meetings pages read them. Fields the pages do not read are
// left out; every field may be missing or null in an answer, so readers check before use.

export type MeetingStatus = 'live' | 'scheduled' | 'ended' | string;

// One element of `meeting_engine_list_meetings`.
export interface MeetingListElement {
  id: string;
  title?: string | null;
  status?: string | null;
  created_at_ms?: number | null;
  tags?: string[] | null;
  action_count?: number | null;
  decision_count?: number | null;
  word_count?: number | null;
  has_intelligence?: boolean | null;
  favorite?: boolean | null;
  hidden?: boolean | null;
  has_local_files?: boolean | null;
  lark_doc_url?: string | null;
  // Why the meeting's state file could not be read; absent when it could.
  state_error?: string | null;
}

export interface MeetingListEntry {
  id: string;
  title: string;
  status: MeetingStatus;
  created_at: string | null;
  scheduled_at: string | null;
  agenda: string | null;
  participants_count: number;
  state_error?: string;
}

export interface MeetingOverviewEntry {
  title: string;
  tags: string[];
  action_count: number;
  decision_count: number;
  word_count: number;
  has_intelligence: boolean;
  favorite: boolean;
  hidden: boolean;
  has_local_files: boolean;
  lark_doc_url: string | null;
}

export type OverviewMap = Record<string, MeetingOverviewEntry>;

export interface MeetingSearchHit {
  id: string;
  score?: number | null;
  snippet?: string | null;
}

export interface ProcessingProgress {
  stage?: string | null;
  current?: number | null;
  total?: number | null;
  label?: string | null;
}

export interface MeetingProcessingStatusPayload {
  meeting_id: string;
  phase: string;
  stage: string;
  running: boolean;
  queued: boolean;
  cancelling: boolean;
  can_cancel: boolean;
  can_retry: boolean;
  error: string | null;
  progress: ProcessingProgress | null;
  has_transcript: boolean;
  has_intelligence: boolean;
  summary_failed: boolean;
  updated_at_ms: number;
}

export interface TranscriptSegment {
  start_ms: number;
  end_ms: number;
  speaker_id: string;
  speaker_name: string;
  text: string;
}

export interface MeetingCachedArtifacts {
  audio_path?: string | null;
  audio_duration_ms?: number | null;
  transcript?: string | null;
  segments?: TranscriptSegment[] | null;
}

export interface MeetingAiActionItem {
  title: string;
  assignee?: string | null;
  due?: string | null;
  evidence?: string | null;
}

export interface MeetingAiDecision {
  text: string;
  evidence?: string | null;
}

export interface MeetingIntelligenceResult {
  summary?: string | null;
  title?: string | null;
  action_items?: MeetingAiActionItem[] | null;
  decisions?: MeetingAiDecision[] | null;
  analysis_context?: string | null;
  model?: string | null;
  transcript_source?: string | null;
}

export interface ManualAction {
  title: string;
  done: boolean;
}

export interface MeetingChatResult {
  answer?: string | null;
  transcript_source?: string | null;
  model?: string | null;
  latency_ms?: number | null;
}

export interface MeetingEngineStatus {
  session_id?: string | null;
  active?: boolean | null;
}

export interface DigestMeetingRef {
  id: string;
  title: string;
  date: string;
}

export interface DigestResult {
  id: string;
  title: string;
  date_range: string;
  meeting_count: number;
  skipped_count: number;
  model: string;
  markdown: string;
  executive_summary: string;
  action_items: { title: string; owner: string | null }[];
  decisions: { text: string }[];
  per_meeting: DigestMeetingRef[];
}

export interface DigestHistoryEntry {
  id: string;
  title: string;
  date_range: string;
  meeting_count: number;
  created_at: number;
}
