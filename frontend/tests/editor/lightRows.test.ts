// Which rows of a long document exist: the first screen's at once, the rest in
// slices whose size follows the time a slice took, a block asked for (and the
// rows before it) at once, and the rows made so far kept across the edits.

import { describe, expect, it } from "vitest";
import type { EditorBlock } from "../../editor/editorTypes";
import { kFirstRows, LightRows, mayBeLight } from "../../editor/lightRows";

const paragraphs = (count: number, prefix = "b"): EditorBlock[] =>
  Array.from({ length: count }, (_, index) => ({ id: `${prefix}${index}`, kind: "paragraph", content: `第 ${index} 段`, version: 1 }));

function rows() {
  const host = { touched: [] as string[], changes: 0, touch: (id: string) => host.touched.push(id), changed: () => (host.changes += 1) };
  return { host, rows: new LightRows(host) };
}

describe("the rows of a long document", () => {
  it("makes the first screen's rows at once and the rest in slices that follow the time one took", () => {
    const { rows: made } = rows();
    made.setBlocks(paragraphs(5000));
    expect(made.built).toBe(kFirstRows);
    expect(made.complete()).toBe(false);
    made.grow(1000);
    const first = made.built - kFirstRows;
    expect(first).toBeGreaterThan(0);
    // A slice that took four times its budget: the next one is smaller; a quick one: larger, at most twice.
    made.grow(1200);
    const slow = made.built - kFirstRows - first;
    expect(slow).toBeLessThan(first);
    made.grow(1205);
    expect(made.built - kFirstRows - first - slow).toBe(slow * 2);
    for (let at = 1300; !made.complete(); at += 40) made.grow(at);
    expect(made.built).toBe(5000);
  });

  it("makes a block asked for and every row before it at once; a known block's row is not made twice", () => {
    const { host, rows: made } = rows();
    made.setBlocks(paragraphs(3000));
    expect(made.realize("b2500")).toBe(true);
    expect(made.built).toBe(2501);
    expect(host.touched).toEqual(["b2500"]);
    expect(made.realize("b2500")).toBe(false);
    expect(made.realize("b10")).toBe(false);
    expect(made.realize("missing")).toBe(false);
  });

  it.each([
    ["a block inserted while rows are still made", 500, 1],
    ["a block inserted once every row is made", 50, 1],
    ["a block deleted once every row is made", 50, -1],
  ])("keeps the rows made so far: %s", (_, count, delta) => {
    const { host, rows: made } = rows();
    const blocks = paragraphs(count);
    made.setBlocks(blocks);
    const before = made.built;
    const next = delta > 0 ? [...blocks.slice(0, 3), { ...blocks[0]!, id: "new" }, ...blocks.slice(3)] : blocks.slice(1);
    made.setBlocks(next);
    expect(made.built).toBe(Math.min(next.length, before + delta));
    expect(made.complete()).toBe(before >= count);
    // The new block is the person's: its row is whole (it is not touched, it renders for the first time).
    if (delta > 0) expect(made.realize("new")).toBe(false);
    expect(host.touched).toEqual([]);
  });

  it("makes a few new blocks whole at once, thousands (a long paste) as they are needed", () => {
    const { rows: made } = rows();
    const blocks = paragraphs(3000);
    made.setBlocks(blocks);
    made.setBlocks([...paragraphs(2, "few"), ...blocks]);
    expect(made.realize("few1")).toBe(false);
    made.setBlocks([...paragraphs(2, "few"), ...paragraphs(1000, "many"), ...blocks]);
    expect(made.built).toBe(kFirstRows + 1002);
    expect(made.realize("many999")).toBe(true);
  });

  it.each([
    [{ kind: "paragraph", content: "文字" }, true],
    [{ kind: "heading2", content: "标题" }, true],
    [{ kind: "orderedListItem", content: "项" }, true],
    [{ kind: "paragraph", content: "", markdownSource: ">" }, false],
    [{ kind: "quote", content: "引" }, false],
    [{ kind: "todo", content: "办" }, false],
    [{ kind: "codeBlock", content: "x" }, false],
    [{ kind: "table", content: "| a |" }, false],
    [{ kind: "image", content: "" }, false],
  ])("a %o block's row may be light: %s", (fields, light) => {
    expect(mayBeLight({ id: "x", version: 1, ...fields })).toBe(light);
  });
});
