import { describe, expect, it } from "vitest";
import { placePopover, type PopoverPlacement } from "../../editor/popoverPlacement";
import type { Box } from "../../editor/selectionToolbar";

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });
// The window at 1400×900, and the document stage below the 52-pixel header.
const window1400 = box(0, 0, 1400, 900);
const stage = box(260, 52, 1400, 900);
// The toolbar's kind menu: 200 wide, 370 tall.
const kindMenu = { width: 200, height: 370 };

describe("where an editor menu opens", () => {
  const cases: Array<[string, Box, { width: number; height: number }, Box, number | undefined, PopoverPlacement]> = [
    [
      "below its trigger when all of it fits there",
      box(600, 100, 640, 124),
      kindMenu,
      window1400,
      undefined,
      { side: "below", left: 600, top: 128, maxHeight: null },
    ],
    [
      "below when it ends exactly at the margin",
      box(600, 100, 640, 518),
      kindMenu,
      window1400,
      undefined,
      { side: "below", left: 600, top: 522, maxHeight: null },
    ],
    [
      "above a trigger in the window's lower half (the toolbar over the last paragraphs)",
      box(700, 820, 740, 848),
      kindMenu,
      window1400,
      undefined,
      { side: "above", left: 700, top: 446, maxHeight: null },
    ],
    [
      "above a trigger near the stage's bottom, measured against the stage, not the window",
      box(400, 560, 440, 584),
      { width: 260, height: 300 },
      box(260, 52, 1400, 600),
      undefined,
      { side: "above", left: 400, top: 256, maxHeight: null },
    ],
    [
      "shifted up to the bottom margin when neither side holds it and below has more room",
      box(600, 300, 640, 330),
      { width: 200, height: 500 },
      box(0, 0, 1400, 700),
      undefined,
      { side: "shifted", left: 600, top: 192, maxHeight: null },
    ],
    [
      "shifted down to the top margin when above has more room",
      box(600, 400, 640, 430),
      { width: 200, height: 500 },
      box(0, 0, 1400, 700),
      undefined,
      { side: "shifted", left: 600, top: 8, maxHeight: null },
    ],
    [
      "scrolling inside the whole box when taller than it",
      box(600, 300, 640, 330),
      { width: 200, height: 900 },
      box(0, 0, 1400, 600),
      undefined,
      { side: "shifted", left: 600, top: 8, maxHeight: 584 },
    ],
    [
      "moved left to stay inside the right edge",
      box(1300, 100, 1340, 124),
      kindMenu,
      window1400,
      undefined,
      { side: "below", left: 1192, top: 128, maxHeight: null },
    ],
    [
      "moved right to stay inside the stage's left edge",
      box(200, 100, 240, 124),
      kindMenu,
      stage,
      undefined,
      { side: "below", left: 268, top: 128, maxHeight: null },
    ],
    [
      "starting from the preferred left edge (its CSS place) when that fits",
      box(300, 100, 900, 124),
      { width: 260, height: 300 },
      stage,
      334,
      { side: "below", left: 334, top: 128, maxHeight: null },
    ],
    [
      "against the left edge when wider than the box",
      box(300, 100, 340, 124),
      { width: 600, height: 100 },
      box(0, 0, 400, 900),
      undefined,
      { side: "below", left: 8, top: 128, maxHeight: null },
    ],
  ];
  it.each(cases)("%s", (_what, trigger, size, bounds, left, expected) => {
    expect(placePopover(trigger, size, bounds, left)).toEqual(expected);
  });

  it("keeps every placement inside the box it is given, for triggers all over a 1400×900 window", () => {
    for (let top = 0; top <= 876; top += 12) {
      for (const left of [0, 500, 1380]) {
        const trigger = box(left, top, left + 20, top + 24);
        const placed = placePopover(trigger, kindMenu, window1400);
        const height = placed.maxHeight ?? kindMenu.height;
        expect(placed.top).toBeGreaterThanOrEqual(8);
        expect(placed.top + height).toBeLessThanOrEqual(892);
        expect(placed.left).toBeGreaterThanOrEqual(8);
        expect(placed.left + kindMenu.width).toBeLessThanOrEqual(1392);
        // A menu that fits on one side never covers its trigger.
        if (placed.side !== "shifted") expect(placed.top >= trigger.bottom || placed.top + height <= trigger.top).toBe(true);
      }
    }
  });
});
