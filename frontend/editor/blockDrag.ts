// A block dragged by its handle, made by the page from the pointer's own
// events: where the block would drop if released now (`dropPlaceAt`), the line
// that shows that place while the button is held, and the stage scrolled while
// the pointer is held near its top or bottom edge. The engine's own drag is not
// used: under X it gave the page no event while the pointer rested (a release
// after a rest dropped nothing), kept the keys (Escape) to itself and drew only
// the handle's glyph at the pointer.

import { dropBlock, dropPosition, dropTargetIndex, movedAsDrag } from "./blockActions";
import type { EditorCore } from "./editorCore";
import type { DropPlace } from "./heldInput";

/** How near the stage's top or bottom edge (CSS pixels) the pointer scrolls it, faster the nearer. */
const kEdgeZone = 48;
/** How fast the stage scrolls with the pointer at its edge or past it, in CSS pixels per millisecond. */
const kEdgeSpeed = 1.5;

/**
 * Where a block dragged in the editor would drop if released at a point of the page: over a row,
 * above its vertical middle or below it; anywhere else over the document's stage (between rows,
 * beside them, over the title), at the row nearest the point's height. Over anything but the stage
 * (the sidebar, a dialog, outside the window) or over rows not made yet, nowhere (null).
 */
export function dropPlaceAt(core: EditorCore, x: number, y: number): DropPlace | null {
  const editor = core.container;
  if (!editor) return null;
  const stage = editor.closest(".document-stage") ?? editor;
  const hit = editor.ownerDocument.elementFromPoint(x, y);
  if (!hit || !stage.contains(hit)) return null;
  const over = hit.closest<HTMLElement>("[data-block-id]");
  const row = over && over.parentElement === editor ? over : rowNear(core, editor, y);
  const blockId = row?.dataset.blockId;
  if (!row || blockId === undefined) return null;
  const box = row.getBoundingClientRect();
  return { blockId, below: y >= box.top + box.height / 2 };
}

/**
 * The row of the editor at the height `y`, or the nearest one above it when something else stands
 * there (what follows a row: an agent's review, an insertion anchor), or the first row when `y` is
 * above them all; null over rows not made yet (a gap).
 */
function rowNear(core: EditorCore, editor: HTMLElement, y: number): HTMLElement | null {
  // The rows and what stands between them come first, in the order they are laid out; the
  // element the caret waits in and the layers over the rows come after them.
  const children = editor.children;
  const sink = Array.prototype.indexOf.call(children, core.inputSink);
  const end = sink >= 0 ? sink : children.length;
  // The last one that starts at `y` or above it.
  let low = 0;
  let high = end;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (children[middle]!.getBoundingClientRect().top <= y) low = middle + 1;
    else high = middle;
  }
  const rowAt = (at: number): HTMLElement | null | undefined => {
    const child = children[at] as HTMLElement;
    if (child.classList.contains("row-gap")) return null;
    return child.dataset.blockId !== undefined ? child : undefined;
  };
  for (let at = low - 1; at >= 0; at -= 1) {
    const row = rowAt(at);
    if (row !== undefined) return row;
  }
  for (let at = 0; at < end; at += 1) {
    const row = rowAt(at);
    if (row !== undefined) return row;
  }
  return null;
}

/** The row of the editor that shows `blockId`. */
function rowElement(editor: HTMLElement | null, blockId: string): HTMLElement | null {
  return editor?.querySelector<HTMLElement>(`:scope > [data-block-id="${blockId.replace(/["\\]/gu, "\\$&")}"]`) ?? null;
}

/** A drag of a block's handle being shown: told where the pointer goes, ended when the button is released. */
export interface BlockDragView {
  moveTo(x: number, y: number): void;
  end(): void;
}

/**
 * Shows the drag of `blockId` with the pointer at (x, y): a line where the block would land, none
 * where it would not move; the stage scrolls while the pointer is held near its top or bottom
 * edge, and the line follows the rows that come under the resting pointer.
 */
