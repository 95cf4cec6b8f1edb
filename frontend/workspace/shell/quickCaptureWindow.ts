// The main window's side of the quick-capture window: the shortcut's label for the sidebar, and the
// warm-start readiness after which the quick-capture window is preloaded.

import { useEffect, useRef, useState } from "react";
import { quickCaptureShortcutLabel, shortcutLabel } from "../../client/shortcutLabels";
import { isInsideShell } from "../../client/transport";
import { workspaceCommandClient } from "../../client/workspaceCommandClient";
import { reportPerformanceMilestone, schedulePerformanceAfterPaint } from "../../shared/performanceSampling";

/** The quick-capture shortcut's label and whether it is registered, asked at start and again after 1 s. */
export function useQuickCaptureShortcut(): { readonly label: string; readonly registered: boolean } {
  const [shortcut, setShortcut] = useState({ label: shortcutLabel("quickCapture"), registered: false });
  useEffect(() => {
    if (!isInsideShell()) return;
    const ask = () =>
      workspaceCommandClient.quickCaptureStatus().then(
        (status) => setShortcut({ label: quickCaptureShortcutLabel(status.shortcutLabel), registered: status.shortcutRegistered }),
        () => undefined,
      );
    void ask();
    const timer = setTimeout(ask, 1000);
    return () => clearTimeout(timer);
  }, []);
  return shortcut;
}

/** Warm-start readiness, once a document is open; then the quick-capture window is preloaded. */
export function useWarmStartReadiness(openId: string | null): void {
  const warmStartDone = useRef(false);
  useEffect(() => {
    if (warmStartDone.current || openId === null || !isInsideShell()) return;
    return schedulePerformanceAfterPaint(() => {
      warmStartDone.current = true;
      void reportPerformanceMilestone("warmStartReady").finally(() => workspaceCommandClient.preloadQuickCapture().catch(() => undefined));
    });
  }, [openId]);
}
