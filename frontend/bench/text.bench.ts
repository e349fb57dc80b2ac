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

// 2,500 units of two pieces each (a code span and the plain words after it), eight characters
// a unit, in paragraphs of 50 units: 5,000 inline pieces in about 20,000 characters.
function answer(): string {
  const paragraphs: string[] = [];
  for (let p = 0; p < 50; p++) paragraphs.push('`c` xyz '.repeat(50).trim());
  return paragraphs.join('\n\n');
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
