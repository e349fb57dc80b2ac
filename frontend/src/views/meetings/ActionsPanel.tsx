// The Actions & Decisions tab: the user's own action items (saved whole on every change), the AI's
// action items with ticks that last while the meeting is open, and the decisions.
import { useState } from 'react';
import { CheckIcon, CloseIcon } from '../../shell/icons';
import { aiActionDetail, aiActionKey } from './detailRules';
import type { ManualAction, MeetingAiActionItem, MeetingAiDecision } from './meetingTypes';

export const ACTION_LIMIT = 300;

function Tick({ done, onClick }: { done: boolean; onClick: () => void }) {
  const label = done ? 'Mark incomplete' : 'Mark complete';
  return (
    <button type="button" className="meeting-tick" data-done={done || undefined} title={label} aria-label={label} aria-pressed={done} onClick={onClick}>
      {done && <CheckIcon size={11} />}
    </button>
  );
}

export interface ActionsPanelProps {
  aiItems: MeetingAiActionItem[];
  decisions: MeetingAiDecision[];
  manual: ManualAction[];
  completed: Set<string>;
  onManual: (next: ManualAction[]) => void;
  onToggleAi: (key: string) => void;
}

export function ActionsPanel({ aiItems, decisions, manual, completed, onManual, onToggleAi }: ActionsPanelProps) {
  const [text, setText] = useState('');
  const total = aiItems.length + manual.length + decisions.length;
  const actions = aiItems.length + manual.length;
  const add = () => {
    const title = text.trim();
    if (title === '') return;
    onManual([...manual, { title, done: false }]);
    setText('');
  };
  return (
    <div className="meeting-tab-pane">
      <h3 className="meeting-tab-title">Actions &amp; Decisions {total}</h3>
      <div className="meeting-action-add">
        <input
          className="meeting-field"
          maxLength={ACTION_LIMIT}
          aria-label="New action item"
          placeholder="Add an action item…"
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              add();
            }
          }}
        />
        <button type="button" className="btn-primary" disabled={text.trim() === ''} onClick={add}>
          Add
        </button>
      </div>
      {actions > 0 && decisions.length > 0 && <h4 className="meeting-sub-title">Actions {actions}</h4>}
      <ul className="meeting-actions">
        {manual.map((a, i) => (
          <li key={`m${i}`} className="meeting-action" data-done={a.done || undefined}>
            <Tick done={a.done} onClick={() => onManual(manual.map((x, j) => (j === i ? { ...x, done: !x.done } : x)))} />
            <span className="meeting-action-title">{a.title}</span>
            <span className="meeting-action-badge">added</span>
            <button
              type="button"
              className="meeting-action-remove"
              title="Remove action"
              aria-label="Remove action"
              onClick={() => onManual(manual.filter((_, j) => j !== i))}
            >
              <CloseIcon size={11} />
            </button>
          </li>
        ))}
        {aiItems.map((item, i) => {
          const key = aiActionKey(i, item.title);
          const done = completed.has(key);
          return (
            <li key={`a${i}`} className="meeting-action" data-done={done || undefined}>
              <Tick done={done} onClick={() => onToggleAi(key)} />
              <span className="meeting-action-body">
                <span className="meeting-action-title">{item.title}</span>
                <span className="meeting-action-detail">{aiActionDetail(item)}</span>
              </span>
            </li>
          );
        })}
      </ul>
      {aiItems.length === 0 && manual.length === 0 && decisions.length === 0 && (
        <p className="meeting-tab-empty">No action items or decisions found yet. Add your own action above.</p>
      )}
      {decisions.length > 0 && (
        <>
          <h4 className="meeting-sub-title">Decisions {decisions.length}</h4>
          <ol className="meeting-decision-list">
            {decisions.map((d, i) => (
              <li key={i}>
                <span className="meeting-decision-n">{i + 1}</span>
                <span>
                  <span className="meeting-decision-text">{d.text}</span>
                  {d.evidence && <span className="meeting-decision-evidence">{d.evidence}</span>}
                </span>
              </li>
            ))}
          </ol>
        </>
      )}
    </div>
  );
}
