import { defineConfig } from 'vitest/config';

// The development server proxies the back end's endpoints to a running norva,
// whose address is given in NORVA_DEV_BACKEND (for example http://127.0.0.1:43123).
const backend = process.env.NORVA_DEV_BACKEND ?? 'http://127.0.0.1:1420';

export default defineConfig({
  server: {
    host: '127.0.0.1',
    port: 1421,
    strictPort: true,
    // The shell admits only its own host and origin, so both are rewritten;
    // its launch cookie is per host, not per port, and so serves this page too
    // (open http://127.0.0.1:1421/launch?k=<key>).
    proxy: Object.fromEntries(
      ['/ipc', '/asset', '/launch'].map((path) => [
        path,
        {
          target: backend,
          changeOrigin: true,
          configure: (proxy: { on: (event: 'proxyReq', handler: (request: { setHeader: (name: string, value: string) => void }) => void) => void }) =>
            proxy.on('proxyReq', (request) => request.setHeader('Origin', backend)),
        },
      ]),
    ),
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
