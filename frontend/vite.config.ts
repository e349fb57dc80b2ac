import { resolve } from 'node:path';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The build writes where the C++ build asks (TOLVANE_DIST_DIR), so several build folders can share
// one source tree; by hand it writes ./dist.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  build: {
    outDir: process.env.TOLVANE_DIST_DIR ? resolve(process.env.TOLVANE_DIST_DIR) : 'dist',
    emptyOutDir: true,
    // Everything is served from the program itself; nothing is inlined as a data address.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
});
