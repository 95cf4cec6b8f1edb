// Making the selection across blocks: Shift with the arrows, Home and End
// moves its focus; a mouse press and drag over other rows sets it, scrolling
// the stage near its edges; the composer dock keeps it while focus is there.

import type { KeyboardEvent } from "react";
import { offsetAtPoint } from "./caret";
import { elementSelection, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import {
  blockEdge,
  documentEdge,
  keepLegacyRunsWhole,
  type LogicalPosition,
  type LogicalSelection,
  moveByCharacter,
  moveByWord,
  moveToNeighbourBlock,
} from "./markdown";
import { edgeScrollStep } from "./selectionToolbar";

/**
 * A mouse selection across blocks: the press records the offset under the
 * pointer; moving over another row with the button held sets the focus there;
 * near the stage's top or bottom edge the stage scrolls every frame.
 */
export function startMouseSelection(
  core: EditorCore,
  block: EditorBlock,
  element: HTMLElement,
  x: number,
  y: number,
  shift: boolean,
): void {
  if (core.composing.size > 0) return;
  const pressed = offsetAtPoint(element, x, y) ?? elementSelection(element)?.focus ?? 0;
  const remembered = core.lastCaret;
  const anchor: LogicalPosition = shift && remembered ? remembered : { blockId: block.id, offset: pressed };
  if (shift && remembered && remembered.blockId !== block.id) core.setRange({ anchor, focus: { blockId: block.id, offset: pressed } });
  core.setMouseSelecting(true);
  const doc = element.ownerDocument;
  const editor = element.closest<HTMLElement>(".block-editor");
  const stage = element.closest<HTMLElement>(".document-stage");
  let pointer = { x, y };
  let frame = 0;
  const evaluate = () => {
    if (!editor) return;
    const bounds = editor.getBoundingClientRect();
    const stageBox = stage?.getBoundingClientRect() ?? bounds;
    const px = Math.min(Math.max(pointer.x, bounds.left + 1), bounds.right - 1);
    const py = Math.min(Math.max(pointer.y, stageBox.top + 1), stageBox.bottom - 1);
    const row = doc.elementFromPoint(px, py)?.closest<HTMLElement>("[data-block-id]");
    const blockId = row?.dataset.blockId;
    if (!row || !blockId || !core.block(blockId)) return;
    if (blockId === anchor.blockId && !core.range) return;
    const content = core.elements.get(blockId);
    let offset = content ? offsetAtPoint(content, px, py) : null;
    if (offset === null) {
      const box = (content ?? row).getBoundingClientRect();
      offset = py < box.top || (py <= box.bottom && px < box.left) ? 0 : core.shown(blockId).length;
    }
    core.setRange({ anchor, focus: { blockId, offset } });
  };
  const scroll = () => {
    frame = 0;
    if (stage) {
      const box = stage.getBoundingClientRect();
      const { zone } = edgeScrollStep(box.height, 0);
      const depth =
        pointer.y < box.top + zone ? box.top + zone - pointer.y : pointer.y > box.bottom - zone ? pointer.y - (box.bottom - zone) : 0;
      if (depth > 0) {
        const { step } = edgeScrollStep(box.height, depth);
        stage.scrollTop += pointer.y < box.top + zone ? -step : step;
        evaluate();
        frame = requestAnimationFrame(scroll);
      }
    }
  };
  const onMove = (event: PointerEvent) => {
    if ((event.buttons & 1) === 0) return onUp();
    pointer = { x: event.clientX, y: event.clientY };
    evaluate();
    if (!frame) frame = requestAnimationFrame(scroll);
  };
  const onUp = () => {
    doc.removeEventListener("pointermove", onMove);
    doc.removeEventListener("pointerup", onUp);
    doc.removeEventListener("pointercancel", onUp);
    if (frame) cancelAnimationFrame(frame);
    core.setMouseSelecting(false);
  };
  doc.addEventListener("pointermove", onMove);
  doc.addEventListener("pointerup", onUp);
  doc.addEventListener("pointercancel", onUp);
}

/** Focus or a press inside the agent's composer dock keeps the selection across blocks. */
export function keepsRange(target: Node): boolean {
  const element = target instanceof Element ? target : target.parentElement;
  return element?.closest(".composer-dock") != null;
}

/** Moves the focus of the selection across blocks for a Shift key; answers whether the key was used. */
export function extendRange(core: EditorCore, block: EditorBlock, node: HTMLElement, event: KeyboardEvent): boolean {
  const targets = core.targets();
  const local = elementSelection(node);
  const current: LogicalSelection | null =
    core.range?.selection ??
    (local ? { anchor: { blockId: block.id, offset: local.anchor }, focus: { blockId: block.id, offset: local.focus } } : null);
  if (!current) return false;
  const hasRange = core.range !== null;
  const focus = current.focus;
  const length = core.shown(focus.blockId).length;
  const control = event.ctrlKey || event.metaKey;
  let next: LogicalPosition | null = null;
  switch (event.key) {
    case "Home":
      next = control ? documentEdge(targets, "start") : hasRange ? blockEdge(targets, focus, "start") : null;
      break;
    case "End":
      next = control ? documentEdge(targets, "end") : hasRange ? blockEdge(targets, focus, "end") : null;
      break;
    case "ArrowLeft":
      if (control) next = hasRange ? moveByWord(targets, focus, "backward") : null;
      else if (hasRange || focus.offset === 0) next = moveByCharacter(targets, focus, "backward");
      break;
    case "ArrowRight":
      if (control) next = hasRange ? moveByWord(targets, focus, "forward") : null;
      else if (hasRange || focus.offset === length) next = moveByCharacter(targets, focus, "forward");
      break;
    case "ArrowUp":
      if (control) next = hasRange ? blockEdge(targets, focus, "start") : null;
      else if (hasRange || focus.offset === 0) next = moveToNeighbourBlock(targets, focus, "backward");
      break;
    case "ArrowDown":
      if (control) next = hasRange ? blockEdge(targets, focus, "end") : null;
      else if (hasRange || focus.offset === length) next = moveToNeighbourBlock(targets, focus, "forward");
      break;
    default:
      return false;
  }
  // A legacy table run is taken whole or not at all.
  if (next)
    next = keepLegacyRunsWhole(
      targets,
      core.targetRuns(),
      current.anchor,
      next,
      ["ArrowLeft", "ArrowUp", "Home"].includes(event.key) ? "backward" : "forward",
    );
  if (!next || (next.blockId === focus.blockId && next.offset === focus.offset)) return hasRange;
  const selection = { anchor: current.anchor, focus: next };
  if (selection.anchor.blockId === next.blockId) {
    // Back inside one block: the browser's own selection takes over.
    core.clearRange();
    const element = core.elements.get(next.blockId);
    if (element) {
      element.focus();
      selectOffsets(element, selection.anchor.offset, next.offset);
    }
    return true;
  }
  core.setRange(selection);
  const element = core.elements.get(next.blockId);
  if (element) {
    if (element.ownerDocument.activeElement !== element) element.focus();
    selectOffsets(element, next.offset);
  } else {
    // A far focus (Ctrl+Shift+End in a long document): its row is made, then it takes the caret.
    core.requestFocus(next.blockId, next.offset);
  }
  return true;
}
