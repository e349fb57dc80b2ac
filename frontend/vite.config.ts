import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

// The theme script runs inline at the top of the head, before the module and the style sheet, so
// the first paint already has the right theme.
function inlineThemeScript(): Plugin {
  const file = fileURLToPath(new URL('src/shell/themeBoot.js', import.meta.url));
  return {
    name: 'tolvane-inline-theme-script',
    transformIndexHtml() {
      return [{ tag: 'script', children: readFileSync(file, 'utf8'), injectTo: 'head-prepend' }];
    },
  };
}

// The build writes where the C++ build asks (TOLVANE_DIST_DIR), so several build folders can share
// one source tree; by hand it writes ./dist.
export default defineConfig({
  plugins: [inlineThemeScript(), react(), tailwindcss()],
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
