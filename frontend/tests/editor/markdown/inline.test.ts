import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { headingPlainText, parseInline, renderInline, renderedText, type InlineNode } from "../../../editor/markdown";
import { kUnicodePunctuation } from "../../../editor/markdown/unicodePunctuation";

// A compact picture of a parse: kind, whole range, content range, children.
type Shape = [string, number, number, number, number, ...Shape[]];

function shape(node: InlineNode): Shape {
  return [node.kind, node.start, node.end, node.contentStart, node.contentEnd, ...node.children.map(shape)];
}

describe("parsing inline Markdown with source ranges", () => {
  const cases: Array<{ name: string; source: string; nodes: Shape[] }> = [
    {
      name: "a strong word between plain words",
      source: "one **two** three",
      nodes: [
        ["text", 0, 4, 0, 4],
        ["strong", 4, 11, 6, 9, ["text", 6, 9, 6, 9]],
        ["text", 11, 17, 11, 17],
      ],
    },
    {
      name: "a strong span ending in an emphasised word closes at the last two asterisks",
      source: "**bold *word***",
      nodes: [["strong", 0, 15, 2, 13, ["text", 2, 7, 2, 7], ["emphasis", 7, 13, 8, 12, ["text", 8, 12, 8, 12]]]],
    },
    { name: "snake_case never opens emphasis", source: "snake_case_name", nodes: [["text", 0, 15, 0, 15]] },
    { name: "three underscores stay text", source: "___", nodes: [["text", 0, 3, 0, 3]] },
    {
      name: "underscores at word edges open emphasis",
      source: "_a snake_case_",
      nodes: [["emphasis", 0, 14, 1, 13, ["text", 1, 13, 1, 13]]],
    },
    {
      name: "a strong span inside emphasis is stepped over by the emphasis closer",
      source: "*a **b** c*",
      nodes: [["emphasis", 0, 11, 1, 10, ["text", 1, 3, 1, 3], ["strong", 3, 8, 5, 6, ["text", 5, 6, 5, 6]], ["text", 8, 10, 8, 10]]],
    },
    {
      name: "strikethrough",
      source: "~~gone~~",
      nodes: [["strikethrough", 0, 8, 2, 6, ["text", 2, 6, 2, 6]]],
    },
    {
      name: "inline code with padding spaces: the content leaves one space out on each side",
      source: "`` `x` ``",
      nodes: [["inlineCode", 0, 9, 3, 6]],
    },
    {
      name: "a closer inside a code span does not close emphasis",
      source: "*a `*` b*",
      nodes: [["emphasis", 0, 9, 1, 8, ["text", 1, 3, 1, 3], ["inlineCode", 3, 6, 4, 5], ["text", 6, 8, 6, 8]]],
    },
    {
      name: "an escaped asterisk is text",
      source: "\\*a*",
      nodes: [["text", 0, 4, 0, 4]],
    },
    {
      name: "a line feed is a soft break",
      source: "a\nb",
      nodes: [
        ["text", 0, 1, 0, 1],
        ["softBreak", 1, 2, 1, 2],
        ["text", 2, 3, 2, 3],
      ],
    },
    {
      name: "an unmatched backtick run is text as a whole",
      source: "``a`",
      nodes: [["text", 0, 4, 0, 4]],
    },
  ];

  it.each(cases)("$name", ({ source, nodes }) => {
    expect(parseInline(source).map(shape)).toEqual(nodes);
  });

  const links = [
    { source: "[docs](https://example.com/a)", kind: "link", destination: "https://example.com/a", title: "", content: [1, 5] },
    { source: '[t](https://e.com "A title")', kind: "link", destination: "https://e.com", title: "A title", content: [1, 2] },
    { source: "[t](x 'single')", kind: "link", destination: "x", title: "single", content: [1, 2] },
    { source: "![alt](a(1).png)", kind: "image", destination: "a(1).png", title: "", content: [2, 5] },
    { source: "[ref](orvo-doc:abc)", kind: "link", destination: "orvo-doc:abc", title: "", content: [1, 4] },
    { source: "[t](  )", kind: "link", destination: "", title: "", content: [1, 2] },
  ];

  it.each(links)("link $source", ({ source, kind, destination, title, content }) => {
    const [node] = parseInline(source);
    expect(node).toMatchObject({ kind, start: 0, end: source.length, destination, title });
    expect([node?.contentStart, node?.contentEnd]).toEqual(content);
  });
});

describe("the rendering's text is the source", () => {
  const sources = [
    "one **two** three",
    "**bold *word***",
    "snake_case_name and ___",
    "*a **b** c* ~~d~~ `e` ``f`g``",
    '[label *em*](https://example.com "t") ![i](p.png)',
    "\\*escaped\\* and a\\\nbreak",
    "[ref](orvo-source:s-1) [unclosed",
    "CJK 中文**粗体**文字 😀 *表情*",
    "",
  ];

  it.each(sources)("%j", (source) => {
    const nodes = parseInline(source);
    // The top level covers the source without gaps, and so does every content.
    const covers = (list: readonly InlineNode[], from: number, to: number): boolean => {
      let at = from;
      for (const node of list) {
        if (node.start !== at) return false;
        if (node.children.length > 0 && !covers(node.children, node.contentStart, node.contentEnd)) return false;
        at = node.end;
      }
      return at === to;
    };
    expect(covers(nodes, 0, source.length)).toBe(true);
    expect(renderedText(renderInline(source))).toBe(source);
  });
});

