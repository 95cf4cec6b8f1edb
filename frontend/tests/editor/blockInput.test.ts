import { describe, expect, it } from "vitest";
import { blockKindEntry, isAtomicKind, kBlockKindCatalogue } from "../../editor/blockKinds";
import { needsRerender } from "../../editor/markdown";
import { cellPasteText, clipboardMarkdown, isStructuredPaste } from "../../editor/paste";
import { isCodeFenceShortcut, shortcutKind } from "../../editor/shortcuts";
import { moveActiveOption, normaliseSlashText, slashCandidates, slashMenuOpens, slashQuery } from "../../editor/slashMenu";

describe("the block kind catalogue", () => {
  it("lists sixteen kinds, twelve of them convertible, in menu order", () => {
    expect(kBlockKindCatalogue.map((entry) => entry.kind)).toEqual([
      "paragraph",
      "heading1",
      "heading2",
      "heading3",
      "heading4",
      "heading5",
      "heading6",
      "unorderedListItem",
      "orderedListItem",
      "todo",
      "quote",
      "codeBlock",
      "table",
      "thematicBreak",
      "image",
      "fileReference",
    ]);
    expect(kBlockKindCatalogue.filter((entry) => entry.convertible)).toHaveLength(12);
    expect(blockKindEntry("todo")).toMatchObject({ label: "任务列表", shortLabel: "☑", glyph: "☐" });
    expect(["table", "thematicBreak", "image", "fileReference", "paragraph"].map(isAtomicKind)).toEqual([true, true, true, true, false]);
  });
});

describe("the slash menu", () => {
  it.each([
    { kind: "paragraph", text: "/h2", caret: 3, query: "h2" },
    { kind: "paragraph", text: "/", caret: 1, query: "" },
    { kind: "paragraph", text: "/h2", caret: 2, query: null },
    { kind: "paragraph", text: "/a\nb", caret: 4, query: null },
    { kind: "paragraph", text: "x/", caret: 2, query: null },
    { kind: "heading1", text: "/h2", caret: 3, query: null },
  ])("$kind $text at $caret", ({ kind, text, caret, query }) => {
    expect(slashQuery(kind, text, caret)).toBe(query);
  });

  it("opens when the text becomes a slash from empty", () => {
    expect(slashMenuOpens("", "/")).toBe(true);
    expect(slashMenuOpens("a", "/")).toBe(false);
    expect(slashMenuOpens("", "//")).toBe(false);
  });

  it.each([
    ["h2", ["二级标题"]],
    ["H 2", ["二级标题"]],
    ["Ｈ２", ["二级标题"]],
    ["heading-3", ["三级标题"]],
    ["code_block", ["代码块"]],
    ["列表", ["无序列表", "有序列表", "任务列表"]],
    ["ordered", ["无序列表", "有序列表"]],
    ["1.", ["一级标题"]],
    ["table", []],
    ["zzz", []],
  ])("%j offers %j", (query, labels) => {
    expect(slashCandidates(query).map((entry) => entry.label)).toEqual(labels);
  });

  it("an empty query offers every convertible kind", () => {
    expect(slashCandidates("")).toHaveLength(12);
  });

  it("normalises queries", () => {
    expect(normaliseSlashText(" A-b_c.d/e\\f ")).toBe("abcdef");
  });

  it.each([
    { active: 0, count: 3, key: "ArrowDown", next: 1 },
    { active: 2, count: 3, key: "ArrowDown", next: 0 },
    { active: 0, count: 3, key: "ArrowUp", next: 2 },
    { active: 1, count: 3, key: "Home", next: 0 },
    { active: 0, count: 3, key: "End", next: 2 },
    { active: 0, count: 0, key: "ArrowDown", next: -1 },
  ] as const)("$key from $active of $count", ({ active, count, key, next }) => {
    expect(moveActiveOption(active, count, key)).toBe(next);
  });
});

describe("Markdown shortcuts", () => {
  it.each([
    ["#", "heading1"],
    ["##", "heading2"],
    ["######", "heading6"],
    ["#######", null],
    ["-", "unorderedListItem"],
    ["*", "unorderedListItem"],
    ["1.", "orderedListItem"],
    ["2.", null],
    ["[]", "todo"],
    ["[ ]", "todo"],
    [">", "quote"],
    ["## x", null],
    ["", null],
  ])("%j converts to %s", (text, kind) => {
    expect(shortcutKind("paragraph", text, text.length)).toBe(kind);
  });

  it.each([
    ["a paragraph with the caret before the end", "paragraph", "##", 1],
    ["a quote", "quote", "##", 2],
    ["a heading", "heading1", "-", 1],
    ["a bullet whose text is a to-do's box", "unorderedListItem", "[ ]", 3],
    ["a bullet whose text is a to-do's empty box", "unorderedListItem", "[]", 2],
    ["an ordered item", "orderedListItem", "[ ]", 3],
    ["a to-do", "todo", "#", 1],
  ])("nothing converts in %s", (_name, kind, text, caret) => {
    expect(shortcutKind(kind, text, caret)).toBeNull();
  });

  it("three backticks and Enter make a code block", () => {
    expect(isCodeFenceShortcut("paragraph", "```")).toBe(true);
    expect(isCodeFenceShortcut("paragraph", "```js")).toBe(false);
    expect(isCodeFenceShortcut("heading1", "```")).toBe(false);
  });
});

describe("pasting", () => {
  it.each([
    ["paragraph", "one line", false],
    ["paragraph", "two\nlines", true],
    ["paragraph", "two\r\nlines", true],
    ["paragraph", "# T", true],
    ["paragraph", "####### no heading", false],
    ["paragraph", "#hashtag", false],
    ["paragraph", "- item", true],
    ["paragraph", "+ item", true],
    ["paragraph", "12. item", true],
    ["paragraph", "> quoted", true],
    ["paragraph", "```", true],
    ["paragraph", "* [x] done", true],
    ["paragraph", "-dash", false],
    ["codeBlock", "two\nlines", false],
    ["codeBlock", "# T", false],
  ])("into a %s: %j is structured: %s", (kind, text, structured) => {
    expect(isStructuredPaste(kind, text)).toBe(structured);
  });

  it("prefers the clipboard's Markdown over its plain text", () => {
    const clipboard = (data: Record<string, string>) => ({ getData: (type: string) => data[type] ?? "" });
    expect(clipboardMarkdown(clipboard({ "text/markdown": "**a**", "text/plain": "a" }))).toBe("**a**");
    expect(clipboardMarkdown(clipboard({ "text/plain": "a" }))).toBe("a");
  });

  it("pastes one line into a table cell", () => {
    expect(cellPasteText("a\nb\r\nc\rd")).toBe("a b c d");
  });
});

describe("re-rendering a block's element", () => {
  it.each([
    { name: "never while composing", state: { composing: true, text: "a", renderedSource: "a" }, source: "ab", rerender: false },
    { name: "when the text differs", state: { composing: false, text: "a", renderedSource: "ab" }, source: "ab", rerender: true },
    {
      name: "when it was rendered from another source",
      state: { composing: false, text: "ab", renderedSource: "a" },
      source: "ab",
      rerender: true,
    },
    { name: "not when both match", state: { composing: false, text: "ab", renderedSource: "ab" }, source: "ab", rerender: false },
  ])("$name", ({ state, source, rerender }) => {
    expect(needsRerender(state, source)).toBe(rerender);
  });
});
