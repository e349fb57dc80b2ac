// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { KeloAnswer, KeloStage, ProblemCard } from '../../../src/statusbar/KeloCards';
import { newKeloRun } from '../../../src/statusbar/keloRun';
import { ConfirmCard, ReviewCard } from '../../../src/statusbar/LearningCards';
import type { PillAction } from '../../../src/statusbar/pillReducer';
import { cleanup, click, render } from './renderInDom';

afterEach(cleanup);

const box = { width: 300, height: 140 };
const markup = '<img src=x onerror="alert(1)"><b>bold</b>';

describe('pill cards draw user and model text as text', () => {
  it('question, staged row, project chips and answer keep markup literal', () => {
    const act = vi.fn<(a: PillAction) => void>();
    const { container } = render(
      <>
        <ConfirmCard state={{ kind: 'confirming', term: markup, original: markup, context: null, recordingId: null }} box={box} act={act} />
        <KeloStage staged={markup} target={{ kind: 'thread', id: 't', title: markup }} box={box} act={act} />
        <ProblemCard candidates={[{ id: 'p', name: markup, matchedAlias: markup }]} box={box} act={act} />
        <KeloAnswer run={{ ...newKeloRun(false), answer: markup, threadId: markup }} copied={false} box={box} act={act} />
      </>,
    );
    expect(container.querySelector('img, b')).toBeNull();
    expect(container.querySelector('.sb-survey-chip')?.textContent).toBe(markup);
    expect(container.querySelector('.kelo-review-text')?.textContent).toBe(markup);
    expect(container.querySelector('.kelo-md')?.textContent).toBe(markup);
    expect(container.querySelector('.kelo-project-chips button')?.getAttribute('title')).toBe(`Matched "${markup}"`);
  });

  it('the review card letters its rows per page and toggles only learnable ones', () => {
    const act = vi.fn<(a: PillAction) => void>();
    const candidates = Array.from({ length: 7 }, (_, i) => ({
      original: `o${i}`,
      corrected: `C${i}`,
      term_type: 'term',
      learnable: i !== 6,
      tag: i === 6 ? 'case' : 'added',
      context: null,
    }));
    const state = {
      kind: 'reviewing' as const,
      candidates,
      detectedChanges: [],
      selected: [0, 1, 2, 3, 4, 5],
      recordingId: 'r',
      reviewSessionId: 's',
    };
    const { container } = render(<ReviewCard state={state} ui={{ key: 'r#7', page: 1, viewAll: true, cardOpen: true }} act={act} />);
    const letters = [...container.querySelectorAll('.sb-survey-letter')].map((l) => l.textContent);
    expect(letters).toEqual(['A', 'B']);
    expect(container.querySelector('.sb-survey-row.disabled')?.textContent).toContain('C6 — was “o6” · capitalization · not learnable');
    click(container.querySelector('button.sb-survey-row'));
    expect(act).toHaveBeenCalledWith({ name: 'review-toggle', index: 5 });
    expect(container.querySelector('.sb-survey-next')?.textContent).toBe('Learn 6');
  });
});
