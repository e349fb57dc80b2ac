// Sample answers for preview mode, when the page runs in an ordinary browser without the shell.
import type { AppSnapshot, DeveloperSettings } from './types';

const GIB = 1024 * 1024 * 1024;
const HINGLISH_MODEL = 'oriserve';

function buildPreviewSnapshot(): AppSnapshot {
  const now = Date.now();
  return {
    state: 'idle',
    platform: 'browser-preview',
    current_mode: 'default',
    current_mode_label: 'Default',
    current_model: 'preview-model',
    message_polish_mode: false,
    auto_paste_supported: false,
    accessibility_granted: false,
    microphone_granted: false,
    input_monitoring_granted: false,
    screen_recording_granted: true,
    modes: [{ key: 'default', label: 'Default', model: 'preview-model', icon: 'mic' }],
    last_result: {
      transcript: 'this is a preview dictation',
      polished: 'This is a preview dictation.',
      model: 'preview-model',
      confidence: 0.93,
      transcribe_ms: 410,
      polish_ms: 620,
    },
    last_error: null,
    history: [
      {
        id: 'preview-1',
        timestamp_ms: now - 60_000,
        transcript: 'remind me to send the notes',
        polished: 'Remind me to send the notes.',
        final_text: 'Remind me to send the notes.',
        word_count: 6,
        recording_seconds: 3,
        target_app: 'notes',
      },
      {
        id: 'preview-2',
        timestamp_ms: now - 3_600_000,
        transcript: 'the build is green again',
        polished: 'The build is green again.',
        final_text: 'The build is green again.',
        word_count: 5,
        recording_seconds: 2,
        target_app: 'terminal',
      },
    ],
    total_words: 11,
    daily_streak: 1,
    avg_wpm: 132,
  };
}

// Built once per page load and never changed; callers get deep copies.
export const previewSnapshot: Readonly<AppSnapshot> = Object.freeze(buildPreviewSnapshot());

export function copyOf<T>(value: T): T {
  return structuredClone(value);
}

export const emptyDeveloperSettings: Readonly<DeveloperSettings> = Object.freeze({
  enabled: false,
  command_key: 'tray',
  profiles: [],
});

export const previewDesktopPrefs = {
  sentry_disabled: false,
  update_channel: 'stable',
  message_polish_mode: false,
  launch_at_login: false,
  beta_mode: false,
  browser_context_enabled: false,
  dictation_stt: 'local',
  local_stt_model: HINGLISH_MODEL,
};

export const previewSttSetupPolicy = {
  platform: 'browser-preview',
  cpu_family: 'windows_or_other',
  total_memory_bytes: 16 * GIB,
  setup_kind: 'local_required',
  local_model: 'nemotron-q4',
  local_model_name: 'Nemotron Streaming 3.5 (Q4)',
  local_model_size_hint: '~496 MB',
};

export const previewLocalModelInventory = {
  setup_kind: 'local_required',
  recommended_model: 'nemotron-q4',
  selected_model: HINGLISH_MODEL,
  recommended_installed: false,
  existing_compatible_model: HINGLISH_MODEL,
  reclaimable_bytes: 0,
  models: [
    {
      key: HINGLISH_MODEL,
      name: 'Oriserve Hinglish',
      installed: true,
      size_bytes: 148_000_000,
      size_hint: '~148 MB',
      recommended: false,
      active_for_dictation: true,
      required_for_meetings: true,
      compatibility_candidate: true,
      safe_to_remove: false,
    },
    {
      key: 'nemotron-q4',
      name: 'Nemotron Streaming 3.5 (Q4)',
      installed: false,
      size_bytes: 496_000_000,
      size_hint: '~496 MB',
      recommended: true,
      active_for_dictation: false,
      required_for_meetings: false,
      compatibility_candidate: false,
      safe_to_remove: false,
    },
    {
      key: 'nemotron-q8',
      name: 'Nemotron Streaming 3.5 (Q8)',
      installed: false,
      size_bytes: 751_000_000,
      size_hint: '~751 MB',
      recommended: false,
      active_for_dictation: false,
      required_for_meetings: false,
      compatibility_candidate: false,
      safe_to_remove: false,
    },
  ],
};

function previewProcess(name: string, pid: number, cpu: number, memory: number) {
  return { pid, name, cpu_percent: cpu, memory_bytes: memory, virtual_memory_bytes: memory * 4 };
}

export function previewPerformanceSnapshot() {
  return {
    timestamp_ms: Date.now(),
    cpu_percent: 18,
    physical_core_count: 8,
    total_memory_bytes: 16 * GIB,
    used_memory_bytes: 9 * GIB,
    available_memory_bytes: 7 * GIB,
    total_swap_bytes: 4 * GIB,
    used_swap_bytes: GIB / 4,
    desktop: previewProcess('Tolvane', 4120, 3.5, 210_000_000),
    backend: previewProcess('tolvane-backend', 4188, 1.2, 160_000_000),
    gpu: { available: false, label: 'No GPU in preview', utilization_percent: 0, memory_bytes: 0 },
  };
}

export function previewDebugLogs() {
  const desktop = '[preview] desktop log lines appear here';
  const backend = '[preview] backend log lines appear here';
  return {
    desktop_path: 'preview/hesk.log',
    backend_path: 'preview/backend.log',
    desktop,
    backend,
    combined: `=== desktop ===\n${desktop}\n=== backend ===\n${backend}`,
    truncated: false,
  };
}
