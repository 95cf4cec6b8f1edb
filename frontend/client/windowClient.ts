// The shell's own window facilities the main window uses, and the event by
// which the shell hands the page a close request it may refuse.

import { callCommand, subscribeEvent } from "./invoke";
import { currentWindowLabel } from "./transport";

/** Sent to a window whose page asked to be consulted before it closes. */
export const kWindowCloseRequested = "window-close-requested";
/**
 * Sent to the same window when the application is asked to end (log-out, shut-down): nobody can
 * answer a question then, so the page stores what it holds and closes its window; the shell waits
 * a few seconds for that.
 */
export const kWindowExitRequested = "window-exit-requested";

/** Sent once a context menu the page asked for has closed: {shown, taken}. */
export const kContextMenuClosed = "context-menu-closed";

/** A key handed to the context menu, as the page read it. */
export interface MenuKey {
  readonly key: string;
  readonly shift: boolean;
  readonly control: boolean;
  readonly alt: boolean;
}

/** A key as the shell reads it: "Ctrl+", "Alt+" and "Shift+" before its name. */
function menuKeyName(key: MenuKey): string {
  return `${key.control ? "Ctrl+" : ""}${key.alt ? "Alt+" : ""}${key.shift ? "Shift+" : ""}${key.key}`;
}

/**
 * Opens the window's context menu at the caret, as the Menu key does, and hands it `keys`; with
 * `closeAfter` it is closed after them. Answers, once it has closed, how many of the keys it took;
 * rejects when no menu showed (a handler of the page kept the "contextmenu" event, the menu had
 * nothing to offer, or there is no shell to show one).
 */
function popupContextMenu(keys: readonly MenuKey[], closeAfter: boolean): Promise<number> {
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (taken: number | null) => {
      if (settled) return;
      settled = true;
      subscription.dispose();
      window.removeEventListener("contextmenu", onPageMenu);
      if (taken === null) reject(new Error("no context menu showed"));
      else resolve(taken);
    };
    // The engine asks the page first: a handler that keeps the event shows no menu.
    const onPageMenu = (event: Event) => {
      if (event.defaultPrevented) finish(null);
    };
    window.addEventListener("contextmenu", onPageMenu);
    const subscription = subscribeEvent(kContextMenuClosed, (event) => {
      const payload = event.payload as { shown?: unknown; taken?: unknown } | null;
      const shown = payload?.shown === true && typeof payload.taken === "number" && Number.isInteger(payload.taken);
      finish(shown ? Math.max(0, payload.taken as number) : null);
    });
    subscription.registered
      .then(() =>
        callCommand("plugin:webview|popup_context_menu", { label: currentWindowLabel(), keys: keys.map(menuKeyName), closeAfter }),
      )
      .catch(() => finish(null));
  });
}

export const windowClient = {
  /** Asks the shell to consult the page before closing its window. */
  guardClose: () => callCommand("plugin:event|listen", { event: kWindowCloseRequested }),
  /** Closes the window now, without asking the page again. */
  destroy: () => callCommand("plugin:window|destroy", { label: currentWindowLabel() }),
  setZoom: (value: number) => callCommand("plugin:webview|set_webview_zoom", { label: currentWindowLabel(), value }),
  startDragging: () => callCommand("plugin:window|start_dragging", { label: currentWindowLabel() }),
  popupContextMenu,
  /** More keys for the context menu `popupContextMenu` asked for, typed after those it handed; they count in its answer. */
  giveContextMenuKeys: (keys: readonly MenuKey[]) =>
    callCommand("plugin:webview|give_context_menu_keys", { label: currentWindowLabel(), keys: keys.map(menuKeyName) }),
  syncTrafficLights: (zoomFactor: number) => callCommand("sync_main_window_traffic_lights", { zoomFactor }),
} as const;
