import { defineConfig } from 'vitest/config';

// Unit tests of the bridges run in Node: the bridge globals are plain properties of globalThis.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    restoreMocks: true,
  },
});
