// The entry script of every window. Order matters: diagnostics first, then the
// appearance, then (main window only) the ready handshake that lets the native
// side show the window with the start-up shell, and finally the application
// bundle, which is several hundred kilobytes and must not delay the window.
//
// In the main window the bundle is evaluated only once the shown window has
// painted the start-up shell: evaluating it, and the first render of the
// workspace that follows, hold the page's thread for hundreds of
// milliseconds, and a window shown meanwhile stays blank until they end.

import { callCommand } from "../client/invoke";
import { isInsideShell } from "../client/transport";
import { initializeAppearance } from "../shared/appearanceRuntime";
import { installRendererDiagnostics } from "./rendererDiagnostics";
import { appearanceTargetFor, isMainWindow, readWindowAddress } from "./windowKind";

/** How long the handshake waits for the appearance before it goes ahead anyway. */
export const kReadyHandshakeWaitMs = 150;

/**
 * How long the main window's bundle waits for the start-up shell to be painted
 * before it loads anyway (a handshake that never answers must not leave the
 * page on the shell).
 */
export const kBundleAfterShellWaitMs = 1000;

let shellReadySent = false;
let bundleRequested = false;

function loadApplicationBundle(): void {
  if (bundleRequested) return;
  bundleRequested = true;
  void import("./appBootstrap").then((bundle) => bundle.startApplication());
}

/** Calls `painted` once the start-up shell has been painted in the shown window (or the handshake failed). */
function readyHandshake(appearanceSettled: Promise<unknown>, painted: () => void): void {
  if (shellReadySent) return;
  shellReadySent = true;
  const timeout = new Promise<void>((resolve) => window.setTimeout(resolve, kReadyHandshakeWaitMs));
  // The sampler's small module is fetched while the handshake's round trips
  // run, and used only once the handshake succeeded.
  const samplingModule = import("../shared/performanceSampling");
  samplingModule.catch(() => undefined);
  void Promise.race([appearanceSettled, timeout])
    .then(() => callCommand("main_startup_shell_ready", {}))
    .then(() => samplingModule)
    .then((sampling) => {
      // The status is asked while the frames are painted, not after them.
      void sampling.initializePerformanceSampler();
      sampling.schedulePerformanceAfterPaint(() => {
        void sampling.reportPerformanceMilestone("startupFirstContent").catch(() => undefined);
        painted();
      }, 2);
    })
    .catch(painted);
}

function start(): void {
  const address = readWindowAddress(window.location.search);
  installRendererDiagnostics({ crashNotice: isMainWindow(address) });
  const appearanceSettled = initializeAppearance(appearanceTargetFor(address)).catch(() => undefined);
  if (isMainWindow(address) && isInsideShell()) {
    readyHandshake(appearanceSettled, loadApplicationBundle);
    window.setTimeout(loadApplicationBundle, kBundleAfterShellWaitMs);
    return;
  }
  loadApplicationBundle();
}

start();
