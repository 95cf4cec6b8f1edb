import { describe, expect, it } from "vitest";
import { edgeScrollStep, toolbarPlacement, unionBox, type Box } from "../../editor/selectionToolbar";

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });
const viewport = { width: 1200, height: 800 };
const editor = box(300, 60, 1100, 800);

describe("the selection toolbar's placement", () => {
  const cases: Array<[string, Box, Box, { width: number; height: number }, { mode: string; left: number; top: number; width: number }]> = [
    ["below a short selection with room under it", box(400, 200, 600, 240), editor, viewport, { mode: "below", left: 285, top: 248, width: 430 }],
    ["above it when its bottom + 50 leaves the viewport", box(400, 700, 600, 760), editor, viewport, { mode: "above", left: 285, top: 650, width: 430 }],
    ["pinned to the editor's top when taller than 45% of the viewport", box(400, 100, 600, 500), editor, viewport, { mode: "sticky", left: 285, top: 70, width: 430 }],
    ["pinned when it reaches above the editor's visible box", box(400, 40, 600, 80), editor, viewport, { mode: "sticky", left: 285, top: 70, width: 430 }],
    ["clamped 12 pixels from the left edge", box(0, 200, 20, 220), box(0, 0, 1200, 800), viewport, { mode: "below", left: 12, top: 228, width: 430 }],
    ["clamped 12 pixels from the right edge", box(1180, 200, 1200, 220), box(0, 0, 1200, 800), viewport, { mode: "below", left: 758, top: 228, width: 430 }],
    ["at least 240 wide in a narrow viewport", box(100, 100, 120, 120), box(0, 0, 250, 600), { width: 250, height: 600 }, { mode: "below", left: 12, top: 128, width: 240 }],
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
