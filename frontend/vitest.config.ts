import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Unit tests run in Node, where the bridge globals are plain properties of globalThis; component
// tests ask for a DOM (happy-dom) in their first line.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
    restoreMocks: true,
    // A worker per core (Vitest's default leaves one core to itself, a single worker on two cores);
    // each file keeps its own process, as files set the time zone and globals of their own.
    maxWorkers: availableParallelism(),
    // Speed targets live in bench/ and run only on request (`npm run bench`).
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
