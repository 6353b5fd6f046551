// The browser tests: the production build served by vedo-testhost, driven in
// Chromium. Run after `vite build` and the native build of the test host.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.test.ts'],
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 60000,
  },
});
