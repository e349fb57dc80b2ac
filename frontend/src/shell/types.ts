// Core records as the front end reads them; the core names the fields.
export type DictationState = 'idle' | 'recording' | 'processing';

export interface AppSnapshot {
  state: DictationState;
  recording_id?: string;
  platform: string;
  current_mode?: string;
  current_mode_label?: string;
  current_model?: string;
  message_polish_mode: boolean;
  auto_paste_supported: boolean;
  accessibility_granted: boolean;
  microphone_granted: boolean;
  input_monitoring_granted: boolean;
  screen_recording_granted: boolean;
  modes?: { key: string; label: string; model: string; icon: string }[];
  last_result?: Record<string, unknown> | null;
  last_error?: string | null;
  history?: Record<string, unknown>[];
  total_words?: number;
  daily_streak?: number;
  avg_wpm?: number;
  [key: string]: unknown;
}

export interface DeveloperSettings {
  enabled: boolean;
  command_key: string;
  profiles: Record<string, unknown>[];
}

export interface DeveloperSettingsResult {
  settings: DeveloperSettings;
  warnings: { profile_id: string; alias?: string; message: string }[];
}

export interface BackendEndpoint {
  url: string;
  secret: string;
}

export interface MeetingEngineStatus {
  session_id?: string | null;
  active: boolean;
  started_at_ms?: number | null;
  muted?: boolean;
  [key: string]: unknown;
}
