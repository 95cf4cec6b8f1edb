// The entry script of every window. Order matters: diagnostics first, then the
// appearance, then (main window only) the ready handshake that lets the native
// side show the window with the start-up shell, and finally the application
// bundle, which is several hundred kilobytes and must not delay the window.

import { invokeCommand } from "../client/invoke";
import { isInsideShell } from "../client/transport";
import { initializeAppearance } from "../shared/appearanceRuntime";
import { installRendererDiagnostics } from "./rendererDiagnostics";
import { appearanceTargetFor, isMainWindow, readWindowAddress } from "./windowKind";

/** How long the handshake waits for the appearance before it goes ahead anyway. */
export const kReadyHandshakeWaitMs = 150;

let shellReadySent = false;

function readyHandshake(appearanceSettled: Promise<unknown>): void {
  if (shellReadySent) return;
  shellReadySent = true;
  const timeout = new Promise<void>((resolve) => window.setTimeout(resolve, kReadyHandshakeWaitMs));
  void Promise.race([appearanceSettled, timeout])
    .then(() => invokeCommand("main_startup_shell_ready"))
    .then(() => import("../shared/performanceSampling"))
    .then((sampling) =>
      sampling.schedulePerformanceAfterPaint(() => {
        void sampling.reportPerformanceMilestone("startupFirstContent").catch(() => undefined);
      }, 2),
    )
    .catch(() => undefined);
}

function start(): void {
  const address = readWindowAddress(window.location.search);
  installRendererDiagnostics({ crashNotice: isMainWindow(address) });
  const appearanceSettled = initializeAppearance(appearanceTargetFor(address)).catch(() => undefined);
  if (isMainWindow(address) && isInsideShell()) readyHandshake(appearanceSettled);
  void import("./appBootstrap").then((bundle) => bundle.startApplication());
}

start();
