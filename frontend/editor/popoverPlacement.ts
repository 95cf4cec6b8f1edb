// Where the editor's menus and popovers open: below their trigger when all of
// them fits there, else above it, else on the side with more room, shifted up
// or down until they lie inside the visible box, scrolling only when even the
// whole box is too short. Coordinates are the viewport's; the visible box is
// the window cut by every scrolling box the popover lies in.

import type { Box } from "./selectionToolbar";

export interface PopoverSize {
  readonly width: number;
  readonly height: number;
}

export interface PopoverPlacement {
  readonly side: "below" | "above" | "shifted";
  readonly left: number;
  readonly top: number;
  /** Set when the popover is taller than the visible box and scrolls. */
  readonly maxHeight: number | null;
}

/** Space kept between a popover and its trigger, and between a popover and the visible box's edge. */
export const kPopoverGap = 4;
export const kPopoverMargin = 8;

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

/**
 * The placement of a popover of `size` opened from `trigger` inside `bounds`.
 * `left` is where it starts when there is room (the trigger's left by default).
 */
export function placePopover(trigger: Box, size: PopoverSize, bounds: Box, left: number = trigger.left): PopoverPlacement {
  const low = bounds.left + kPopoverMargin;
  const high = bounds.right - kPopoverMargin - size.width;
  const x = high < low ? low : clamp(left, low, high);
  const top = bounds.top + kPopoverMargin;
  const bottom = bounds.bottom - kPopoverMargin;
  if (size.height > bottom - top) return { side: "shifted", left: x, top, maxHeight: Math.max(0, bottom - top) };
  const below = trigger.bottom + kPopoverGap;
  if (below + size.height <= bottom) return { side: "below", left: x, top: below, maxHeight: null };
  const above = trigger.top - kPopoverGap - size.height;
  if (above >= top) return { side: "above", left: x, top: above, maxHeight: null };
  // Neither side holds it whole: it covers part of the trigger, from the side with more room.
  const roomBelow = bottom - below;
  const roomAbove = trigger.top - kPopoverGap - top;
  const y = roomBelow >= roomAbove ? bottom - size.height : top;
  return { side: "shifted", left: x, top: y, maxHeight: null };
}

/** The part of the window a popover inside `element` can be seen in: the window cut by each clipping box around it. */
export function visibleBounds(element: HTMLElement): Box {
  const view = element.ownerDocument.defaultView;
  let box: Box = { left: 0, top: 0, right: view?.innerWidth ?? 0, bottom: view?.innerHeight ?? 0 };
  if (!view) return box;
  // A fixed box's own ancestors do not clip what lies in it.
  if (view.getComputedStyle(element).position === "fixed") return box;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const style = view.getComputedStyle(node);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") {
      const rect = node.getBoundingClientRect();
      box = {
        left: Math.max(box.left, rect.left),
        top: Math.max(box.top, rect.top),
        right: Math.min(box.right, rect.right),
        bottom: Math.min(box.bottom, rect.bottom),
      };
    }
    if (style.position === "fixed") break;
  }
  return box;
}
