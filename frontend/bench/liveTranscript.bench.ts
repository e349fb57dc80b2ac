// Merging one batch of live transcript chunks into a long meeting's transcript, as every event and
// poll does. Target: a 50-chunk batch into 3,000 held chunks under 5 ms, so a long meeting's
// transcript keeps up with the engine. Run with `npm run bench`; CI does not run it.
import { bench, describe } from 'vitest';
import { mergeLiveChunks, type LiveChunk } from '../src/views/meetings/liveRules';

const SPEAKERS = ['mic', 'system', 'Speaker 2', 'Speaker 3'];

const chunk = (i: number, text = `Sentence number ${i} of the meeting, with a few more words in it.`): LiveChunk => ({
  speaker_id: SPEAKERS[i % SPEAKERS.length],
  speaker_name: SPEAKERS[i % SPEAKERS.length],
  text,
  timestamp_ms: i * 2_400 + 0.3,
  chunk_index: i,
  source: i % 2 === 0 ? 'mic' : 'system',
});

const held = mergeLiveChunks([], Array.from({ length: 3_000 }, (_, i) => chunk(i)));

describe('live transcript merge into 3,000 chunks', () => {
  bench('50 new chunks at the end', () => {
    mergeLiveChunks(held, Array.from({ length: 50 }, (_, i) => chunk(3_000 + i)));
  });
  bench('50 chunks the list already holds (the poll after the events)', () => {
    mergeLiveChunks(held, Array.from({ length: 50 }, (_, i) => chunk(2_950 + i)));
  });
  bench('25 re-sent with a changed text, 25 new', () => {
    mergeLiveChunks(held, [
      ...Array.from({ length: 25 }, (_, i) => chunk(2_975 + i, `Corrected sentence ${i}.`)),
      ...Array.from({ length: 25 }, (_, i) => chunk(3_000 + i)),
    ]);
  });
});
