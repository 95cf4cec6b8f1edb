import { describe, expect, it } from "vitest";
import {
  blockMarkdown,
  escapeLinkLabel,
  kTableTemplate,
  legacyTableRuns,
  linkAt,
  linkDestination,
  ListNesting,
  parseReferenceDestination,
  parseTable,
  referenceLink,
  removeLink,
  serialiseTable,
  writeLink,
  type BlockMarkdownInput,
  type LegacyBlockInput,
} from "../../../editor/markdown";

describe("Markdown of a whole block", () => {
  const cases: Array<[BlockMarkdownInput, string]> = [
    [{ kind: "paragraph", source: "text" }, "text"],
    [{ kind: "heading1", source: "T" }, "# T"],
    [{ kind: "heading6", source: "T" }, "###### T"],
    [{ kind: "unorderedListItem", source: "a", properties: { indent: 2 } }, "    - a"],
    [{ kind: "orderedListItem", source: "b", properties: { ordinal: 3 } }, "3. b"],
    [{ kind: "orderedListItem", source: "b" }, "1. b"],
    [{ kind: "todo", source: "c", properties: { checked: true, indent: 1 } }, "  - [x] c"],
    [{ kind: "todo", source: "c" }, "- [ ] c"],
    [{ kind: "quote", source: "q" }, "> q"],
    [{ kind: "quote", source: "q", properties: { indent: 3 } }, "> q"],
    [{ kind: "codeBlock", source: "x = 1\ny = 2", properties: { language: "py" } }, "```py\nx = 1\ny = 2\n```"],
    [{ kind: "codeBlock", source: "" }, "```\n\n```"],
    [{ kind: "thematicBreak", source: "***" }, "---"],
    [{ kind: "table", source: "| a |\n| --- |" }, "| a |\n| --- |"],
  ];

  it.each(cases)("%j", (block, markdown) => {
    expect(blockMarkdown(block)).toBe(markdown);
  });
});

describe("Markdown of several blocks", () => {
  const item = (kind: string, source: string, indent: number, ordinal = 1): BlockMarkdownInput => ({
    kind,
    source,
    properties: { indent, ordinal, checked: false },
  });
  const written = (blocks: BlockMarkdownInput[]) => {
    const nesting = new ListNesting();
    return blocks.map((block) => blockMarkdown(block, nesting));
  };

  // As the application's Markdown export places them, which its import reads back at their depth
  // and CommonMark readers nest as the window does.
  it.each([
    {
      name: "under bullets, two spaces a level",
      blocks: [item("unorderedListItem", "a", 0), item("unorderedListItem", "b", 1), item("todo", "c", 2)],
      lines: ["- a", "  - b", "    - [ ] c"],
    },
    {
      name: "under numbered items and to-dos, the parent's own width",
      blocks: [
        item("orderedListItem", "a", 0),
        item("orderedListItem", "b", 1, 10),
        item("todo", "c", 2),
        item("unorderedListItem", "d", 3),
      ],
      lines: ["1. a", "   10. b", "       - [ ] c", "         - d"],
    },
    {
      name: "a depth jump two spaces a level past the parent's text",
      blocks: [item("orderedListItem", "a", 0), item("unorderedListItem", "b", 3)],
      lines: ["1. a", "       - b"],
    },
    {
      name: "nothing open after another block, an empty item or a number of ten digits",
      blocks: [
        item("orderedListItem", "a", 0),
        { kind: "paragraph", source: "p" },
        item("unorderedListItem", "b", 1),
        item("orderedListItem", "", 0),
        item("unorderedListItem", "c", 1),
        item("orderedListItem", "x", 0, 1234567890),
        item("unorderedListItem", "d", 1),
      ],
      lines: ["1. a", "p", "  - b", "1. ", "  - c", "1234567890. x", "  - d"],
    },
  ])("$name", ({ blocks, lines }) => {
    expect(written(blocks)).toEqual(lines);
  });
});

describe("pipe tables", () => {
  it("parses the template and writes it back unchanged", () => {
    const table = parseTable(kTableTemplate);
    expect(table).toEqual({
      alignments: ["none", "none"],
      rows: [
        ["列 1", "列 2"],
        ["", ""],
        ["", ""],
      ],
    });
    expect(table && serialiseTable(table)).toBe(kTableTemplate);
  });

  it.each([
    {
      name: "alignments, escaped pipes and CRLF",
      source: "  | a | b \\| c | d | e |\r\n|:---|:---:|---:|----|\r\n| 1 | 2 | 3 | 4 |  ",
      table: {
        alignments: ["left", "center", "right", "none"],
        rows: [
          ["a", "b | c", "d", "e"],
          ["1", "2", "3", "4"],
        ],
      },
      written: "| a | b \\| c | d | e |\n| :--- | :---: | ---: | --- |\n| 1 | 2 | 3 | 4 |",
    },
    {
      name: "without outer pipes",
      source: "a | b\n--- | ---\nc | d",
      table: {
        alignments: ["none", "none"],
        rows: [
          ["a", "b"],
          ["c", "d"],
        ],
      },
      written: "| a | b |\n| --- | --- |\n| c | d |",
    },
  ])("$name", ({ source, table, written }) => {
    const parsed = parseTable(source);
    expect(parsed).toEqual(table);
    expect(parsed && serialiseTable(parsed)).toBe(written);
  });

  it.each([
    ["one line", "| a | b |"],
    ["fewer than three dashes", "| a | b |\n| -- | --- |"],
    ["a separator cell that is not dashes", "| a |\n| x-- |"],
    ["a separator with another cell count", "| a | b |\n| --- |"],
    ["a row with another cell count", "| a | b |\n| --- | --- |\n| 1 |"],
    ["a lone colon", "| a |\n| : |"],
  ])("%s is not a table", (_, source) => {
    expect(parseTable(source)).toBeNull();
  });

  it("writes pipes and line feeds inside cells safely, and a header of empty cells without rows", () => {
    expect(serialiseTable({ alignments: ["right"], rows: [["a|b"], ["x\ny"]] })).toBe("| a\\|b |\n| ---: |\n| x y |");
    expect(serialiseTable({ alignments: ["none", "center"], rows: [] })).toBe("|  |  |\n| --- | :---: |");
  });
});

