// The browser tests: the production build served by vedo-testhost, driven in
// WebKitGTK (the window's engine) and in Chromium. Run after `vite build` and
// the native build of the test host.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.test.ts'],
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 60000,
    // A poll waits for something the page is to do; the default second is
    // too short for a busy machine, where a draw or a scroll can lag behind.
    expect: { poll: { timeout: 30000 } },
  },
});
