// The report pane of the Digest section: generating, a failure, the current digest with its
// actions and chat, the saved digests, or how to start.
import { openExternal } from '../../shell/commandWrappers';
import { ChatIcon, CloseIcon, ExternalIcon, HistoryIcon, Spinner } from '../../shell/icons';
import { TrashGlyph } from '../history/glyphs';
import { SummaryDocument } from '../SummaryDocument';
import { CopyButton, copyText } from './CopyButton';
import { DIGEST_CHAT_HINT, digestDocument, digestMetaLine, historyLine, synthesizingText } from './digestRules';
import { MeetingChatPanel } from './MeetingChatPanel';
import type { DigestHistoryEntry, DigestResult } from './meetingTypes';

export interface ExportState {
  exporting: boolean;
  error: string | null;
  reconnect: boolean;
  url: string | null;
}

export interface DigestReportProps {
  // The number of meetings being synthesised, or null when no generation runs.
  generating: number | null;
  error: string | null;
  digest: DigestResult | null;
  saved: DigestHistoryEntry[];
  chatShown: boolean;
  exportState: ExportState;
  onToggleChat: () => void;
  onCloseDigest: () => void;
  onExport: () => void;
  onOpenSaved: (id: string) => void;
  onDeleteSaved: (id: string) => void;
}

function LarkButton({ state, onExport }: { state: ExportState; onExport: () => void }) {
  if (state.url) {
    const url = state.url;
    return (
      <button type="button" className="btn-ghost" onClick={() => void openExternal(url)}>
        <ExternalIcon size={12} /> Open in Lark
      </button>
    );
  }
  return (
    <button type="button" className="btn-ghost" data-tone={state.reconnect ? 'amber' : undefined} disabled={state.exporting} onClick={onExport}>
      {state.exporting && <Spinner size={12} />}
      {state.reconnect ? 'Reconnect Lark' : 'Export to Lark'}
    </button>
  );
}

function CurrentDigest({ digest, props }: { digest: DigestResult; props: DigestReportProps }) {
  const summary = digest.executive_summary;
  return (
    <div className="meeting-digest-current" data-chat={props.chatShown || undefined}>
      <article className="meeting-digest-doc">
        <header className="meeting-digest-doc-head">
          <h3 className="meeting-digest-doc-title">{digest.title}</h3>
          <p className="meeting-digest-doc-meta">{digestMetaLine(digest)}</p>
          <div className="meeting-digest-actions">
            <button type="button" className="btn-ghost" title={props.chatShown ? 'Hide chat' : 'Show chat'} aria-pressed={props.chatShown} onClick={props.onToggleChat}>
              <ChatIcon size={13} /> Chat
            </button>
            {props.saved.length > 0 && (
              <button type="button" className="btn-ghost" title="Back to saved digests" onClick={props.onCloseDigest}>
                <HistoryIcon size={13} /> History
              </button>
            )}
            <CopyButton label="Copy" onCopy={() => copyText(digest.markdown)} />
            <LarkButton state={props.exportState} onExport={props.onExport} />
          </div>
          {props.exportState.error && (
            <p className="meeting-digest-export-error" role="alert">
              {props.exportState.error}
            </p>
          )}
        </header>
        <SummaryDocument text={digestDocument(digest.markdown)} />
      </article>
      {props.chatShown && (
        <aside className="meeting-digest-chat" aria-label="Ask across these meetings">
          <div className="meeting-digest-chat-head">
            <h4>Ask across these meetings</h4>
            <button type="button" className="meeting-icon-btn" title="Hide chat" aria-label="Hide chat" onClick={props.onToggleChat}>
              <CloseIcon size={12} />
            </button>
          </div>
          <MeetingChatPanel
            resetKey={digest.id}
            chatCommand="meeting_engine_digest_chat"
            extraArgs={{ refs: digest.per_meeting.map((m) => ({ id: m.id, title: m.title, date: m.date })), digestSummary: summary }}
            summary={summary === '' ? null : summary}
            transcriptOverride={null}
            canSend
            emptyHint={DIGEST_CHAT_HINT}
            placeholder="Ask about these meetings…"
          />
        </aside>
      )}
    </div>
  );
}

export function DigestReport(props: DigestReportProps) {
  if (props.generating !== null) {
    return (
      <div className="meeting-digest-state" role="status">
        <Spinner size={20} />
        <p>{synthesizingText(props.generating)}</p>
      </div>
    );
  }
  if (props.error) {
    return (
      <div className="meeting-digest-state">
        <p className="meeting-digest-error" role="alert">
          {props.error}
        </p>
      </div>
    );
  }
  if (props.digest) return <CurrentDigest digest={props.digest} props={props} />;
  if (props.saved.length > 0) {
    const now = Date.now();
    return (
      <div className="meeting-digest-saved">
        <h3 className="meeting-digest-pane-title">Recent digests</h3>
        <p className="meeting-digest-pane-sub">Open a saved digest, or build a new one from the left.</p>
        <ul className="meeting-digest-saved-list">
          {props.saved.map((entry) => (
            <li key={entry.id} className="meeting-digest-saved-row">
              <button type="button" className="meeting-digest-saved-open" onClick={() => props.onOpenSaved(entry.id)}>
                <span className="meeting-digest-saved-title">{entry.title}</span>
                <span className="meeting-digest-saved-meta">{historyLine(entry, now)}</span>
              </button>
              <button
                type="button"
                className="meeting-icon-btn meeting-digest-delete"
                title="Delete digest"
                aria-label={`Delete digest ${entry.title}`}
                onClick={() => props.onDeleteSaved(entry.id)}
              >
                <TrashGlyph size={13} />
              </button>
            </li>
          ))}
        </ul>
      </div>
    );
  }
  return (
    <div className="meeting-digest-state meeting-digest-intro">
      <h3 className="meeting-digest-pane-title">Build a cross-meeting digest</h3>
      <p className="meeting-digest-pane-sub">
        Pick meetings or a date range on the left, then generate one combined report — themes, decisions, action items — and chat across all of them.
      </p>
    </div>
  );
}
