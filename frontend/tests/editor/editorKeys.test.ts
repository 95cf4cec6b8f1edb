import { describe, expect, it } from "vitest";
import { arrowFromCell } from "../../editor/tableKeys";

describe("the arrow keys in a table", () => {
  const size = { rows: 3, columns: 2 };
  it.each([
    ["ArrowUp", { row: 2, column: 1 }, { row: 1, column: 1 }],
    ["ArrowDown", { row: 0, column: 0 }, { row: 1, column: 0 }],
    // At the table's edges the caret stays in the cell: the arrows never leave the table.
    ["ArrowUp", { row: 0, column: 1 }, null],
    ["ArrowDown", { row: 2, column: 0 }, null],
    ["ArrowLeft", { row: 0, column: 0 }, null],
    ["ArrowRight", { row: 2, column: 1 }, null],
    ["Home", { row: 1, column: 0 }, null],
  ] as const)("%s from %j goes to %j", (key, at, target) => {
    expect(arrowFromCell(key, at, size)).toEqual(target);
  });
});
