// The assistant's answer and a meeting summary drawn from model text. Targets: MarkdownView on a
// 20,000-character answer of 5,000 inline pieces under 15 ms; parseSummaryBlocks on a
// 30,000-character summary under 10 ms. Run with `NODE_ENV=production npm run bench`: the page
// ships React's production build, and the development build's checks cost ten times as much here.
// CI does not run it.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { bench, describe } from 'vitest';
import { parseSummaryBlocks } from '../src/views/meetingText';
import { MarkdownView } from '../src/views/MarkdownView';

// 1,250 units of four pieces each ("**b**", " ", "`c`", " ") in lines of 40 units.
function answer(): string {
  const unit = '**b** `c` ';
  const lines: string[] = [];
  let line = '';
  for (let i = 1; i <= 1_250; i++) {
    line += unit;
    if (i % 40 === 0) {
      lines.push(line.trim());
      line = '';
    }
  }
  lines.push(line.trim());
  let text = lines.join('\n\n');
  while (text.length < 20_000) text += ' pad';
  return text;
}

function summary(): string {
  const parts = [
    '## Meeting summary',
    'We walked through the plan for the quarter and agreed on **scope**.',
    '- Owners confirmed for each stream',
    '> The client wants the launch before the end of May.',
    '2) Pricing discussion',
    '🔥 Ship the beta to the first ten teams',
    'Next steps:',
    '1. Decisions',
    '',
  ];
  let text = '';
  while (text.length < 30_000) text += `${parts.join('\n')}\n`;
  return text.slice(0, 30_000);
}

const longAnswer = answer();
const longSummary = summary();

describe('model text', () => {
  bench('MarkdownView, 20,000 characters of 5,000 inline pieces', () => {
    renderToStaticMarkup(createElement(MarkdownView, { text: longAnswer }));
  });
  bench('parseSummaryBlocks, 30,000 characters', () => {
    parseSummaryBlocks(longSummary);
  });
});
