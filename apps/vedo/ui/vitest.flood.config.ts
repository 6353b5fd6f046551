// The flood benchmark: run by hand (npm run bench:flood), not by the test script.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/flood.bench.ts'],
    testTimeout: 300000,
    hookTimeout: 60000,
  },
});
