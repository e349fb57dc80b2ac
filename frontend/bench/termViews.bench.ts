// The Vocabulary page's derived lists for a large vocabulary: 2,000 terms and 5,000 learned fixes
// turned into term views (fixes and status), searched and sorted. Target: under 20 ms for the
// whole pass, so typing in the search field never stalls. The fixes are indexed by lower-cased
// term once; scanning them per term would be 10 million comparisons.
// Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import type { AliasRow, VocabRow } from '../src/views/vocabularyCache';
import { filterTerms, sortTerms, termViews, type TermSort } from '../src/views/vocabulary/termRules';

const terms: VocabRow[] = Array.from({ length: 2_000 }, (_, i) => ({
  term: `Term${i}`,
  use_count: (i * 37) % 101,
  last_used: 1_700_000_000_000 - ((i * 7919) % 5_000) * 60_000,
  source: i % 9 === 0 ? 'starred' : i % 4 === 0 ? 'manual' : 'auto',
  meaning: i % 5 === 0 ? `meaning of term ${i}` : null,
}));

const aliases: AliasRow[] = Array.from({ length: 5_000 }, (_, i) => ({
  correct_form: `term${(i * 13) % 2_000}`,
  transcript_form: `misheard ${i}`,
  use_count: i % 17,
  active: i % 3 !== 0,
}));

describe('term views', () => {
  for (const sort of ['fixes', 'used', 'recent', 'az'] as TermSort[]) {
    bench(`2,000 terms, 5,000 fixes: views, search and sort by ${sort}`, () => {
      const views = termViews(terms, aliases);
      const { shown } = filterTerms(views, 'misheard 4', 'all');
      sortTerms(shown, sort);
      sortTerms(filterTerms(views, '', 'all').shown, sort);
    });
  }
});
