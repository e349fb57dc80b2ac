import { defineConfig } from 'vitest/config';

// Unit tests run in Node, where the bridge globals are plain properties of globalThis; component
// tests ask for a DOM (happy-dom) in their first line.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
    restoreMocks: true,
    // Speed targets live in bench/ and run only on request (`npm run bench`).
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
