import { describe, expect, it } from "vitest";
import {
  blockEdge,
  deriveSelection,
  documentEdge,
  keepLegacyRunsWhole,
  legacyTableRuns,
  moveByCharacter,
  moveByWord,
  moveToNeighbourBlock,
  type LogicalPosition,
  type SelectionTarget,
} from "../../../editor/markdown";

const paragraph = (blockId: string, text: string): SelectionTarget => ({ blockId, text, atomic: false, kind: "paragraph" });
const table = (blockId: string): SelectionTarget => ({ blockId, text: "| a |\n| --- |", atomic: true, kind: "table" });
const at = (blockId: string, offset: number): LogicalPosition => ({ blockId, offset });

describe("selections across blocks", () => {
  const targets: SelectionTarget[] = [
    paragraph("p1", "one **two** three"),
    { blockId: "h", text: "Title", atomic: false, kind: "heading2" },
    paragraph("p3", "*four* five"),
    table("t"),
    paragraph("p5", "six"),
  ];

  it("takes the middle of the first block, whole blocks between, and the start of the last", () => {
    const derived = deriveSelection(targets, { anchor: at("p1", 8), focus: at("p3", 3) });
    expect(derived).toMatchObject({
      direction: "forward",
      markdown: "**o** three\n\n## Title\n\n*fo*",
      beforeContent: "one **tw",
      afterContent: "ur* five",
      hasTable: false,
    });
    expect(derived?.blocks.map((b) => [b.blockId, b.start, b.end])).toEqual([
      ["p1", 8, 17],
      ["h", 0, 5],
      ["p3", 0, 3],
    ]);
  });

  it("copies nested list items where the import reads them back at their depth", () => {
    const item = (blockId: string, kind: string, text: string, indent: number): SelectionTarget => ({
      blockId,
      text,
      atomic: false,
      kind,
      properties: { indent, ordinal: 1 },
    });
    const list = [
      item("a", "orderedListItem", "one", 0),
      item("b", "orderedListItem", "two", 1),
      item("c", "unorderedListItem", "three", 2),
    ];
    const derived = deriveSelection(list, { anchor: at("a", 0), focus: at("c", 5) });
    expect(derived?.markdown).toBe("1. one\n\n   1. two\n\n      - three");
  });

  it("a backward selection has the same ranges", () => {
    const derived = deriveSelection(targets, { anchor: at("p3", 3), focus: at("p1", 8) });
    expect(derived?.direction).toBe("backward");
    expect(derived?.markdown).toBe("**o** three\n\n## Title\n\n*fo*");
  });

  it("widens the texts around the selection over whole formatting", () => {
    const derived = deriveSelection(targets, { anchor: at("p1", 6), focus: at("p3", 5) });
    expect(derived?.beforeContent).toBe("one ");
    expect(derived?.afterContent).toBe(" five");
  });

  it("a selection into a table that does not cover it leaves the table out", () => {
    const derived = deriveSelection(targets, { anchor: at("p3", 7), focus: at("t", 0) });
    expect(derived?.blocks.map((b) => b.blockId)).toEqual(["p3"]);
    expect(derived?.mutationBlocks.map((b) => b.blockId)).toEqual(["p3", "t"]);
    expect(derived?.markdown).toBe("five");
    expect(derived?.hasTable).toBe(false);
    expect(derived?.afterContent).toBe("");
  });

  it("a table wholly covered counts with its whole source", () => {
    const derived = deriveSelection(targets, { anchor: at("p3", 7), focus: at("p5", 1) });
    expect(derived?.blocks.map((b) => [b.blockId, b.start, b.end, b.whole])).toEqual([
      ["p3", 7, 11, false],
      ["t", 0, 13, true],
      ["p5", 0, 1, false],
    ]);
    expect(derived?.markdown).toBe("five\n\n| a |\n| --- |\n\ns");
    expect(derived?.hasTable).toBe(true);
  });

  it.each([
    ["equal positions", at("p1", 2), at("p1", 2)],
    ["a missing block", at("p1", 2), at("gone", 0)],
    ["a table's edges only", at("t", 1), at("t", 1)],
    ["clamped to the same place", at("p5", 3), at("p5", 99)],
  ])("%s give no selection", (_, anchor, focus) => {
    expect(deriveSelection(targets, { anchor, focus })).toBeNull();
  });

  it("blocks with empty ranges are dropped unless all are empty", () => {
    const derived = deriveSelection(targets, { anchor: at("p1", 17), focus: at("h", 0) });
    expect(derived?.blocks.map((b) => [b.blockId, b.start, b.end])).toEqual([
      ["p1", 17, 17],
      ["h", 0, 0],
    ]);
    expect(derived?.markdown).toBe("\n\n");
  });

  describe("legacy quoted tables", () => {
    const legacy: SelectionTarget[] = [
      paragraph("a", "before"),
      { blockId: "r1", text: "| x |", atomic: false, kind: "quote" },
      { blockId: "r2", text: "| --- |", atomic: false, kind: "quote" },
      paragraph("b", "after"),
    ];
    const runs = legacyTableRuns(legacy.map((t) => ({ id: t.blockId, kind: t.kind, source: t.text })));

    it.each([
      { name: "covering part of the run", anchor: at("a", 2), focus: at("r1", 5), selected: false },
      { name: "cutting into a row", anchor: at("a", 2), focus: at("r2", 3), selected: false },
      { name: "covering the whole run", anchor: at("a", 2), focus: at("b", 1), selected: true },
    ])("$name", ({ anchor, focus, selected }) => {
      expect(deriveSelection(legacy, { anchor, focus }, runs) !== null).toBe(selected);
    });

    it.each([
      { name: "backwards from after the run", anchor: at("b", 2), focus: at("r2", 3), direction: "backward", moved: at("r1", 0) },
      { name: "backwards from before the run", anchor: at("a", 1), focus: at("r2", 3), direction: "backward", moved: at("a", 6) },
      { name: "forwards from before the run", anchor: at("a", 1), focus: at("r1", 2), direction: "forward", moved: at("r2", 7) },
      { name: "forwards from after the run", anchor: at("b", 3), focus: at("r1", 2), direction: "forward", moved: at("b", 0) },
      { name: "outside the run", anchor: at("a", 1), focus: at("b", 2), direction: "forward", moved: at("b", 2) },
    ] as const)("a focus landing in the run moves $name", ({ anchor, focus, direction, moved }) => {
      expect(keepLegacyRunsWhole(legacy, runs, anchor, focus, direction)).toEqual(moved);
    });
  });
});

