import { describe, expect, it } from "vitest";
import { tabTarget } from "../../shared/modalFocus";

describe("modal dialog Tab order", () => {
  const controls = ["a", "b", "c"].map((name) => ({ name }) as unknown as HTMLElement);
  const [a, b, c] = controls as [HTMLElement, HTMLElement, HTMLElement];
  const outside = { name: "behind" } as unknown as HTMLElement;

  it.each([
    ["Tab on the last control goes round to the first", c, false, a],
    ["Shift+Tab on the first goes round to the last", a, true, c],
    ["Tab from behind the dialog enters at the first", outside, false, a],
    ["Shift+Tab from behind the dialog enters at the last", outside, true, c],
    ["Tab from nowhere enters at the first", null, false, a],
    ["Tab in the middle is left to the browser", a, false, null],
    ["Shift+Tab in the middle is left to the browser", b, true, null],
  ] as const)("%s", (_name, active, backwards, expected) => {
    expect(tabTarget(controls, active, backwards)).toBe(expected);
  });

  it("a dialog without controls keeps the focus where it is", () => {
    expect(tabTarget([], outside, false)).toBeNull();
  });
});
