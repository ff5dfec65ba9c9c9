import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Two pages and one shared chunk. The shell embeds dist/ by these names:
// /assets/main-{hash}.js, /assets/player-{hash}.js, /assets/media-{hash}.js,
// /assets/media-{hash}.css and /assets/mirava_mark-{hash}.png, and
// /assets/hls-{hash}.js, hls.js, which the player page imports only when it
// plays through it.
//
// The shared module is built whole, as an entry of its own whose exports are
// kept: both pages preload it and find all of the bridge and the URL rules
// there, whichever of them a page itself calls.
const here = import.meta.dirname;
const sharedModules = /[\\/]assets[\\/](media|url_rules|bridge)\.js$|[\\/]assets[\\/]style\.css$/;

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2020',
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      preserveEntrySignatures: 'strict',
      input: {
        main: resolve(here, 'index.html'),
        player: resolve(here, 'player.html'),
        media: resolve(here, 'assets/media.js'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        advancedChunks: {
          groups: [{ name: 'media', test: sharedModules }],
        },
      },
    },
  },
});
