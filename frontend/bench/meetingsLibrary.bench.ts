// Filtering, sorting and the recent tags of a 1,000-meeting library, as every keystroke and
// background reload recomputes them. Target: under 5 ms for the three together, so the list never
// lags behind typing. Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import { filterMeetings, readList, recentTags, sortMeetings } from '../src/views/meetings/libraryRules';
import type { MeetingSearchHit } from '../src/views/meetings/meetingTypes';

const NOW = new Date(2025, 2, 12, 15).getTime();
const TAGS = ['sales', 'planning', 'hiring', 'design', 'ops', 'finance', 'legal', 'q1', 'q2', 'retro', 'support', 'launch', 'roadmap', 'board'];

const { list, overviews } = readList(
  Array.from({ length: 1_000 }, (_, i) => ({
    id: `m${i}`,
    title: `Meeting ${i}`,
    status: i % 97 === 0 ? 'live' : 'ended',
    created_at_ms: NOW - i * 3_600_000 * 7,
    tags: [TAGS[i % TAGS.length], TAGS[(i * 7) % TAGS.length]],
    word_count: 1_000 + i,
    favorite: i % 5 === 0,
    hidden: i % 11 === 0,
    has_local_files: i % 22 === 0,
  })),
);
const hits: Record<string, MeetingSearchHit> = Object.fromEntries(
  list.filter((_, i) => i % 3 === 0).map((m, i) => [m.id, { id: m.id, score: (i * 37) % 101, snippet: 'text' }]),
);

describe('meetings library over 1,000 meetings', () => {
  for (const filter of ['all', 'week', 'favorites', 'archived'] as const) {
    bench(`filter "${filter}", sort and recent tags`, () => {
      const shown = sortMeetings(filterMeetings({ list, overviews, filter, tag: null, hits: null, now: NOW }), null);
      recentTags(shown, overviews);
    });
  }
  bench('search hits with a tag filter, by score', () => {
    const shown = sortMeetings(filterMeetings({ list, overviews, filter: 'all', tag: 'sales', hits, now: NOW }), hits);
    recentTags(shown, overviews);
  });
});