describe("caret movement across blocks", () => {
  const targets: SelectionTarget[] = [
    paragraph("cjk", "中文字符"),
    paragraph("latin", "hello brave_new world"),
    table("t"),
    paragraph("emoji", "a😀b"),
    paragraph("blank", "   "),
    paragraph("last", "end."),
  ];

  it.each([
    { name: "the previous word from the end of four CJK characters is one back", from: at("cjk", 4), to: at("cjk", 3) },
    { name: "the previous word from the end of two Latin words is the second word's start", from: at("latin", 21), to: at("latin", 16) },
    { name: "letters, digits and underscores are one word", from: at("latin", 15), to: at("latin", 6) },
    { name: "whitespace is skipped first", from: at("latin", 6), to: at("latin", 0) },
    { name: "from a block's start into the previous block's last word", from: at("latin", 0), to: at("cjk", 3) },
    { name: "into an atomic block as a character", from: at("emoji", 0), to: at("t", 1) },
    { name: "an atomic block steps back over itself", from: at("t", 1), to: at("t", 0) },
    { name: "from a whitespace-only block", from: at("last", 0), to: at("blank", 3) },
    { name: "punctuation is its own class", from: at("last", 4), to: at("last", 3) },
  ])("backwards: $name", ({ from, to }) => {
    expect(moveByWord(targets, from, "backward")).toEqual(to);
  });

  it.each([
    { name: "a CJK character is one word", from: at("cjk", 1), to: at("cjk", 2) },
    { name: "to the end of the word", from: at("latin", 0), to: at("latin", 5) },
    { name: "over whitespace to the end of the next word", from: at("latin", 5), to: at("latin", 15) },
    { name: "from a block's end into the next block's first word", from: at("cjk", 4), to: at("latin", 5) },
    { name: "from the end of the document nowhere", from: at("last", 4), to: null },
  ])("forwards: $name", ({ from, to }) => {
    expect(moveByWord(targets, from, "forward")).toEqual(to);
  });

  it.each([
    { from: at("emoji", 3), direction: "backward", to: at("emoji", 1) },
    { from: at("emoji", 1), direction: "forward", to: at("emoji", 3) },
    { from: at("emoji", 0), direction: "backward", to: at("t", 1) },
    { from: at("t", 1), direction: "forward", to: at("emoji", 0) },
    { from: at("t", 0), direction: "forward", to: at("t", 1) },
    { from: at("cjk", 0), direction: "backward", to: null },
    { from: at("last", 4), direction: "forward", to: null },
  ] as const)("a character $direction from $from.blockId:$from.offset", ({ from, direction, to }) => {
    expect(moveByCharacter(targets, from, direction)).toEqual(to);
  });

  it("moves to block and document edges and to neighbouring blocks", () => {
    expect(blockEdge(targets, at("latin", 3), "end")).toEqual(at("latin", 21));
    expect(blockEdge(targets, at("t", 0), "end")).toEqual(at("t", 1));
    expect(documentEdge(targets, "start")).toEqual(at("cjk", 0));
    expect(documentEdge(targets, "end")).toEqual(at("last", 4));
    expect(moveToNeighbourBlock(targets, at("latin", 10), "backward")).toEqual(at("cjk", 4));
    expect(moveToNeighbourBlock(targets, at("latin", 10), "forward")).toEqual(at("t", 1));
    expect(moveToNeighbourBlock(targets, at("emoji", 1), "backward")).toEqual(at("t", 0));
    expect(moveToNeighbourBlock(targets, at("cjk", 1), "backward")).toBeNull();
  });
});
