import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

export default defineConfig({
  plugins: [svelte(), svelteTesting({ autoCleanup: false })],
  // Relative asset paths: the native shell serves these files from the root
  // of its own scheme, and the browser tests serve them from a temporary dir.
  base: './',
  build: {
    sourcemap: false,
    // The shell embeds every file; fonts stay files rather than data URLs so
    // that only the subsets a text needs are decoded.
    assetsInlineLimit: 0,
    // WebKitGTK of Debian 12 and the WebView2 runtime both read this level.
    target: 'es2020',
    // Both also read oklch() colours; an older CSS target would have them
    // turned into nearby sRGB values.
    cssTarget: ['chrome111', 'edge111', 'safari16.4'],
  },
  // The tests hold the screen's number ranges to the native header's
  // (src/host/start_limits.h, the one file outside the screen they read).
  server: { fs: { allow: ['.', '../src/host'] } },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'phone/**/*.test.ts'],
    setupFiles: ['./src/testing/setup.ts'],
  },
});
