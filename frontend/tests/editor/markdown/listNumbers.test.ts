import { describe, expect, it } from "vitest";
import { listNumbers, type NumberedBlock } from "../../../editor/markdown";

// A block as [kind, indent, ordinal]; "p" a paragraph, "1" an ordered item, "-" a bullet, "x" a to-do.
type Row = [string, number?, number?];
const kKinds: Record<string, string> = { p: "paragraph", "1": "orderedListItem", "-": "unorderedListItem", x: "todo" };

function numbered(rows: readonly Row[]): Array<number | null> {
  const blocks: NumberedBlock[] = rows.map(([kind, indent, ordinal], i) => ({
    id: `b${i}`,
    kind: kKinds[kind] ?? kind,
    properties: { ...(indent === undefined ? {} : { indent }), ...(ordinal === undefined ? {} : { ordinal }) },
  }));
  const numbers = listNumbers(blocks);
  return blocks.map((block) => numbers.get(block.id) ?? null);
}

describe("the numbers of ordered items, as a Markdown reader numbers them", () => {
  it.each<{ name: string; rows: Row[]; numbers: Array<number | null> }>([
    {
      name: "items stored as 1 count up",
      rows: [
        ["1", 0, 1],
        ["1", 0, 1],
        ["1", 0, 1],
      ],
      numbers: [1, 2, 3],
    },
    {
      name: "the first item's number starts the run",
      rows: [
        ["1", 0, 4],
        ["1", 0, 1],
        ["1", 0, 9],
      ],
      numbers: [4, 5, 6],
    },
    { name: "a missing ordinal starts at 1", rows: [["1"], ["1"]], numbers: [1, 2] },
    {
      name: "zero starts at zero",
      rows: [
        ["1", 0, 0],
        ["1", 0, 1],
      ],
      numbers: [0, 1],
    },
    { name: "a paragraph restarts the run", rows: [["1", 0, 1], ["p"], ["1", 0, 1]], numbers: [1, null, 1] },
    {
      name: "a bullet of the same level restarts it",
      rows: [
        ["1", 0, 1],
        ["-", 0],
        ["1", 0, 1],
      ],
      numbers: [1, null, 1],
    },
    {
      name: "so does a to-do",
      rows: [
        ["1", 0, 1],
        ["x", 0],
        ["1", 0, 1],
      ],
      numbers: [1, null, 1],
    },
    {
      name: "a nested list does not break the run; its own run counts apart",
      rows: [
        ["1", 0, 1],
        ["1", 1, 1],
        ["-", 2],
        ["1", 1, 1],
        ["1", 0, 1],
      ],
      numbers: [1, 1, null, 2, 2],
    },
    {
      name: "a shallower item ends the deeper run",
      rows: [
        ["1", 1, 1],
        ["1", 1, 1],
        ["-", 0],
        ["1", 1, 1],
      ],
      numbers: [1, 2, null, 1],
    },
    {
      name: "a bullet deeper than the run leaves it",
      rows: [
        ["1", 0, 1],
        ["-", 1],
        ["1", 0, 1],
      ],
      numbers: [1, null, 2],
    },
    {
      name: "an indent that is no whole number counts as level 0",
      rows: [
        ["1", 0, 1],
        ["1", -1, 5],
      ],
      numbers: [1, 2],
    },
  ])("$name", ({ rows, numbers }) => {
    expect(numbered(rows)).toEqual(numbers);
  });
});