describe("legacy quoted tables", () => {
  const quote = (id: string, source: string, originalMarkdown?: string | null): LegacyBlockInput => ({
    id,
    kind: "quote",
    source,
    originalMarkdown: originalMarkdown ?? null,
  });
  const paragraph = (id: string, source: string): LegacyBlockInput => ({ id, kind: "paragraph", source });

  it("finds a run of quoted rows and grows it while it still parses", () => {
    const runs = legacyTableRuns([
      paragraph("p", "before"),
      quote("h", " | a | b | "),
      quote("s", "| --- | --- |"),
      quote("r1", "| 1 | 2 |"),
      quote("r2", "| 3 | 4 | 5 |"),
      paragraph("q", "after"),
    ]);
    expect(runs).toEqual([
      {
        startIndex: 1,
        endIndex: 4,
        blockIds: ["h", "s", "r1"],
        source: "| a | b |\n| --- | --- |\n| 1 | 2 |",
        quotedSource: "> | a | b |\n> | --- | --- |\n> | 1 | 2 |",
        table: {
          alignments: ["none", "none"],
          rows: [
            ["a", "b"],
            ["1", "2"],
          ],
        },
      },
    ]);
  });

  it.each([
    {
      name: "a blank line after the previous quote separates the rows",
      blocks: [quote("h", "| a |", "> | a |\n\n"), quote("s", "| --- |")],
      ids: [],
    },
    {
      name: "a blank line with trailing spaces separates too",
      blocks: [quote("h", "| a |", "> | a |\n  \n\t"), quote("s", "| --- |")],
      ids: [],
    },
    {
      name: "one line break does not separate",
      blocks: [quote("h", "| a |", "> | a |\n"), quote("s", "| --- |")],
      ids: [["h", "s"]],
    },
    {
      name: "a quote holding a line break is no row",
      blocks: [quote("h", "| a |\n| --- |"), quote("s", "| --- |")],
      ids: [],
    },
    {
      name: "rows that do not parse start no run, and runs do not overlap",
      blocks: [quote("x", "| x | y |"), quote("h", "| a |"), quote("s", "| --- |"), quote("h2", "| b |"), quote("s2", "| --- | --- |")],
      ids: [["h", "s", "h2"]],
    },
  ])("$name", ({ blocks, ids }) => {
    expect(legacyTableRuns(blocks).map((run) => run.blockIds)).toEqual(ids);
  });
});

describe("links and references", () => {
  it.each([
    ["https://example.com/a b", "https://example.com/a%20b"],
    ["  https://e.com/x_(y)  ", "https://e.com/x_%28y%29"],
    ["https://e.com/already%20encoded", "https://e.com/already%20encoded"],
    ["https://e.com/100%", "https://e.com/100%25"],
    ["orvo-doc:abc ", "orvo-doc:abc"],
    ["中文", "%E4%B8%AD%E6%96%87"],
    ["a\\b \ud800", "a%5Cb%20\ud800"],
  ])("destination %j", (input, written) => {
    expect(linkDestination(input)).toBe(written);
  });

  it("escapes a new label", () => {
    expect(escapeLinkLabel("a*b_[c]<d>`e`~\\")).toBe("a\\*b\\_\\[c\\]\\<d\\>\\`e\\`\\~\\\\");
  });

  it.each([
    ["orvo-doc:a-b_1", { kind: "document", id: "a-b_1" }],
    ["orvo-source:S9", { kind: "source", id: "S9" }],
    ["orvo-doc:", null],
    ["orvo-doc:a b", null],
    [`orvo-doc:${"x".repeat(129)}`, null],
    ["https://e.com", null],
  ])("reference %j", (destination, reference) => {
    expect(parseReferenceDestination(destination)).toEqual(reference);
  });

  it("builds reference links and refuses a bad id", () => {
    expect(referenceLink("document", "d1", "  Plan \n [draft] \\ ")).toEqual({
      ok: true,
      markdown: "[Plan \\[draft\\] \\\\](orvo-doc:d1)",
    });
    expect(referenceLink("source", "s1", "   ")).toEqual({ ok: true, markdown: "[未命名](orvo-source:s1)" });
    expect(referenceLink("document", "bad/id", "x")).toEqual({ ok: false, message: "引用目标 ID 无效" });
  });

  it("writes, edits and removes a link, selecting its label", () => {
    const written = writeLink("see docs now", { start: 4, end: 8 }, "the *docs*", "https://e.com/a b");
    expect(written).toEqual({ source: "see [the \\*docs\\*](https://e.com/a%20b) now", selection: { start: 5, end: 17 } });
    const link = linkAt(written.source, 10);
    expect(link?.kind).toBe("link");
    const label = written.source.slice(link?.contentStart ?? 0, link?.contentEnd ?? 0);
    const edited = writeLink(written.source, { start: link?.start ?? 0, end: link?.end ?? 0 }, label, "orvo-doc:d2", label);
    expect(edited.source).toBe("see [the \\*docs\\*](orvo-doc:d2) now");
    const removed = removeLink(edited.source, linkAt(edited.source, 5) ?? link!);
    expect(removed).toEqual({ source: "see the \\*docs\\* now", selection: { start: 4, end: 16 } });
  });
});
