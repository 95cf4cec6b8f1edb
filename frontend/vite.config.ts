/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The build output in dist/ is packed into the executable; file names keep
// the "<module>-<hash>.<ext>" form under /assets/ that the asset server and
// the content-security policy hashes expect.
export default defineConfig({
  base: "/",
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The page is served from the executable: inlining small assets as data
    // URLs would only hide them from the asset table.
    assetsInlineLimit: 0,
    target: "es2022",
    // The web view preloads modules itself; the polyfill would fetch() them,
    // which the page's connect-src does not allow.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    environment: "node",
    watch: false,
  },
});
