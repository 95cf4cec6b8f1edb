/// <reference types="vitest/config" />
import { availableParallelism, loadavg } from "node:os";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build, defineConfig, type Plugin } from "vite";

// The bridge the shell injects into every page (bridge/injectedBridge.ts):
// one classic script, since it runs as a user script before the page, built
// after the pages into shell/ipc-bridge.js of the same output. The asset
// table keeps files under shell/ for the shell alone: they are never served
// nor listed in the content-security policy.
function ipcBridge(): Plugin {
  let outDir = "";
  return {
    name: "orvo-ipc-bridge",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    async closeBundle() {
      await build({
        configFile: false,
        logLevel: "warn",
        publicDir: false,
        build: {
          outDir: resolve(outDir, "shell"),
          emptyOutDir: false,
          target: "es2022",
          minify: false,
          sourcemap: false,
          lib: {
            entry: fileURLToPath(new URL("./bridge/injectedBridge.ts", import.meta.url)),
            formats: ["iife"],
            name: "orvoIpcBridge",
            fileName: () => "ipc-bridge.js",
          },
        },
      });
    },
  };
}

// The machine's factor on test deadlines: the larger of the one scripts/test.sh
// sets as the whole run begins and one from the load as this suite starts
// (one, and one more per core's worth of load), as tests/e2e/webdriver.mjs reads it.
const kTestTimeScale = Math.max(Number(process.env["ORVO_TEST_TIME_SCALE"]) || 1, 1 + Math.floor(loadavg()[0]! / availableParallelism()));

// The build output in dist/ is packed into the executable; file names keep
// the "<module>-<hash>.<ext>" form under /assets/ that the asset server and
// the content-security policy hashes expect.
export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [ipcBridge()],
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
    // A test's limit is a deadline for a hung test, not a speed check: it grows
    // with the machine's factor (above).
    testTimeout: 5000 * kTestTimeScale,
    hookTimeout: 10000 * kTestTimeScale,
  },
});
