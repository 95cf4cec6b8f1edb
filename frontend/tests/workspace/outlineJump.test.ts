// @vitest-environment jsdom
// The outline's jump: a heading whose place was only estimated when the jump
// began stands 24 px below the stage's top once the stage is at rest.

import { afterEach, describe, expect, it } from "vitest";
import { jumpToRow, kJumpOffset } from "../../workspace/outlineJump";

/**
 * A stage 600 px high whose content is `height` px, with a heading row `rowAt` px into it; `onScroll`
 * may move the row as rows on the way are made.
 */
function stageWith(rowAt: number, height: number, onScroll: (scrollTop: number) => number = () => rowAt) {
  const stage = document.createElement("div");
  const row = document.createElement("p");
  let top = 0;
  let place = rowAt;
  Object.defineProperty(stage, "scrollTop", { get: () => top, set: (value: number) => (top = value) });
  stage.scrollTo = ((options: ScrollToOptions) => {
    top = Math.max(0, Math.min(height - 600, Math.round(options.top ?? 0)));
    place = onScroll(top);
  }) as typeof stage.scrollTo;
  stage.getBoundingClientRect = () => ({ top: 50 }) as DOMRect;
  row.getBoundingClientRect = () => ({ top: 50 + place - top }) as DOMRect;
  return { stage, row, offset: () => place - top };
}

const frames = async (count: number) => {
  for (let index = 0; index < count; index += 1) await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
};

let stop: () => void = () => undefined;
afterEach(() => stop());

describe("the outline's jump", () => {
  it.each([
    ["rows on the way taller than estimated", 40000, (top: number) => (top > 0 ? 40000 + 37 : 40000)],
    ["rows on the way shorter than estimated, twice", 40000, (top: number) => (top > 39990 ? 39900 : top > 0 ? 39950 : 40000)],
    ["a row where it was estimated", 40000, () => 40000],
  ])("%s: the heading ends 24 px below the stage's top", async (_name, rowAt, onScroll) => {
    const { stage, row, offset } = stageWith(rowAt, 100000, onScroll);
    stop = jumpToRow(stage, () => row, false);
    await frames(30);
    expect(offset()).toBe(kJumpOffset);
  });

  it("a heading near the document's end stays where the stage can go", async () => {
    const { stage, row, offset } = stageWith(99900, 100000);
    stop = jumpToRow(stage, () => row, false);
    await frames(30);
    expect(stage.scrollTop).toBe(100000 - 600);
    expect(offset()).toBe(500);
  });

  it("the person scrolling meanwhile takes the stage: no correction follows", async () => {
    const { stage, row } = stageWith(40000, 100000, (top) => (top > 0 ? 40037 : 40000));
    stop = jumpToRow(stage, () => row, false);
    const landed = stage.scrollTop;
    window.dispatchEvent(new Event("wheel"));
    await frames(30);
    expect(stage.scrollTop).toBe(landed);
  });
});
