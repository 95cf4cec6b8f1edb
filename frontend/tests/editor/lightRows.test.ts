// @vitest-environment jsdom
// Which rows of a long document exist: the first screen's at once, the rows a
// gap in view stands for, a block asked for (and the rows around it), and the
// rows made so far kept across the edits; and the row in view kept in place.

import { describe, expect, it, vi } from "vitest";
import type { EditorBlock } from "../../editor/editorTypes";
import { kFirstRows, kRealizeMargin, LightRows, mayBeLight, rowTop } from "../../editor/lightRows";

const paragraphs = (count: number, prefix = "b"): EditorBlock[] =>
  Array.from({ length: count }, (_, index) => ({ id: `${prefix}${index}`, kind: "paragraph", content: `第 ${index} 段`, version: 1 }));

function rows() {
  const host = { touched: [] as string[], changes: 0, touch: (id: string) => host.touched.push(id), changed: () => (host.changes += 1) };
  return { host, rows: new LightRows(host) };
}

describe("the rows of a long document", () => {
  const madeCount = (made: LightRows, blocks: readonly EditorBlock[]) => blocks.filter((block) => made.isMade(block.id)).length;

  it("makes the first screen's rows at once and no other row until it is seen or asked for", () => {
    const { rows: made } = rows();
    const blocks = paragraphs(5000);
    made.setBlocks(blocks);
    expect(madeCount(made, blocks)).toBe(kFirstRows);
    expect(made.isMade(`b${kFirstRows - 1}`) && !made.isMade(`b${kFirstRows}`)).toBe(true);
    // A new list of the same blocks (a saved edit) makes nothing more.
    made.setBlocks(blocks.map((block) => ({ ...block })));
    expect(madeCount(made, blocks)).toBe(kFirstRows);
  });

  it("makes a block asked for with the rows around it, leaving the rows between in a gap", () => {
    const { host, rows: made } = rows();
    const blocks = paragraphs(3000);
    made.setBlocks(blocks);
    expect(made.realize("b2500")).toBe(true);
    const reach = Math.ceil(kRealizeMargin / made.estimate);
    expect(made.isMade(`b${2500 - reach}`) && made.isMade(`b${2500 + reach}`)).toBe(true);
    expect(made.isMade(`b${2500 - reach - 1}`) || made.isMade(`b${2500 + reach + 1}`) || made.isMade("b1000")).toBe(false);
    expect(host.touched).toEqual(["b2500"]);
    expect(made.realize("b2500")).toBe(false);
    expect(made.realize("b5")).toBe(false);
    expect(made.realize("missing")).toBe(false);
    expect(madeCount(made, blocks)).toBe(kFirstRows + 2 * reach + 1);
    expect(made.gapHeight({ from: 10, to: 20 })).toBe(Math.round(10 * made.estimate));
  });

  it.each([
    ["a block inserted in a long document", 500, 1],
    ["a block inserted in a short one", 40, 1],
    ["a block deleted in a short one", 40, -1],
  ])("keeps the rows made so far: %s", (_, count, delta) => {
    const { host, rows: made } = rows();
    const blocks = paragraphs(count);
    made.setBlocks(blocks);
    const before = madeCount(made, blocks);
    const next = delta > 0 ? [...blocks.slice(0, 3), { ...blocks[0]!, id: "new" }, ...blocks.slice(3)] : blocks.slice(1);
    made.setBlocks(next);
    expect(madeCount(made, next)).toBe(Math.min(next.length, before + delta));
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
    const pasted = [...paragraphs(2, "few"), ...paragraphs(1000, "many"), ...blocks];
    made.setBlocks(pasted);
    expect(madeCount(made, pasted)).toBe(kFirstRows + 2);
    expect(made.realize("many999")).toBe(true);
  });

  /**
   * A stage 700 px tall at the window's top scrolled to `scrollTop`, over an editor whose children
   * stand at the content offsets given (rows of 30 px; a gap as tall as its rows at the estimate).
   */
  function laidOut(made: LightRows, children: { id?: string; gap?: [number, number]; at: number; height: number }[], scrollTop: number) {
    const stage = { scrollTop, getBoundingClientRect: () => ({ top: 0, bottom: 700 }), addEventListener() {}, removeEventListener() {} };
    const elements = children.map((child) => ({
      dataset: child.gap ? { gapFrom: String(child.gap[0]), gapTo: String(child.gap[1]) } : { blockId: child.id },
      at: child.at,
      getBoundingClientRect() {
        return { top: this.at - stage.scrollTop, bottom: this.at + child.height - stage.scrollTop };
      },
      isConnected: true,
    }));
    const editor = { children: elements, getBoundingClientRect: () => ({ top: 0, bottom: 700 }) };
    made.watch(editor as unknown as HTMLElement, stage as unknown as Element);
    return { stage, elements };
  }

  it("makes the rows a gap hides where the stage shows it, at the estimated height, with the margin around", () => {
    const { rows: made } = rows();
    const blocks = paragraphs(1000);
    made.setBlocks(blocks);
    const first = Array.from({ length: kFirstRows }, (_, index) => ({ id: `b${index}`, at: index * 30, height: 30 }));
    const gapTop = kFirstRows * 30;
    laidOut(made, [...first, { gap: [kFirstRows, 1000], at: gapTop, height: (1000 - kFirstRows) * 30 }], 15000);
    made.scan();
    const from = kFirstRows + Math.floor((15000 - kRealizeMargin - gapTop) / 30);
    const to = kFirstRows + Math.ceil((15000 + 700 + kRealizeMargin - gapTop) / 30);
    expect(madeCount(made, blocks)).toBe(kFirstRows + (to - from));
    expect([made.isMade(`b${from - 1}`), made.isMade(`b${from}`), made.isMade(`b${to - 1}`), made.isMade(`b${to}`)]).toEqual([
      false,
      true,
      true,
      false,
    ]);
    // Made whole at once: they are in view.
    expect(made.isLight(blocks[from]!)).toBe(false);
  });

  it.each([
    ["becomes light again", false],
    ["stays whole while the person is in it", true],
  ])("a whole row the stage has left far behind %s", (_, held) => {
    const { host, rows: made } = rows();
    Object.assign(host, { holdsRow: (id: string) => held && id === "b900" });
    const blocks = paragraphs(1000);
    made.setBlocks(blocks);
    made.realize("b900");
    // Every row made, the stage at the top: b900 lies far below, the first rows in view.
    laidOut(
      made,
      blocks.map((block, index) => ({ id: block.id, at: index * 30, height: 30 })),
      0,
    );
    expect(made.isLight(blocks[900]!)).toBe(false);
    host.touched.length = 0;
    made.scan();
    expect(made.isLight(blocks[900]!)).toBe(!held);
    expect(host.touched).toEqual(held ? [] : ["b900"]);
    // The rows in view and within twice the margin below it stay whole.
    const reach = Math.ceil(kRealizeMargin / made.estimate);
    const lastNear = Math.ceil((700 + kRealizeMargin) / 30) - 1;
    expect(made.isLight(blocks[10]!) || made.isLight(blocks[Math.min(lastNear + reach, kFirstRows - 1)]!)).toBe(false);
  });

  it("puts the row first in view back where it stood once rows made above it moved it", () => {
    const { rows: made } = rows();
    const blocks = paragraphs(1000);
    made.setBlocks(blocks);
    const children = [
      ...Array.from({ length: kFirstRows }, (_, index) => ({ id: `b${index}`, at: index * 30, height: 30 })),
      { gap: [kFirstRows, 500] as [number, number], at: kFirstRows * 30, height: (500 - kFirstRows) * 30 },
      ...Array.from({ length: 100 }, (_, index) => ({ id: `b${500 + index}`, at: 15000 + index * 30, height: 30 })),
    ];
    const { stage, elements } = laidOut(made, children, 15300);
    expect(made.realize("b300")).toBe(true);
    // The rows made in the gap came out 4 px taller each than the estimate.
    const moved = 81 * 4;
    for (const element of elements.slice(kFirstRows + 1)) element.at += moved;
    made.settle();
    expect(stage.scrollTop).toBe(15300 + moved);
    // Once only: a render that moved nothing leaves the stage alone.
    made.settle();
    expect(stage.scrollTop).toBe(15300 + moved);
  });

  it("places a block by its row when made, else by the gap that stands for it", () => {
    vi.stubGlobal("CSS", { escape: (value: string) => value });
    const editor = document.createElement("div");
    editor.innerHTML = `<div data-block-id="a"></div><div class="row-gap" data-gap-from="1" data-gap-to="11"></div>`;
    const [row, gap] = [...editor.children] as HTMLElement[];
    row!.getBoundingClientRect = () => ({ top: 40, height: 30 }) as DOMRect;
    gap!.getBoundingClientRect = () => ({ top: 70, height: 300 }) as DOMRect;
    expect([rowTop(editor, "a", 0), rowTop(editor, "x", 1), rowTop(editor, "y", 6), rowTop(editor, "z", 11)]).toEqual([40, 70, 220, null]);
    vi.unstubAllGlobals();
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
