// Where the caret can go: which element takes text, the neighbouring block
// that can take the caret (hidden blocks and legacy runs stepped over), the
// caret put at a block's edge, the source offset under a point.

import { offsetAt, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";

/** Whether an element takes typing now (a block's text or a table's cell while enabled). */
export function isEditable(element: HTMLElement): boolean {
  return element.getAttribute("contenteditable") === "true";
}

/**
 * Takes the focus out of an element. WebKit goes on typing into editable text
 * that still holds the page's selection after a blur, so a selection inside
 * the element goes with the focus: a key pressed afterwards goes nowhere.
 */
export function leaveEditable(element: Element | null): void {
  if (!(element instanceof HTMLElement)) return;
  element.blur();
  const selection = element.ownerDocument.getSelection();
  if (selection && selection.rangeCount > 0 && element.contains(selection.anchorNode)) selection.removeAllRanges();
}

/** The source offset under a viewport point inside a block's element, if the point is on its text. */
export function offsetAtPoint(element: HTMLElement, x: number, y: number): number | null {
  const doc = element.ownerDocument as Document & {
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
  };
  const range = doc.caretRangeFromPoint?.(x, y);
  if (range && element.contains(range.startContainer)) return offsetAt(element, range.startContainer, range.startOffset);
  const position = doc.caretPositionFromPoint?.(x, y);
  if (position && element.contains(position.offsetNode)) return offsetAt(element, position.offsetNode, position.offset);
  return null;
}

/** The index of the next shown block from `index` in the direction of `step` (out of range past either end). */
export function neighbourIndex(core: EditorCore, index: number, step: 1 | -1): number {
  let at = index + step;
  while (at >= 0 && at < core.blocks.length && core.hidden.has(core.blocks[at]!.id)) at += step;
  return at;
}

/** The neighbouring block whose text can take the caret: hidden blocks and legacy runs are stepped over. */
export function textNeighbourIndex(core: EditorCore, index: number, step: 1 | -1): number {
  let at = neighbourIndex(core, index, step);
  for (;;) {
    const run = core.blocks[at] && core.legacyRuns.get(core.blocks[at]!.id);
    if (!run) return at;
    at = neighbourIndex(core, step < 0 ? run.startIndex : run.endIndex - 1, step);
  }
}

/** Puts the caret at the start or end of a block's text, or in a table's first or last cell; answers whether it could. */
export function focusBlockEdge(core: EditorCore, near: HTMLElement | null, blockId: string, edge: "start" | "end"): boolean {
  const element = core.elements.get(blockId);
  if (element && isEditable(element)) {
    element.focus();
    selectOffsets(element, edge === "start" ? 0 : core.shown(blockId).length);
    return true;
  }
  const cells = near?.closest(".block-editor")?.querySelectorAll<HTMLElement>(`[data-block-id="${blockId}"] [data-cell]`);
  const cell = cells && cells.length > 0 ? cells[edge === "start" ? 0 : cells.length - 1] : undefined;
  if (!cell || !isEditable(cell)) return false;
  cell.focus();
  selectOffsets(cell, edge === "start" ? 0 : (cell.textContent?.length ?? 0));
  return true;
}
