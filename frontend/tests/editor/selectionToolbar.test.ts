import { describe, expect, it } from "vitest";
import { blockKindEntry } from "../../editor/blockKinds";
import {
  edgeScrollStep,
  rangeKindCommand,
  selectedParts,
  toolbarPlacement,
  toolbarState,
  unionBox,
  type Box,
  type ToolbarState,
} from "../../editor/selectionToolbar";

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });
const viewport = { width: 1200, height: 800 };
const editor = box(300, 60, 1100, 800);

describe("the selection toolbar's placement", () => {
  const cases: Array<[string, Box, Box, { width: number; height: number }, { mode: string; left: number; top: number; width: number }]> = [
    [
      "below a short selection with room under it",
      box(400, 200, 600, 240),
      editor,
      viewport,
      { mode: "below", left: 285, top: 248, width: 430 },
    ],
    [
      "above it when its bottom + 50 leaves the viewport",
      box(400, 700, 600, 760),
      editor,
      viewport,
      { mode: "above", left: 285, top: 650, width: 430 },
    ],
    [
      "pinned to the editor's top when taller than 45% of the viewport",
      box(400, 100, 600, 500),
      editor,
      viewport,
      { mode: "sticky", left: 285, top: 70, width: 430 },
    ],
    [
      "pinned when it reaches above the editor's visible box",
      box(400, 40, 600, 80),
      editor,
      viewport,
      { mode: "sticky", left: 285, top: 70, width: 430 },
    ],
    [
      "clamped 12 pixels from the left edge",
      box(0, 200, 20, 220),
      box(0, 0, 1200, 800),
      viewport,
      { mode: "below", left: 12, top: 228, width: 430 },
    ],
    [
      "clamped 12 pixels from the right edge",
      box(1180, 200, 1200, 220),
      box(0, 0, 1200, 800),
      viewport,
      { mode: "below", left: 758, top: 228, width: 430 },
    ],
    [
      "at least 240 wide in a narrow viewport",
      box(100, 100, 120, 120),
      box(0, 0, 250, 600),
      { width: 250, height: 600 },
      { mode: "below", left: 12, top: 128, width: 240 },
    ],
  ];
  it.each(cases)("%s", (_name, selection, visible, view, expected) => {
    expect(toolbarPlacement(selection, visible, view)).toEqual(expected);
  });

  it("the selection's box holds every rectangle", () => {
    expect(unionBox([box(10, 20, 30, 40), box(5, 35, 25, 60)])).toEqual(box(5, 20, 30, 60));
    expect(unionBox([])).toBeNull();
  });
});

describe("the edge zone of a mouse selection", () => {
  const cases: Array<[number, number, number, number]> = [
    // stage height, depth into the zone, zone, step
    [100, 0, 32, 4],
    [400, 10, 48, 4],
    [400, 40, 48, 9.6],
    [1000, 64, 64, 15.36],
    [1000, 200, 64, 24],
  ];
  it.each(cases)("a stage %d high, %d pixels deep", (height, depth, zone, step) => {
    const result = edgeScrollStep(height, depth);
    expect(result.zone).toBe(zone);
    expect(result.step).toBeCloseTo(step);
  });
});

describe("the selection toolbar's state", () => {
  const part = (kind: string, start: number, end: number, whole = false) => ({ blockId: `${kind}:${start}`, kind, start, end, whole });

  it("takes the run from the first to the last block with selected text", () => {
    const parts = [part("paragraph", 3, 3), part("paragraph", 0, 4), part("paragraph", 0, 0), part("quote", 0, 2), part("paragraph", 0, 0)];
    expect(selectedParts(parts)).toEqual(parts.slice(1, 4));
    // A whole atomic block counts; parts that are all empty stay as they are.
    expect(selectedParts([part("image", 0, 0, true), part("paragraph", 0, 0)])).toHaveLength(1);
    const empty = [part("paragraph", 1, 1), part("paragraph", 0, 0)];
    expect(selectedParts(empty)).toEqual(empty);
  });

  const labels = (kind: string) => blockKindEntry(kind);
  const cases: Array<[string, string[], { disabled: boolean; hasTable: boolean }, Partial<ToolbarState>]> = [
    [
      "two paragraphs",
      ["paragraph", "paragraph"],
      { disabled: false, hasTable: false },
      {
        countText: "所选文字 · 2 段",
        commonKind: "paragraph",
        kindText: "T",
        kindTitle: "正文",
        kindDisabled: false,
        inlineDisabled: false,
        listDisabled: true,
        deleteDisabled: false,
      },
    ],
    [
      "mixed kinds",
      ["heading2", "quote", "paragraph"],
      { disabled: false, hasTable: false },
      {
        countText: "所选文字 · 3 段",
        commonKind: null,
        kindText: "混合样式",
        kindTitle: "混合样式",
      },
    ],
    [
      "list items of every kind",
      ["unorderedListItem", "todo", "orderedListItem"],
      { disabled: false, hasTable: false },
      { listDisabled: false },
    ],
    [
      "a code block takes the inline formats away",
      ["paragraph", "codeBlock"],
      { disabled: false, hasTable: false },
      { inlineDisabled: true, kindDisabled: false },
    ],
    ["a thematic break too", ["thematicBreak", "paragraph"], { disabled: false, hasTable: false }, { inlineDisabled: true }],
    [
      "a table disables the kind trigger and the formats",
      ["paragraph", "table"],
      { disabled: false, hasTable: true },
      {
        kindDisabled: true,
        inlineDisabled: true,
        deleteDisabled: false,
      },
    ],
    [
      "a picture has no kinds to take, but formats stay for the text around it",
      ["paragraph", "image"],
      { disabled: false, hasTable: false },
      {
        kindDisabled: true,
        inlineDisabled: false,
      },
    ],
    [
      "a disabled editor disables everything",
      ["todo", "todo"],
      { disabled: true, hasTable: false },
      {
        kindDisabled: true,
        inlineDisabled: true,
        listDisabled: true,
        deleteDisabled: true,
      },
    ],
  ];
  it.each(cases)("%s", (_name, kinds, options, expected) => {
    expect(
      toolbarState(
        kinds.map((kind) => ({ kind })),
        options,
        labels,
      ),
    ).toMatchObject(expected);
  });

  it("choosing a kind: nothing for the common one, a merge for code, else that kind", () => {
    expect(rangeKindCommand("paragraph", "paragraph")).toBeNull();
    expect(rangeKindCommand("codeBlock", "paragraph")).toEqual({ command: "mergeAsCodeBlock" });
    expect(rangeKindCommand("codeBlock", null)).toEqual({ command: "mergeAsCodeBlock" });
    expect(rangeKindCommand("codeBlock", "codeBlock")).toBeNull();
    expect(rangeKindCommand("heading2", null)).toEqual({ command: "setBlockKind", blockKind: "heading2" });
  });
});