describe("plain text of a heading", () => {
  it.each([
    ["# not a prefix here: **Bold** and `code`", "# not a prefix here: Bold and code"],
    ["  spaced\n  *out*  ", "spaced out"],
    ["[link *label*](u) \\*x\\*", "link label *x*"],
    ["snake_case", "snake_case"],
  ])("%j", (source, text) => {
    expect(headingPlainText(source)).toBe(text);
  });
});

describe("emphasis read by CommonMark's flanking rules", () => {
  // A closing run between punctuation and a letter closes nothing; an opening one between a letter
  // and punctuation opens nothing; Unicode punctuation (P and S) counts as ASCII punctuation does.
  it.each<{ source: string; nodes: Shape[] }>([
    { source: "**注意：**这里", nodes: [["text", 0, 9, 0, 9]] },
    {
      source: "**注意**：这里",
      nodes: [
        ["strong", 0, 6, 2, 4, ["text", 2, 4, 2, 4]],
        ["text", 6, 9, 6, 9],
      ],
    },
    { source: "请看**《线》**书", nodes: [["text", 0, 10, 0, 10]] },
    {
      source: "请看《**线**》书",
      nodes: [
        ["text", 0, 3, 0, 3],
        ["strong", 3, 8, 5, 6, ["text", 5, 6, 5, 6]],
        ["text", 8, 10, 8, 10],
      ],
    },
    { source: "价格**￥20**起", nodes: [["text", 0, 10, 0, 10]] },
    { source: "~a~", nodes: [["strikethrough", 0, 3, 1, 2, ["text", 1, 2, 1, 2]]] },
    { source: "~~~a~~~", nodes: [["text", 0, 7, 0, 7]] },
    { source: "~a~~", nodes: [["text", 0, 4, 0, 4]] },
    { source: "__下划线__中文", nodes: [["text", 0, 9, 0, 9]] },
    { source: "***a***", nodes: [["emphasis", 0, 7, 1, 6, ["strong", 1, 6, 3, 4, ["text", 3, 4, 3, 4]]]] },
    // The rule of three: "*foo**bar**baz*" is one emphasis around a strong span.
    {
      source: "*a**b**c*",
      nodes: [["emphasis", 0, 9, 1, 8, ["text", 1, 2, 1, 2], ["strong", 2, 7, 4, 5, ["text", 4, 5, 4, 5]], ["text", 7, 8, 7, 8]]],
    },
    {
      source: "*a **b*",
      nodes: [
        ["text", 0, 4, 0, 4],
        ["emphasis", 4, 7, 5, 6, ["text", 5, 6, 5, 6]],
      ],
    },
    // Code spans, autolinks and raw HTML bind before emphasis.
    {
      source: "*a `*`",
      nodes: [
        ["text", 0, 3, 0, 3],
        ["inlineCode", 3, 6, 4, 5],
      ],
    },
    { source: '*<a href="*">', nodes: [["text", 0, 13, 0, 13]] },
    {
      source: "*<http://a*b>",
      nodes: [
        ["text", 0, 1, 0, 1],
        ["link", 1, 13, 2, 12, ["text", 2, 12, 2, 12]],
      ],
    },
    {
      source: "[*a](u)*",
      nodes: [
        ["link", 0, 7, 1, 3, ["text", 1, 3, 1, 3]],
        ["text", 7, 8, 7, 8],
      ],
    },
  ])("$source", ({ source, nodes }) => {
    expect(parseInline(source).map(shape)).toEqual(nodes);
  });

  it("an autolink is a link to its address", () => {
    expect(parseInline("<a@b.cn>")[0]).toMatchObject({ kind: "link", destination: "mailto:a@b.cn", contentStart: 1, contentEnd: 7 });
  });

  it("a heading's text opens with no link reference definitions", () => {
    const source = "[a]: https://e.org\n[a]";
    expect(parseInline(source).some((node) => node.kind === "link")).toBe(true);
    expect(parseInline(source, { definitions: false }).some((node) => node.kind === "link")).toBe(false);
  });

  it("counts as punctuation exactly what the core's table does", () => {
    // The table is generated with the core's (core/commonmark/generate_tables.py): both list the same ranges.
    const cpp = readFileSync(new URL("../../../../core/commonmark/unicode_tables.cpp", import.meta.url), "utf8");
    const table = cpp.slice(cpp.indexOf("kPunctuation[]"));
    const ranges = [...table.matchAll(/\{0x([0-9A-F]+), 0x([0-9A-F]+)\}/gu)].flatMap((match) => [
      parseInt(match[1]!, 16),
      parseInt(match[2]!, 16),
    ]);
    expect(ranges.length).toBeGreaterThan(600);
    expect([...kUnicodePunctuation]).toEqual(ranges);
  });
});
