// The sidebar's width rules: bounds, the stored value and the resize drag.

export const kMinSidebarWidth = 220;
export const kMaxSidebarWidth = 420;
export const kDefaultSidebarWidth = 252;
/** Dragging the edge to this width or less collapses the sidebar. */
export const kCollapseWidth = 168;
export const kSidebarKeyStep = 16;

export function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

/** The stored width, or the default for an empty or non-numeric value. */
export function storedSidebarWidth(text: string | null): number {
  const value = text === null || text.trim() === "" ? Number.NaN : Number(text);
  return Number.isFinite(value) ? clamp(value, kMinSidebarWidth, kMaxSidebarWidth) : kDefaultSidebarWidth;
}

export type SidebarDragStep = { readonly kind: "resize"; readonly width: number } | { readonly kind: "collapse"; readonly width: number };

/**
 * One pointer move of the resize drag: the new width, or the collapse, which
 * ends the drag and keeps the width the sidebar had when the drag began.
 */
export function sidebarDragStep(startWidth: number, startX: number, x: number): SidebarDragStep {
  const width = clamp(startWidth + (x - startX), 0, kMaxSidebarWidth);
  if (width <= kCollapseWidth) return { kind: "collapse", width: clamp(startWidth, kMinSidebarWidth, kMaxSidebarWidth) };
  return { kind: "resize", width };
}
