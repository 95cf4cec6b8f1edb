import { describe, expect, it } from "vitest";
import { neighbourIndex, textNeighbourIndex } from "../../editor/caret";
import type { EditorCore } from "../../editor/editorCore";
import type { LegacyTableRun } from "../../editor/markdown";

/** Six blocks: b hidden (a replacement runs), c and d one legacy quoted-table run. */
function fixture(): EditorCore {
  const blocks = ["a", "b", "c", "d", "e", "f"].map((id) => ({ id, kind: "paragraph", content: id }));
  const run = { blockIds: ["c", "d"], startIndex: 2, endIndex: 4 } as unknown as LegacyTableRun;
  return {
    blocks,
    hidden: new Set(["b"]),
    legacyRuns: new Map([
      ["c", run],
      ["d", run],
    ]),
  } as unknown as EditorCore;
}

describe("the neighbouring block of the caret", () => {
  it.each([
    ["after a: past the hidden b", 0, 1, 2],
    ["before c: past the hidden b", 2, -1, 0],
    ["before a: out of the document", 0, -1, -1],
    ["after f: out of the document", 5, 1, 6],
    ["after c: d, inside the run", 2, 1, 3],
  ] as const)("shown blocks, %s", (_name, index, step, expected) => {
    expect(neighbourIndex(fixture(), index, step)).toBe(expected);
  });

  it.each([
    ["after a: past the hidden b and the run", 0, 1, 4],
    ["before e: past the run and the hidden b", 4, -1, 0],
    ["after e", 4, 1, 5],
    ["before a: none", 0, -1, -1],
    ["after f: none", 5, 1, 6],
  ] as const)("blocks that take text, %s", (_name, index, step, expected) => {
    expect(textNeighbourIndex(fixture(), index, step)).toBe(expected);
  });
});
