// The term editor: a dialog over the page for one term's polish-model hints, with the term's
// status, its fixes, and the pin and delete actions. The focus stays inside while it is open.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { CloseIcon } from '../../shell/icons';
import { StarGlyph, TrashGlyph } from '../history/glyphs';
import { FixList, StatusChip } from './TermCard';
import { STATUS_LOOK, TERM_TYPES, editorChanged, editorStart, isPinned, type EditorFields, type TermView } from './termRules';

const FOCUSABLE = 'button:not(:disabled), select, textarea, input, [tabindex]:not([tabindex="-1"])';

export function TermEditor({
  view,
  onClose,
  onSave,
  onPin,
  onDelete,
}: {
  view: TermView;
  onClose: () => void;
  // Resolves true when saved; the dialog closes then, and stays with its edits otherwise.
  onSave: (fields: EditorFields) => Promise<boolean>;
  onPin: () => void;
  onDelete: () => void;
}) {
  const { row, fixes, status, activeFixes } = view;
  const [fields, setFields] = useState<EditorFields>(() => editorStart(row));
  const [saving, setSaving] = useState(false);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  const meaningRef = useRef<HTMLTextAreaElement | null>(null);
  const changed = editorChanged(row, fields);
  const pinned = isPinned(row);
  const used = typeof row.use_count === 'number' ? row.use_count : 0;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    meaningRef.current?.focus();
    return () => before?.focus?.();
  }, []);

  const save = async () => {
    if (saving) return;
    if (!changed) {
      onClose();
      return;
    }
    setSaving(true);
    const saved = await onSave(fields);
    setSaving(false);
    if (saved) onClose();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
      return;
    }
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save();
      return;
    }
    if (event.key === 'Tab') {
      const inside = [...(dialogRef.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
      if (inside.length === 0) return;
      const at = inside.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? inside.length - 1 : at - 1) : at === inside.length - 1 ? 0 : at + 1;
      event.preventDefault();
      inside[next].focus();
    }
  };

  const set = (key: keyof EditorFields, value: string) => setFields((f) => ({ ...f, [key]: value }));

  return (
    <div className="vx-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialogRef} className="vx-dialog" role="dialog" aria-modal="true" aria-label={`Edit ${row.term}`} onKeyDown={onKeyDown}>
        <div className="vx-dialog-head">
          <div className="vx-dialog-title-block">
            <div className="vx-dialog-title">{row.term}</div>
            <div className="vx-dialog-sub">
              <StatusChip status={status} />
              {used > 0 ? <span className="vx-sub-item">used {used}×</span> : null}
            </div>
            <div className="vx-dialog-explain">{STATUS_LOOK[status].explanation}.</div>
          </div>
          <button type="button" className="vx-icon-btn" title="Close (Esc)" aria-label="Close" onClick={onClose}>
            <CloseIcon size={14} />
          </button>
        </div>
        <div className="vx-dialog-body">
          {fixes.length > 0 ? (
            <div className="vx-dialog-section">
              <div className="vx-field-label">
                Learned fixes {activeFixes > 0 ? `· ${activeFixes} active` : '· pending approval'}
              </div>
              <FixList fixes={fixes} />
            </div>
          ) : null}
          <div className="vx-dialog-section">
            <div className="section-label">Polish-model hints (optional)</div>
            <label className="vx-field">
              <span className="vx-field-label">Type</span>
              <select className="vx-select" value={fields.termType} onChange={(e) => set('termType', e.target.value)}>
                {TERM_TYPES.map((t) => (
                  <option key={t.key} value={t.key}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
            <label className="vx-field">
              <span className="vx-field-label">Meaning</span>
              <textarea
                ref={meaningRef}
                className="vx-textarea"
                rows={2}
                placeholder="What this term means — helps the polish model use it in context"
                value={fields.meaning}
                onChange={(e) => set('meaning', e.target.value)}
              />
            </label>
            <label className="vx-field">
              <span className="vx-field-label">Example context</span>
              <textarea
                className="vx-textarea"
                rows={2}
                placeholder="A sentence where you use this term"
                value={fields.example}
                onChange={(e) => set('example', e.target.value)}
              />
            </label>
          </div>
        </div>
        <div className="vx-dialog-foot">
          <div className="vx-dialog-foot-left">
            <button
              type="button"
              className={`vx-icon-btn${pinned ? ' vx-icon-btn--pinned' : ''}`}
              title={pinned ? 'Unpin' : 'Pin — bias cloud STT'}
              aria-label={pinned ? 'Unpin' : 'Pin'}
              aria-pressed={pinned}
              onClick={onPin}
            >
              <StarGlyph size={14} filled={pinned} />
            </button>
            <button type="button" className="vx-icon-btn vx-icon-btn--danger" title="Delete term and its learned fixes" aria-label="Delete term" onClick={onDelete}>
              <TrashGlyph size={14} />
            </button>
          </div>
          <div className="vx-dialog-foot-right">
            <button type="button" className="vx-btn" onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              className="vx-btn vx-btn--primary"
              disabled={saving || !changed}
              title={changed ? 'Save (⌘↵)' : 'No changes'}
              onClick={() => void save()}
            >
              {saving ? 'Saving…' : 'Save'}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