export function showBlockDrag(core: EditorCore, blockId: string, x: number, y: number): BlockDragView {
  const editor = core.container;
  const doc = editor?.ownerDocument ?? document;
  const stage = editor?.closest<HTMLElement>(".document-stage") ?? null;
  const line = doc.createElement("div");
  line.className = "block-drop-line";
  line.setAttribute("aria-hidden", "true");
  line.hidden = true;
  editor?.append(line);
  const dragged = rowElement(editor, blockId);
  dragged?.setAttribute("data-dragged", "true");
  let point = { x, y };
  let frame = 0;
  let last = 0;

  const draw = () => {
    const place = dropPlaceAt(core, point.x, point.y);
    const position = place ? dropPosition(core, place) : null;
    const from = core.blocks.findIndex((candidate) => candidate.id === blockId);
    const row =
      place && position !== null && dropTargetIndex(from, position, core.blocks.length) !== null ? rowElement(editor, place.blockId) : null;
    if (!row || !editor) {
      line.hidden = true;
      return;
    }
    // Between two rows, in the middle of the space that parts them.
    const box = row.getBoundingClientRect();
    const style = getComputedStyle(row);
    const edge = place!.below ? box.bottom + (parseFloat(style.marginBottom) || 0) / 2 : box.top - (parseFloat(style.marginTop) || 0) / 2;
    line.style.top = `${edge - editor.getBoundingClientRect().top}px`;
    line.dataset.blockId = place!.blockId;
    line.dataset.below = String(place!.below);
    line.hidden = false;
  };
  /** How fast the stage scrolls for the pointer where it is (negative: up), in pixels per millisecond. */
  const speed = () => {
    if (!stage) return 0;
    const box = stage.getBoundingClientRect();
    if (point.x < box.left || point.x > box.right) return 0;
    if (point.y < box.top + kEdgeZone) return -kEdgeSpeed * Math.min(1, (box.top + kEdgeZone - point.y) / kEdgeZone);
    if (point.y > box.bottom - kEdgeZone) return kEdgeSpeed * Math.min(1, (point.y - box.bottom + kEdgeZone) / kEdgeZone);
    return 0;
  };
  const scroll = (now: number) => {
    frame = 0;
    const rate = speed();
    if (!stage || rate === 0) return;
    // A frame late after a busy moment scrolls as far as the time it stood for, never a leap; a
    // slow one at least a pixel, which the stage does not round away.
    const elapsed = last === 0 ? 16 : Math.min(now - last, 50);
    last = now;
    const before = stage.scrollTop;
    stage.scrollTop += Math.sign(rate) * Math.max(1, Math.abs(rate * elapsed));
    if (stage.scrollTop !== before) draw();
    frame = requestAnimationFrame(scroll);
  };
  const follow = () => {
    draw();
    if (frame === 0 && speed() !== 0) {
      last = 0;
      frame = requestAnimationFrame(scroll);
    }
  };
  follow();
  return {
    moveTo: (toX, toY) => {
      point = { x: toX, y: toY };
      follow();
    },
    end: () => {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      line.remove();
      dragged?.removeAttribute("data-dragged");
    },
  };
}

/**
 * Follows a press of the primary button on `blockId`'s handle. Should the pointer go far enough
 * with the button down to be a drag, `moved` is called once and says whether the block drags
 * (`beginBlockDrag`: text not yet saved is saved instead); the drag then shows where the block
 * would land and drops it where the button is released, wherever the pointer rested before
 * (over no row: nowhere). Escape, or the pointer lost to the window, ends it with nothing moved.
 */
export function followHandlePress(core: EditorCore, blockId: string, press: MouseEvent, moved: () => boolean): void {
  const view = press.view ?? window;
  const from = { x: press.clientX, y: press.clientY };
  let drag: BlockDragView | null = null;
  const stop = () => {
    drag?.end();
    drag = null;
    view.removeEventListener("mousemove", onMove, true);
    view.removeEventListener("mouseup", onUp, true);
    view.removeEventListener("keydown", onKey, true);
    view.removeEventListener("blur", stop);
  };
  const onMove = (event: MouseEvent) => {
    // The button went up where the page heard no release (outside the window): nothing moves.
    if ((event.buttons & 1) === 0 || !core.container?.isConnected) stop();
    else if (drag) drag.moveTo(event.clientX, event.clientY);
    else if (movedAsDrag(from, { x: event.clientX, y: event.clientY })) {
      if (!moved()) stop();
      else drag = showBlockDrag(core, blockId, event.clientX, event.clientY);
    }
  };
  const onUp = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const dropped = drag !== null && core.container?.isConnected === true;
    stop();
    const place = dropped ? dropPlaceAt(core, event.clientX, event.clientY) : null;
    const position = place ? dropPosition(core, place) : null;
    if (position !== null) dropBlock(core, blockId, position);
  };
  const onKey = (event: KeyboardEvent) => {
    if (!drag || event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    stop();
  };
  view.addEventListener("mousemove", onMove, true);
  view.addEventListener("mouseup", onUp, true);
  view.addEventListener("keydown", onKey, true);
  view.addEventListener("blur", stop);
}
