// Texts of the runtime log views: which file each source reads and what the viewer shows.
export type LogSource = 'combined' | 'desktop' | 'backend';

export interface DebugLogs {
  desktop_path?: string;
  backend_path?: string;
  desktop?: string;
  backend?: string;
  combined?: string;
  truncated?: boolean;
}

export const LOG_SOURCES: readonly { value: LogSource; label: string; heading: string }[] = [
  { value: 'combined', label: 'Combined', heading: 'Combined' },
  { value: 'desktop', label: 'Tolvane', heading: 'Tolvane desktop' },
  { value: 'backend', label: 'Backend', heading: 'tolvane-backend' },
];

export const COPIED_MS = 1800;
export const DEVELOPER_LOG_LINES = 800;

export function logPathText(logs: DebugLogs | null, source: LogSource): string {
  const desktop = logs?.desktop_path || 'hesk.log';
  const backend = logs?.backend_path || 'backend.log';
  if (source === 'backend') return backend;
  if (source === 'desktop') return desktop;
  return `${desktop} + ${backend}`;
}

export const logText = (logs: DebugLogs | null, source: LogSource): string => (logs ? (logs[source] ?? '') : '');

export function viewerText(logs: DebugLogs | null, source: LogSource, loading: boolean): string {
  if (loading) return 'Loading logs...';
  if (!logs) return '(logs unavailable)';
  const text = logText(logs, source);
  return text === '' ? '(empty)' : text;
}

export const canCopy = (logs: DebugLogs | null, source: LogSource) => logs !== null && logText(logs, source).trim() !== '';

export const DEVELOPER_LOG_PLACEHOLDER_PATH = 'Backend daemon log (backend.log) — tail of the latest entries.';
export const DEVELOPER_LOG_PLACEHOLDER_TEXT = 'Click Refresh to load the latest backend log.';
export const developerLogText = (answer: string) => (answer === '' ? '(log is empty)' : answer);

// The backend writes its log once it runs; a log that is not there yet is no failure to report.
export const NO_BACKEND_LOG_TEXT = 'There is no backend log yet: the backend service writes one once it runs.';
export const developerLogFailureText = (rejection: string) =>
  /: No such file or directory$/.test(rejection) ? NO_BACKEND_LOG_TEXT : rejection;
