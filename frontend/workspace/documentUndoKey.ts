// Ctrl+Z (⌘Z) pressed at the window: whether it undoes the open document's last change. It does
// only on the document itself: a text field or editable content elsewhere keeps its own undo, and
// a dialog, an overlay, the task drawer or the source locator covering the document takes the key
// from it.

import { shortcutLetter } from "../editor/keyMaps";

export interface UndoKey {
  readonly key: string;
  /** Where the key is on the keyboard: a layout without Latin letters names Z by it. */
  readonly code?: string;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly shiftKey: boolean;
  readonly altKey: boolean;
  readonly target: EventTarget | null;
}

/** What may be open over the document when the key is pressed; any one of them keeps it. */
export interface DocumentCovers {
  readonly confirmation: boolean;
  readonly search: boolean;
  readonly library: boolean;
  readonly workspaceAgent: boolean;
  readonly sourceLocator: boolean;
  readonly taskDrawer: boolean;
  readonly settings: boolean;
  readonly signIn: boolean;
  readonly localAgents: boolean;
  /** Any other modal dialog of the page (a notebook's, a companion import's, an upload's). */
  readonly otherModal: boolean;
}

/** Nothing over the document. */
export const kUncovered: DocumentCovers = {
  confirmation: false,
  search: false,
  library: false,
  workspaceAgent: false,
  sourceLocator: false,
  taskDrawer: false,
  settings: false,
  signIn: false,
  localAgents: false,
  otherModal: false,
};

export function isDocumentUndoKey(event: UndoKey): boolean {
  return (event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && shortcutLetter(event) === "z";
}

/** Whether the key undoes the document: `active` says an active document is open. */
export function takesDocumentUndo(event: UndoKey, covers: DocumentCovers, active: boolean): boolean {
  if (!isDocumentUndoKey(event) || !active) return false;
  const target = event.target instanceof HTMLElement ? event.target : null;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return false;
  if (target?.isContentEditable && !target.closest(".document-stage")) return false;
  return !Object.values(covers).some(Boolean);
}
