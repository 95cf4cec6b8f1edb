import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  footerLeft,
  groupExportBlocks,
  imageAlignClass,
  imageSizeClass,
  kExportFontFamily,
  listMarker,
  pageCountOf,
  type ExportBlock,
} from "../../export/exportLayout";

function block(id: string, kind: string, extra: Partial<ExportBlock> = {}): ExportBlock {
  return { id, kind, content: id, ...extra };
}

describe("quote runs", () => {
  const continuation = (id: string, originalMarkdown = ">\n") =>
    block(id, "paragraph", { content: "", markdownSource: ">", originalMarkdown });
  const cases: { name: string; blocks: ExportBlock[]; shape: string[] }[] = [
    { name: "consecutive quotes are one run", blocks: [block("a", "quote"), block("b", "quote")], shape: ["quote:a,b"] },
    {
      name: "an empty continuation joins its quote",
      blocks: [block("a", "quote"), continuation("c"), block("b", "quote")],
      shape: ["quote:a,c,b"],
    },
    {
      name: "a blank line after a quote starts a new run",
      blocks: [block("a", "quote", { originalMarkdown: "> a\n\n" }), block("b", "quote")],
      shape: ["quote:a", "quote:b"],
    },
    {
      name: "a blank line with spaces and tabs counts too",
      blocks: [block("a", "quote", { originalMarkdown: "> a\n \t\n" }), block("b", "quote")],
      shape: ["quote:a", "quote:b"],
    },
    {
      name: "another block between quotes splits them",
      blocks: [block("a", "quote"), block("p", "paragraph"), block("b", "quote")],
      shape: ["quote:a", "p", "quote:b"],
    },
    {
      name: "a paragraph whose text is not empty is not a continuation",
      blocks: [block("a", "quote"), block("x", "paragraph", { content: "x", markdownSource: ">" })],
      shape: ["quote:a", "x"],
    },
  ];
  it.each(cases)("$name", (c) => {
    const shape = groupExportBlocks(c.blocks).map((item) =>
      item.kind === "quoteRun" ? `quote:${item.blocks.map((b) => b.id).join(",")}` : item.block.id,
    );
    expect(shape).toStrictEqual(c.shape);
  });
});

describe("list markers", () => {
  const cases: [string, ExportBlock, string | null][] = [
    ["bullet", block("a", "unorderedListItem"), "•"],
    ["ordinal", block("a", "orderedListItem", { properties: { ordinal: 7 } }), "7."],
    ["ordinal missing", block("a", "orderedListItem"), "1."],
    ["checked to-do", block("a", "todo", { properties: { checked: true } }), "☒"],
    ["open to-do", block("a", "todo", { properties: { checked: false } }), "☐"],
    ["paragraph", block("a", "paragraph"), null],
  ];
  it.each(cases)("%s", (_name, input, marker) => expect(listMarker(input)).toBe(marker));

  it("an ordered item shows its place in its run", () => {
    expect(listMarker(block("a", "orderedListItem", { properties: { ordinal: 1 } }), 3)).toBe("3.");
  });
});

describe("pages and footers", () => {
  const counts: [number, number | string][] = [
    [505, 1],
    [595, 1],
    // One page as the zoomed page measures it (595.2, a whole pixel up).
    [596, 1],
    [597, 2],
    [1, 1],
    [3 * 595 - 45, 3],
    [2048 * 595, 2048],
    [2048 * 595 + 1, 2048],
    [2048 * 595 + 2, "PDF export page count is outside the supported range"],
    [0, "PDF export width is invalid"],
    [Number.NaN, "PDF export width is invalid"],
  ];
  it.each(counts)("a scroll width of %d gives %s", (width, expected) => {
    if (typeof expected === "number") expect(pageCountOf(width)).toBe(expected);
    else expect(() => pageCountOf(width)).toThrow(expected);
  });
  it("puts each footer at its page's left margin", () => {
    expect([0, 1, 2].map(footerLeft)).toStrictEqual([45, 640, 1235]);
  });
  it("falls back to centred, large pictures", () => {
    expect(imageAlignClass(block("i", "image", { properties: { imageAlign: "Left" } }))).toBe("is-align-center");
    expect(imageAlignClass(block("i", "image", { properties: { imageAlign: "right" } }))).toBe("is-align-right");
    expect(imageSizeClass(block("i", "image", { properties: { imageSize: "huge" } }))).toBe("is-size-large");
    expect(imageSizeClass(block("i", "image", { properties: { imageSize: "small" } }))).toBe("is-size-small");
  });
});

describe("the page's face", () => {
  it("is the one the diagrams are given", () => {
    const css = readFileSync(new URL("../../styles/export.css", import.meta.url), "utf8");
    const page = /\n\.document-export-page \{([^}]*)\}/.exec(css)?.[1] ?? "";
    expect(/font-family: ([^;]+);/.exec(page)?.[1]).toBe(kExportFontFamily);
  });
});
