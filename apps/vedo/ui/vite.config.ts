// Build of the page: one HTML file, one content-hashed module script and the
// font files it loads (emitted as files under assets/, never inlined), so the
// native build can compress and embed exactly these and pin the one script by
// its hash in the content security policy.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    // The preload polyfill would be a second script; one entry needs none.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    // What the bundle holds of each package, with its licence text: the
    // native build moves it out of dist/ (it is not a page file) and writes
    // the packages' licences from it, so none can be left out by hand.
    license: { fileName: '.vite/license.json' },
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // MUI under jsdom is slow on a shared machine; nothing here waits on purpose.
    testTimeout: 30000,
  },
});
