// The Summary tab: the generated summary with its decisions, reanalysis with the user's own
// context, copy, and the export to a Lark document.
import { Spinner, CloseIcon, ExternalIcon } from '../../shell/icons';
import { SparkGlyph } from '../history/glyphs';
import { firstParagraph, stripEmphasis, summaryBodyBlocks } from '../meetingText';
import { SummaryDocument } from '../SummaryDocument';
import { CopyButton, copyText } from './CopyButton';
import { FailureDetails } from './FailureDetails';
import { summaryFailureText } from './failureText';
import type { MeetingAiDecision, MeetingIntelligenceResult } from './meetingTypes';

export const CONTEXT_LIMIT = 4_000;

export function DecisionsList({ decisions }: { decisions: MeetingAiDecision[] }) {
  if (decisions.length === 0) return null;
  return (
    <div className="meeting-decisions">
      <h4 className="meeting-decisions-title">Decisions</h4>
      <ul>
        {decisions.map((d, i) => (
          <li key={i} className="meeting-decision">
            <span className="meeting-decision-mark" aria-hidden="true">
              ◆
            </span>
            <span>
              <strong>{d.text}</strong>
              {d.evidence && <span className="meeting-decision-evidence">{d.evidence}</span>}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export interface SummaryTabProps {
  intelligence: MeetingIntelligenceResult | null;
  intelligenceLoading: boolean;
  intelligenceError: string | null;
  artifactsLoading: boolean;
  processingRuns: boolean;
  reanalysing: boolean;
  editorOpen: boolean;
  context: string;
  larkUrl: string | null;
  larkExporting: boolean;
  larkError: string | null;
  larkReconnect: boolean;
  onOpenEditor: () => void;
  onCloseEditor: () => void;
  onContext: (text: string) => void;
  onReanalyze: () => void;
  onExport: () => void;
  onOpenLark: () => void;
  onReconnect: () => void;
}

export function SummaryTab(p: SummaryTabProps) {
  const summary = p.intelligence?.summary ?? '';
  const hasSummary = summary.trim() !== '';
  const decisions = Array.isArray(p.intelligence?.decisions) ? p.intelligence.decisions : [];
  const analysisLabel = p.processingRuns ? 'Processing…' : p.reanalysing ? 'Reanalyzing…' : hasSummary ? 'Reanalyze' : 'Analyze';
  const failureSentence = p.intelligenceError ? summaryFailureText(p.intelligenceError) : '';
  const failure = p.intelligenceError ? (
    <>
      <p className="meeting-tab-error" role="alert">
        {failureSentence}
      </p>
      <FailureDetails sentence={failureSentence} error={p.intelligenceError} />
    </>
  ) : null;
  let body;
  if (p.intelligenceLoading) {
    body = (
      <p className="meeting-tab-loading">
        <Spinner size={14} /> Loading generated summary
      </p>
    );
  } else if (p.intelligenceError && !hasSummary) {
    body = failure;
  } else if (hasSummary) {
    // A failed new run leaves the minutes there are: they stay shown under the sentence.
    body = (
      <>
        {failure}
        <div className="meeting-ai-card">
          <span className="section-label">AI summary</span>
          <p className="meeting-ai-lead">{stripEmphasis(firstParagraph(summary))}</p>
        </div>
        <DecisionsList decisions={decisions} />
        <SummaryDocument blocks={summaryBodyBlocks(summary, decisions.length > 0)} />
      </>
    );
  } else {
    body = <p className="meeting-tab-empty">{p.artifactsLoading ? 'Loading meeting artifacts...' : 'Summary is not generated yet.'}</p>;
  }
  return (
    <div className="meeting-tab-pane">
      <div className="meeting-tab-head">
        <h3 className="meeting-tab-title">Summary</h3>
        <div className="meeting-tab-tools">
          <button
            type="button"
            className="btn-ghost"
            disabled={p.processingRuns || p.reanalysing || p.intelligenceLoading}
            onClick={p.onOpenEditor}
          >
            <SparkGlyph size={13} />
            {analysisLabel}
          </button>
          <CopyButton label="Copy" disabled={!hasSummary} onCopy={() => copyText(summary.trim())} />
          <button type="button" className="btn-ghost" disabled={p.larkExporting || !hasSummary} onClick={p.onExport}>
            {p.larkExporting ? 'Exporting…' : p.larkUrl ? 'Re-export to Lark' : 'Export to Lark'}
          </button>
          {p.larkUrl && (
            <button type="button" className="btn-ghost" onClick={p.onOpenLark}>
              <ExternalIcon size={12} /> Open in Lark
            </button>
          )}
        </div>
      </div>
      {p.editorOpen && (
        <div className="meeting-reanalyse">
          <textarea
            className="meeting-reanalyse-input"
            autoFocus
            maxLength={CONTEXT_LIMIT}
            aria-label="Reanalysis context"
            placeholder="Add context or a focus for this reanalysis…"
            value={p.context}
            onChange={(event) => p.onContext(event.target.value)}
          />
          <div className="meeting-reanalyse-actions">
            <button type="button" className="meeting-icon-btn" title="Cancel reanalysis" aria-label="Cancel reanalysis" onClick={p.onCloseEditor}>
              <CloseIcon size={12} />
            </button>
            <button type="button" className="btn-primary" onClick={p.onReanalyze}>
              Reanalyze
            </button>
          </div>
        </div>
      )}
      {p.larkError && (
        <div className="meeting-lark-error" role="alert">
          <span>Lark export: {p.larkError}</span>
          {p.larkReconnect && (
            <button type="button" className="btn-ghost" onClick={p.onReconnect}>
              Reconnect Lark
            </button>
          )}
        </div>
      )}
      <div className="meeting-summary-body">{body}</div>
    </div>
  );
}
