import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Two pages and one shared chunk. The shell embeds dist/ by these names:
// /assets/main-{hash}.js, /assets/player-{hash}.js, /assets/media-{hash}.js,
// /assets/media-{hash}.css and /assets/mirava_mark-{hash}.png.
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
      input: {
        main: resolve(here, 'index.html'),
        player: resolve(here, 'player.html'),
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
