// Where the sidebar's menus open: below their trigger, kept inside the viewport;
// a menu longer than the room left under its top scrolls.

import { kWindowMargin } from "../shared/keptInWindow";

export type MenuKind = "document" | "notebook" | "section" | "share";

export interface TriggerRect {
  readonly left: number;
  readonly right: number;
  readonly bottom: number;
}

export interface Viewport {
  readonly width: number;
  readonly height: number;
}

export interface MenuPlacement {
  readonly left: number;
  readonly top: number;
  readonly width: number;
  /** The tallest the menu may be (border included) so that its foot stays 8 px above the viewport's bottom. */
  readonly maxHeight: number;
}

// The same space every menu keeps from the window's edges.
const kMargin = kWindowMargin;
const kGap = 4;
/** Room kept below each kind of menu, so that it is not cut off by the viewport's bottom. */
const kRoomBelow: Record<MenuKind, number> = { document: 360, notebook: 260, section: 96, share: 54 };

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

export function placeMenu(kind: MenuKind, trigger: TriggerRect, viewport: Viewport): MenuPlacement {
  const width = kind === "share" ? 168 : 218;
  const left =
    kind === "share"
      ? clamp(trigger.left, kMargin, viewport.width - width - kMargin)
      : clamp(trigger.right - width, kMargin, viewport.width - width - kMargin);
  const top = Math.max(kMargin, Math.min(trigger.bottom + kGap, viewport.height - kRoomBelow[kind]));
  return { left, top, width, maxHeight: Math.max(0, viewport.height - kMargin - top) };
}
