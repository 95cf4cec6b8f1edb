import { describe, expect, it } from "vitest";
import { reuseUnchangedBlocks } from "../../workspace/blockReuse";
import type { Block, WorkspaceDocument } from "../../workspace/types";
import { fixtureBlock, fixtureDocument } from "../support/recordFixtures";

function block(id: string, extra: Partial<Block> = {}): Block {
  return fixtureBlock({ id, content: `text ${id}`, contentHash: `h-${id}`, markdownSource: `text ${id}`, ...extra });
}

function doc(blocks: Block[], id = "d1", revision = 1): WorkspaceDocument {
  return fixtureDocument({ id, title: "t", revision, blocks });
}

/** For each block of the result: "held" when it is the held object, "new" when it is the answer's. */
function provenance(held: WorkspaceDocument, answer: WorkspaceDocument): string[] {
  const result = reuseUnchangedBlocks(held, answer);
  return result.blocks.map((entry, index) => {
    if (held.blocks.includes(entry)) return "held";
    expect(entry).toBe(answer.blocks[index]);
    return "new";
  });
}

describe("reuseUnchangedBlocks", () => {
  const a = block("a");
  const b = block("b");
  const c = block("c");
  const cases: Array<[string, Block[], Block[], string[]]> = [
    [
      "one block saved: the others are held",
      [a, b, c],
      [block("a"), block("b", { contentHash: "h-b2", version: 2, content: "x" }), block("c")],
      ["held", "new", "held"],
    ],
    ["a new Markdown text under the same hash is taken", [a, b], [block("a", { markdownSource: "*text a*" }), block("b")], ["new", "held"]],
    ["a new version under the same hash is taken", [a, b], [block("a", { version: 2 }), block("b")], ["new", "held"]],
    ["a block without a hash is never held", [block("a", { contentHash: undefined })], [block("a", { contentHash: undefined })], ["new"]],
    [
      "an insertion shifts the rest, found by id",
      [a, b, c],
      [block("a"), block("n"), block("b"), block("c")],
      ["held", "new", "held", "held"],
    ],
    ["a deletion shifts the rest, found by id", [a, b, c], [block("a"), block("c")], ["held", "held"]],
    ["a kind change under the same hash is taken", [a], [block("a", { kind: "heading1" })], ["new"]],
  ];
  it.each(cases)("%s", (_name, held, answer, expected) => {
    expect(provenance(doc(held), doc(answer, "d1", 2))).toEqual(expected);
  });

  it("keeps the held list when every block is unchanged, and takes the rest of the answer", () => {
    const held = doc([a, b]);
    const answer = doc([block("a"), block("b")], "d1", 3);
    const result = reuseUnchangedBlocks(held, answer);
    expect(result.blocks).toBe(held.blocks);
    expect(result.revision).toBe(3);
  });

  it("leaves the answer alone without a held document of its id or with nothing to keep", () => {
    const answer = doc([block("a")]);
    expect(reuseUnchangedBlocks(undefined, answer)).toBe(answer);
    expect(reuseUnchangedBlocks(doc([a], "other"), answer)).toBe(answer);
    const changed = doc([block("a", { contentHash: "h-new" })]);
    expect(reuseUnchangedBlocks(doc([a]), changed)).toBe(changed);
  });
});
