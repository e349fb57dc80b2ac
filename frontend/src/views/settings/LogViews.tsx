// The read-only log views: runtime logs in Debug, the backend's own log tail in About. The core
// reads the files; these views fetch, show and copy text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { backendLogLocation, getDebugLogs, openLogFolder, readBackendLog } from '../../shell/commandWrappers';
import { rejectionText } from '../../shell/bridge';
import { CheckIcon, CopyIcon, FolderIcon } from '../../shell/icons';
import { Segmented } from './controls';
import { RefreshIcon } from './icons';
import {
  COPIED_MS,
  DEVELOPER_LOG_LINES,
  DEVELOPER_LOG_PLACEHOLDER_PATH,
  DEVELOPER_LOG_PLACEHOLDER_TEXT,
  LOG_SOURCES,
  canCopy,
  developerLogFailureText,
  developerLogText,
  logPathText,
  logText,
  viewerText,
  type DebugLogs,
  type LogSource,
} from './logRules';

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (err) {
    console.warn('[settings] copying the log failed', err);
    return false;
  }
}

export interface RuntimeLogState {
  logs: DebugLogs | null;
  loading: boolean;
  source: LogSource;
  copied: LogSource | null;
  setSource: (source: LogSource) => void;
  load: () => void;
  copy: () => void;
}

export function useRuntimeLogState(shown: boolean): RuntimeLogState {
  const [logs, setLogs] = useState<DebugLogs | null>(null);
  const [loading, setLoading] = useState(false);
  const [source, setSource] = useState<LogSource>('combined');
  const [copied, setCopied] = useState<LogSource | null>(null);
  const loadingRef = useRef(false);
  const copySeq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(() => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    setLoading(true);
    void getDebugLogs().then((answer) => {
      loadingRef.current = false;
      setLogs((answer as DebugLogs | null) ?? null);
      setLoading(false);
    });
  }, []);

  const held = logs !== null;
  useEffect(() => {
    if (shown && !held) load();
  }, [shown, held, load]);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = () => {
    if (!canCopy(logs, source)) return;
    const copiedSource = source;
    void copyText(logText(logs, copiedSource)).then((ok) => {
      if (!ok) return;
      // The mark follows the latest copy; an earlier copy's timer must not clear it.
      const seq = ++copySeq.current;
      setCopied(copiedSource);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        if (copySeq.current === seq) setCopied(null);
      }, COPIED_MS);
    });
  };

  return { logs, loading, source, copied, setSource, load, copy };
}

export function RuntimeLogs({ state }: { state: RuntimeLogState }) {
  const { logs, loading, source } = state;
  const heading = loading ? 'Loading' : (LOG_SOURCES.find((s) => s.value === source)?.heading ?? '');
  return (
    <section className="log-root" aria-label="Runtime Logs" data-testid="runtime-logs">
      <div className="log-head">
        <span className="section-label">Runtime Logs</span>
        {logs?.truncated && <span className="st-badge">Tail</span>}
        <button
          type="button"
          className={loading ? 'st-icon-btn spinning' : 'st-icon-btn'}
          title="Refresh logs"
          aria-label="Refresh logs"
          disabled={loading}
          onClick={state.load}
        >
          <RefreshIcon size={14} />
        </button>
      </div>
      <div className="settings-row st-row">
        <div className="settings-row-text">
          <div className="settings-row-label">Latest run</div>
          <div className="settings-row-desc log-path" data-testid="log-path">
            {logPathText(logs, source)}
          </div>
        </div>
      </div>
      <div className="log-controls">
        <Segmented label="Log source" options={LOG_SOURCES} value={source} onChange={(v) => state.setSource(v as LogSource)} />
        <button type="button" className="btn-secondary log-copy" disabled={!canCopy(logs, source)} onClick={state.copy}>
          {state.copied === source ? (
            <>
              <CheckIcon size={13} /> Copied
            </>
          ) : (
            <>
              <CopyIcon size={13} /> Copy
            </>
          )}
        </button>
      </div>
      <div className="log-viewer">
        <div className="log-viewer-head">{heading}</div>
        <textarea className="log-text" readOnly spellCheck={false} aria-label="Log text" value={viewerText(logs, source, loading)} />
      </div>
    </section>
  );
}

export interface DeveloperLogState {
  text: string | null;
  path: string | null;
  loading: boolean;
  refresh: () => Promise<void>;
}

export function useDeveloperLogState(): DeveloperLogState {
  const [text, setText] = useState<string | null>(null);
  const [path, setPath] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      // The location is shown whether or not the log can be read: it says where the log will be.
      const [answer, where] = await Promise.allSettled([readBackendLog(DEVELOPER_LOG_LINES), backendLogLocation()]);
      if (where.status === 'fulfilled') setPath(where.value);
      setText(answer.status === 'fulfilled' ? developerLogText(answer.value) : developerLogFailureText(rejectionText(answer.reason)));
    } finally {
      setLoading(false);
    }
  }, []);
  return { text, path, loading, refresh };
}

export function DeveloperLog({ state }: { state: DeveloperLogState }) {
  return (
    <section className="devlog" aria-label="Developer log" data-testid="developer-log">
      <div className="devlog-head">
        <span className="settings-row-label">Developer log</span>
        <div className="devlog-actions">
          <button type="button" className="btn-secondary" disabled={state.loading} onClick={() => void state.refresh()}>
            <RefreshIcon size={13} />
            {state.loading ? 'Loading…' : 'Refresh'}
          </button>
          <button type="button" className="btn-secondary" onClick={() => void openLogFolder().catch(() => {})}>
            <FolderIcon size={13} /> Open folder
          </button>
          {state.text && (
            <button type="button" className="btn-secondary" onClick={() => void copyText(state.text ?? '')}>
              <CopyIcon size={13} /> Copy
            </button>
          )}
        </div>
      </div>
      <div className="settings-row-desc devlog-path">{state.path === null ? DEVELOPER_LOG_PLACEHOLDER_PATH : state.path}</div>
      <pre className="devlog-text">{state.text ?? DEVELOPER_LOG_PLACEHOLDER_TEXT}</pre>
    </section>
  );
}
