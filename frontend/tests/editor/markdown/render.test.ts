import { describe, expect, it } from "vitest";
import {
  renderInline,
  renderedHtml,
  sourceOffsetOf,
  sourceOffsetOfChildIndex,
  textNodeLengths,
  textNodePositionOf,
  visibleText,
  type RenderedElement,
} from "../../../editor/markdown";

describe("rendering with marker spans and data ranges", () => {
  it("draws a strong span with its delimiters as hidden markers", () => {
    const [before, strong, after] = renderInline("a **b** c");
    expect(before).toBe("a ");
    expect(after).toBe(" c");
    expect(strong).toEqual({
      tag: "strong",
      classes: ["markdown-node", "markdown-strong"],
      dataset: { markdownRange: "2:7", markdownContentRange: "4:5" },
      children: [
        { tag: "span", classes: ["markdown-marker"], dataset: {}, ariaHidden: true, children: ["**"] },
        "b",
        { tag: "span", classes: ["markdown-marker"], dataset: {}, ariaHidden: true, children: ["**"] },
      ],
    });
  });

  const elements = [
    { source: "*e*", tag: "em", classes: ["markdown-node", "markdown-emphasis"], title: undefined },
    { source: "~~s~~", tag: "del", classes: ["markdown-node", "markdown-strikethrough"], title: undefined },
    { source: "`c`", tag: "code", classes: ["markdown-node", "markdown-inlineCode"], title: undefined },
    { source: "[l](https://e.com)", tag: "span", classes: ["markdown-node", "markdown-link"], title: "https://e.com" },
    { source: "![i](p.png)", tag: "span", classes: ["markdown-node", "markdown-image"], title: "p.png" },
  ];

  it.each(elements)("$source", ({ source, tag, classes, title }) => {
    const [element] = renderInline(source) as RenderedElement[];
    expect(element?.tag).toBe(tag);
    expect(element?.classes).toEqual(classes);
    expect(element?.title).toBe(title);
  });

  it("marks references with their kind, id and status", () => {
    const statuses: Record<string, { status: string; statusText: string }> = {
      "document:d1": { status: "archived", statusText: "已归档文档" },
    };
    const [doc, , source] = renderInline("[D](orvo-doc:d1) [S](orvo-source:s2)", {
      describeReference: (kind, id) => statuses[`${kind}:${id}`],
    }) as RenderedElement[];
    expect(doc?.classes).toEqual([
      "markdown-node",
      "markdown-link",
      "markdown-reference",
      "reference-document",
      "reference-status-archived",
    ]);
    expect(doc?.dataset).toMatchObject({ markdownDestination: "orvo-doc:d1", referenceKind: "document", referenceId: "d1" });
    expect(doc?.title).toBe("文档 · 已归档文档");
    expect(source?.classes).toContain("reference-status-missing");
    expect(source?.title).toMatch(/^工作区资料 · /u);
  });

  it("an ordinary link with an invalid reference id is no reference", () => {
    const [link] = renderInline("[x](orvo-doc:bad!id)") as RenderedElement[];
    expect(link?.classes).not.toContain("markdown-reference");
  });

  it("the visible text leaves the markers out", () => {
    expect(visibleText(renderInline("[a **b**](u) `c`"))).toBe("a b c");
  });

  it("writes HTML with escaped text and attributes", () => {
    expect(renderedHtml(renderInline('<b> & **"x"**'))).toBe(
      '&lt;b&gt; &amp; <strong class="markdown-node markdown-strong" data-markdown-range="6:13" data-markdown-content-range="8:11">' +
        '<span class="markdown-marker" aria-hidden="true">**</span>&quot;x&quot;<span class="markdown-marker" aria-hidden="true">**</span></strong>',
    );
  });
});

describe("offsets between text nodes and the source", () => {
  // "a **b** c" renders as the text nodes "a ", "**", "b", "**", " c".
  const lengths = textNodeLengths(renderInline("a **b** c"));

  it("lists the text nodes", () => {
    expect(lengths).toEqual([2, 2, 1, 2, 2]);
  });

  it.each([
    { index: 0, offset: 0, source: 0 },
    { index: 1, offset: 1, source: 3 },
    { index: 2, offset: 1, source: 5 },
    { index: 4, offset: 2, source: 9 },
  ])("text node $index at $offset is source offset $source", ({ index, offset, source }) => {
    expect(sourceOffsetOf(lengths, index, offset)).toBe(source);
  });

  it.each([
    { source: 0, position: { index: 0, offset: 0 } },
    { source: 2, position: { index: 0, offset: 2 } },
    { source: 3, position: { index: 1, offset: 1 } },
    { source: 5, position: { index: 2, offset: 1 } },
    { source: 9, position: { index: 4, offset: 2 } },
    { source: 40, position: { index: -1, offset: 0 } },
  ])("source offset $source", ({ source, position }) => {
    expect(textNodePositionOf(lengths, source)).toEqual(position);
  });

  it("counts a child index by the text of the children before it", () => {
    // The element's children: "a ", <strong> (5 code units), " c".
    expect(sourceOffsetOfChildIndex([2, 5, 2], 2)).toBe(7);
  });

  it("counts UTF-16 code units", () => {
    expect(textNodeLengths(renderInline("😀**中**"))).toEqual([2, 2, 1, 2]);
  });
});
