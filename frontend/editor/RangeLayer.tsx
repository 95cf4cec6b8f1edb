// The highlight of a selection across blocks, drawn over the rows from the
// client rectangles of each block's part, and its toolbar (once the mouse
// button that makes the selection is released).

import { SelectionToolbar } from "./SelectionToolbar";
import { domRange } from "./domText";
import type { EditorCore } from "./editorCore";
import { convertRange, formatRange, indentRange, rangeToolbarState } from "./rangeCommands";
import { type Box, toolbarPlacement, unionBox } from "./selectionToolbar";

/** The client rectangles of each block's part of the selection (an empty part: a 2-pixel caret bar). */
function rangeRects(core: EditorCore): Box[] {
  const rects: Box[] = [];
  for (const part of core.range?.derived.mutationBlocks ?? []) {
    const element = core.elements.get(part.blockId);
    if (!element) continue;
    const dom = domRange(element, part.start, part.end);
    const list = part.start < part.end && typeof dom.getClientRects === "function" ? Array.from(dom.getClientRects()) : [];
    if (list.length === 0) {
      const box = (typeof dom.getBoundingClientRect === "function" ? dom : element).getBoundingClientRect();
      rects.push({ left: box.left, top: box.top, right: box.left + 2, bottom: box.bottom });
    }
    for (const rect of list)
      rects.push({ left: rect.left, top: rect.top, right: rect.left + Math.max(2, rect.width), bottom: rect.bottom });
  }
  return rects;
}

/** The highlight of a selection across blocks and its toolbar. */
export function RangeLayer(props: {
  readonly core: EditorCore;
  readonly container: HTMLElement | null;
  readonly disabled: boolean;
  readonly version: number;
}) {
  const { core, container } = props;
  const range = core.range;
  if (!range || !container) return null;
  const origin = container.getBoundingClientRect();
  const rects = rangeRects(core);
  const stage = container.closest(".document-stage")?.getBoundingClientRect() ?? origin;
  const viewport = { width: window.innerWidth, height: window.innerHeight };
  const visible = {
    left: Math.max(origin.left, stage.left, 0),
    top: Math.max(origin.top, stage.top, 0),
    right: Math.min(origin.right, stage.right, viewport.width),
    bottom: Math.min(origin.bottom, stage.bottom, viewport.height),
  };
  const box = unionBox(rects);
  const placement = box ? toolbarPlacement(box, visible, viewport) : null;
  const state = rangeToolbarState(core, props.disabled)!;
  return (
    <>
      <div className="range-highlight" aria-hidden="true">
        {rects.map((rect, index) => (
          <div
            key={index}
            className="range-highlight-rect"
            style={{
              left: rect.left - origin.left,
              top: rect.top - origin.top,
              width: rect.right - rect.left,
              height: rect.bottom - rect.top,
            }}
          />
        ))}
      </div>
      {core.mouseSelecting ? null : (
        <SelectionToolbar
          state={state}
          placement={placement}
          menuOpen={core.rangeKindMenu}
          onToggleMenu={() => core.setRangeKindMenu(!core.rangeKindMenu)}
          onKind={(kind) => void convertRange(core, kind, state.commonKind)}
          onFormat={(kind) => void formatRange(core, kind)}
          onIndent={(delta) => void indentRange(core, delta)}
          onDelete={() => void core.replaceRange(null)}
        />
      )}
    </>
  );
}
