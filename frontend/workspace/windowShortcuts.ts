// The window's own shortcuts: Ctrl+K (with Shift, the workspace agent) and the
// zoom keys act on the window wherever the focus is, even while the editor
// holds what is typed for one of its operations.

import { shortcutLetter } from "../editor/keyMaps";
import { zoomActionOf, type ZoomKey } from "./zoom";

/** Ctrl+K or ⌘K, with or without Shift: the search, or the workspace agent. */
export function isSearchKey(event: ZoomKey): boolean {
  return (event.ctrlKey || event.metaKey) && !event.altKey && shortcutLetter(event) === "k";
}

/** Whether a key is one of the window's own shortcuts. */
export function isWindowShortcut(event: ZoomKey): boolean {
  return isSearchKey(event) || zoomActionOf(event) !== null;
}
