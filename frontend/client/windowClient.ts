// The shell's own window facilities the main window uses, and the event by
// which the shell hands the page a close request it may refuse.

import { callCommand } from "./invoke";
import { currentWindowLabel } from "./transport";

/** Sent to a window whose page asked to be consulted before it closes. */
export const kWindowCloseRequested = "window-close-requested";
/**
 * Sent to the same window when the application is asked to end (log-out, shut-down): nobody can
 * answer a question then, so the page stores what it holds and closes its window; the shell waits
 * a few seconds for that.
 */
export const kWindowExitRequested = "window-exit-requested";

export const windowClient = {
  /** Asks the shell to consult the page before closing its window. */
  guardClose: () => callCommand("plugin:event|listen", { event: kWindowCloseRequested }),
  /** Closes the window now, without asking the page again. */
  destroy: () => callCommand("plugin:window|destroy", { label: currentWindowLabel() }),
  setZoom: (value: number) => callCommand("plugin:webview|set_webview_zoom", { label: currentWindowLabel(), value }),
  startDragging: () => callCommand("plugin:window|start_dragging", { label: currentWindowLabel() }),
  syncTrafficLights: (zoomFactor: number) => callCommand("sync_main_window_traffic_lights", { zoomFactor }),
} as const;
