import { defineConfig } from 'vite';

// The browser phone's sender page (phone/), served by the host itself over
// HTTPS to any phone browser: plain TypeScript, no framework, and every file
// a file of its own that the host serves at its path.
export default defineConfig({
  root: 'phone',
  base: './',
  build: {
    outDir: '../phone-dist',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    // Phones from about 2020 on: Safari 14 and Chrome 80 read this level.
    target: 'es2020',
    modulePreload: false,
  },
  worker: { format: 'es' },
});
