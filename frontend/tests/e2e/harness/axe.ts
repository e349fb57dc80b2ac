// Every accessibility rule axe-core knows, best practices and experimental rules included, run
// over the page as it is drawn, but two that ask for what this design decides otherwise (OFF). The engine is evaluated into the page by the test driver, so the page's own content
// security policy has no say over it; a page that navigated away loses it and gets it again.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from '@playwright/test';
import { isPaused } from './fakeBridge';

// AAA's 7:1 contrast: the program holds AA's 4.5:1 (axe's own color-contrast, and contrast.spec
// over gradients and layers). The focus-order rule wants a widget role on every tab stop, but a
// library row or a term card is one stop that opens and holds its own buttons, which arrows reach:
// a button may not hold buttons, and a group is what the card is.
const OFF = new Set(['color-contrast-enhanced', 'focus-order-semantics']);

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface AxeNode {
  target: string[];
  failureSummary?: string;
}
interface AxeViolation {
  id: string;
  help: string;
  nodes: AxeNode[];
}

// One line per element that breaks a rule: "rule: selector (what to fix)". The engine queues its
// checks on timers, so a page on the paused test clock is moved on a millisecond at a time until
// the run ends: no timer of the page's own falls due in that span.
export async function axeViolations(page: Page): Promise<string[]> {
  const loaded = await page.evaluate(() => 'axe' in window);
  if (!loaded) await page.evaluate(AXE_SOURCE);
  await page.evaluate((off) => {
    type Axe = {
      getRules: () => { ruleId: string }[];
      run: (context: Document, options: object) => Promise<{ violations: AxeViolation[] }>;
    };
    // Running animations (a toast fading in) are moved to their end, so colours are the settled ones.
    for (const animation of document.getAnimations()) {
      try {
        if (animation.effect?.getComputedTiming().iterations !== Infinity) animation.finish();
      } catch {
        // an animation that cannot finish keeps its current frame
      }
    }
    const held = window as unknown as { axe: Axe; axeFound?: { lines?: string[]; error?: string } };
    delete held.axeFound;
    const rules = held.axe
      .getRules()
      .map((rule) => rule.ruleId)
      .filter((id) => !off.includes(id));
    held.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] }).then(
      (result) => {
        held.axeFound = { lines: result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${v.help})`)) };
      },
      (error: unknown) => {
        held.axeFound = { error: String(error) };
      },
    );
  }, [...OFF]);
  const paused = isPaused(page);
  for (let step = 0; step < MAX_STEPS; step++) {
    const found = await page.evaluate(() => (window as unknown as { axeFound?: { lines?: string[]; error?: string } }).axeFound);
    if (found?.error !== undefined) throw new Error(`axe-core failed: ${found.error}`);
    if (found?.lines) return found.lines;
    if (paused) await page.clock.runFor(1);
  }
  throw new Error(`axe-core did not finish within ${MAX_STEPS} steps`);
}

// A run over the largest view takes a few hundred of its queued steps.
const MAX_STEPS = 20_000;
