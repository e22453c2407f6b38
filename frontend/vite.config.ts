import { defineConfig } from 'vitest/config';

// The development server proxies the back end's endpoints to a running norva,
// whose address is given in NORVA_DEV_BACKEND (for example http://127.0.0.1:43123).
const backend = process.env.NORVA_DEV_BACKEND ?? 'http://127.0.0.1:1420';

export default defineConfig({
  server: {
    host: '127.0.0.1',
    port: 1421,
    strictPort: true,
    proxy: {
      '/ipc': { target: backend, changeOrigin: false },
      '/asset': { target: backend, changeOrigin: false },
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
