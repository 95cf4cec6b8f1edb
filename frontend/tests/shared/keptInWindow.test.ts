// The height that keeps a menu inside the window: growing down from where it
// starts, or up from where it ends, 8 px short of the window's edge.

import { describe, expect, it } from "vitest";
import { keptHeight } from "../../shared/keptInWindow";

describe("kept height", () => {
  it.each([
    ["a menu that fits below", { top: 100, bottom: 300 }, "down", null],
    ["a menu ending 8 px above the foot", { top: 100, bottom: 632 }, "down", null],
    ["a menu past the foot", { top: 500, bottom: 3742 }, "down", 132],
    ["a menu starting below the window", { top: 700, bottom: 900 }, "down", 0],
    ["a menu that fits above", { top: 40, bottom: 400 }, "up", null],
    ["a menu starting 8 px below the top", { top: 8, bottom: 400 }, "up", null],
    ["a menu past the top", { top: -120, bottom: 400 }, "up", 392],
    ["a menu ending above the window", { top: -300, bottom: -10 }, "up", 0],
  ] as const)("%s", (_name, rect, grows, height) => {
    expect(keptHeight(rect, 640, grows)).toBe(height);
  });
});
