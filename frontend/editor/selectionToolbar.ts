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

/** One block's part of a selection across blocks, as the toolbar reads it. */
export interface ToolbarPart {
  readonly blockId: string;
  readonly kind: string;
  readonly start: number;
  readonly end: number;
  readonly whole: boolean;
}

const kListKinds = new Set(["unorderedListItem", "orderedListItem", "todo"]);
const kNoInlineFormat = new Set(["codeBlock", "table", "thematicBreak"]);

/**
 * The blocks a command on the selection acts on: every block from the first
 * to the last, without an empty part at either end (a selection ending at
 * the start of a block does not take that block), all of them when every
 * part is empty. The run stays contiguous, as the commands require.
 */
export function selectedParts<T extends Pick<ToolbarPart, "start" | "end" | "whole">>(parts: readonly T[]): T[] {
  const taken = (part: T) => part.whole || part.end > part.start;
  let first = 0;
  let last = parts.length - 1;
  while (first <= last && !taken(parts[first]!)) first += 1;
  while (last >= first && !taken(parts[last]!)) last -= 1;
  return first > last ? [...parts] : parts.slice(first, last + 1);
}

export interface ToolbarState {
  /** "所选文字 · <n> 段". */
  readonly countText: string;
  /** The kind every selected block has, or null when they differ. */
  readonly commonKind: string | null;
  /** The kind trigger's text (the common kind's short label, or "混合样式") and its tooltip; off over a table or a picture. */
  readonly kindText: string;
  readonly kindTitle: string;
  readonly kindDisabled: boolean;
  /** B, I, S, inline code and the link. */
  readonly inlineDisabled: boolean;
  /** The two list-level buttons. */
  readonly listDisabled: boolean;
  readonly deleteDisabled: boolean;
}

/** What the toolbar shows for the selected blocks; `labels` gives each kind's label and short label. */
export function toolbarState(
  parts: readonly Pick<ToolbarPart, "kind">[],
  options: { readonly disabled: boolean; readonly hasTable: boolean },
  labels: (kind: string) => { readonly label: string; readonly shortLabel: string } | undefined,
): ToolbarState {
  const kinds = new Set(parts.map((part) => part.kind));
  const commonKind = kinds.size === 1 ? [...kinds][0]! : null;
  const entry = commonKind === null ? undefined : labels(commonKind);
  return {
    countText: `所选文字 · ${parts.length} 段`,
    commonKind,
    kindText: entry?.shortLabel ?? "混合样式",
    kindTitle: entry?.label ?? "混合样式",
    // A picture converted or merged would become its Markdown text: as in a block's own kind menu, it has no kinds.
    kindDisabled: options.disabled || options.hasTable || kinds.has("image"),
    inlineDisabled: options.disabled || parts.some((part) => kNoInlineFormat.has(part.kind)),
    listDisabled: options.disabled || parts.length === 0 || !parts.every((part) => kListKinds.has(part.kind)),
    deleteDisabled: options.disabled,
  };
}

/** What choosing a kind in the toolbar's menu sends: nothing for the common kind, a merge for code. */
export function rangeKindCommand(
  kind: string,
  commonKind: string | null,
): { command: "setBlockKind"; blockKind: string } | { command: "mergeAsCodeBlock" } | null {
  if (kind === commonKind) return null;
  if (kind === "codeBlock") return { command: "mergeAsCodeBlock" };
  return { command: "setBlockKind", blockKind: kind };
}
