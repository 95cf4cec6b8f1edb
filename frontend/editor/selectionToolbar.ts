// Where the toolbar of a selection across blocks goes: centred over the
// selection, below it when there is room, else above it, and pinned to the
// editor's top when the selection is tall or reaches outside the editor's
// visible box. Coordinates are the viewport's.

export interface Box {
  readonly left: number;
  readonly top: number;
  readonly right: number;
  readonly bottom: number;
}

export interface ToolbarPlacement {
  readonly mode: "sticky" | "below" | "above";
  readonly left: number;
  readonly top: number;
  readonly width: number;
}

/** The smallest box holding every rectangle; null without one. */
export function unionBox(rects: readonly Box[]): Box | null {
  if (rects.length === 0) return null;
  return {
    left: Math.min(...rects.map((rect) => rect.left)),
    top: Math.min(...rects.map((rect) => rect.top)),
    right: Math.max(...rects.map((rect) => rect.right)),
    bottom: Math.max(...rects.map((rect) => rect.bottom)),
  };
}

export function toolbarPlacement(
  selection: Box,
  editor: Box,
  viewport: { readonly width: number; readonly height: number },
): ToolbarPlacement {
  const width = Math.max(240, Math.min(430, viewport.width - 24));
  const centre = (selection.left + selection.right) / 2;
  const left = Math.max(12, Math.min(centre - width / 2, viewport.width - width - 12));
  const tall = selection.bottom - selection.top > viewport.height * 0.45;
  const outside = selection.top < editor.top || selection.bottom > editor.bottom;
  if (tall || outside) return { mode: "sticky", left, top: Math.max(12, editor.top + 10), width };
  if (selection.bottom + 50 <= viewport.height) return { mode: "below", left, top: selection.bottom + 8, width };
  return { mode: "above", left, top: Math.max(8, selection.top - 50), width };
}

/** The stage's edge zone for a mouse selection, and the scroll step for a pointer `depth` pixels into it. */
export function edgeScrollStep(stageHeight: number, depth: number): { zone: number; step: number } {
  const zone = Math.min(64, Math.max(32, stageHeight * 0.12));
  return { zone, step: Math.min(24, Math.max(4, 0.24 * depth)) };
}
