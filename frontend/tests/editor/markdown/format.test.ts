import { describe, expect, it } from "vitest";
import {
  formatAcrossBlocks,
  inlineCode,
  inlinePlainText,
  isRangeFormatted,
  markdownOfRange,
  toggleFormat,
  widenRange,
  type FormatKind,
  type FormatMode,
} from "../../../editor/markdown";

// A selection is written into the source with "[" and "]" around it (or "|"
// for a caret), so each case reads as before and after.
function parseMarked(marked: string): { source: string; start: number; end: number } {
  const caret = marked.indexOf("|");
  if (caret >= 0) return { source: marked.replace("|", ""), start: caret, end: caret };
  const start = marked.indexOf("⟦");
  const end = marked.indexOf("⟧") - 1;
  return { source: marked.replace("⟦", "").replace("⟧", ""), start, end };
}

function mark(source: string, start: number, end: number): string {
  if (start === end) return `${source.slice(0, start)}|${source.slice(start)}`;
  return `${source.slice(0, start)}⟦${source.slice(start, end)}⟧${source.slice(end)}`;
}

describe("the formatting toggle", () => {
  const cases: Array<{ name: string; kind: FormatKind; mode?: FormatMode; before: string; after: string }> = [
    { name: "strong on one word keeps the word selected", kind: "strong", before: "one ⟦two⟧ three", after: "one **⟦two⟧** three" },
    { name: "strong toggled again is removed", kind: "strong", before: "one **⟦two⟧** three", after: "one ⟦two⟧ three" },
    { name: "a selection taking the delimiters too is removed", kind: "strong", before: "one ⟦**two**⟧ three", after: "one ⟦two⟧ three" },
    { name: "whitespace stays outside the delimiters", kind: "strong", before: "a⟦ word ⟧b", after: "a⟦ **word** ⟧b" },
    { name: "overlapping emphasis merges into one run", kind: "emphasis", before: "*a⟦b* c⟧d", after: "*a⟦b c⟧*d" },
    { name: "emphasis joining two runs", kind: "emphasis", before: "*a*⟦ b ⟧*c*", after: "*a⟦ b ⟧c*" },
    { name: "strong on part of a strong span removes that part", kind: "strong", before: "**a ⟦b⟧ c**", after: "**a** ⟦b⟧ **c**" },
    { name: "strong around mixed content is applied", kind: "strong", before: "⟦**a** b⟧", after: "**⟦a b⟧**" },
    { name: "strikethrough", kind: "strikethrough", before: "⟦gone⟧", after: "~~⟦gone⟧~~" },
    { name: "code around two backticks in a row uses three", kind: "inlineCode", before: "say ⟦a``b⟧ now", after: "say ```⟦a``b⟧``` now" },
    { name: "code around a leading backtick pads the fences", kind: "inlineCode", before: "⟦`x⟧", after: "`` ⟦`x⟧ ``" },
    { name: "code around a lone backtick", kind: "inlineCode", before: "a ⟦`⟧ b", after: "a `` ⟦`⟧ `` b" },
    { name: "code toggled again is removed", kind: "inlineCode", before: "a `⟦b⟧` c", after: "a ⟦b⟧ c" },
    { name: "code on part of a code span merges", kind: "inlineCode", before: "`ab`⟦c⟧", after: "`ab⟦c⟧`" },
    { name: "strong over a whole link wraps the link", kind: "strong", before: "⟦[l](u)⟧", after: "**⟦[l](u)⟧**" },
    {
      name: "strong on part of a link label stays inside the label",
      kind: "strong",
      before: "[a ⟦b](u) c⟧",
      after: "[a **⟦b**](u) **c⟧**",
    },
    { name: "strong on part of inline code splits and re-fences it", kind: "strong", before: "`a⟦b⟧c`", after: "`a`**⟦`b`⟧**`c`" },
    { name: "strong inside emphasis", kind: "strong", before: "*a ⟦b⟧*", after: "*a **⟦b⟧***" },
    { name: "apply when already applied changes nothing", kind: "strong", mode: "apply", before: "**⟦a⟧**", after: "**⟦a⟧**" },
    { name: "remove when nothing is formatted changes nothing", kind: "strong", mode: "remove", before: "⟦a⟧", after: "⟦a⟧" },
    { name: "remove on mixed content removes the formatted part", kind: "strong", mode: "remove", before: "⟦**a** b⟧", after: "⟦a b⟧" },
    { name: "a whitespace-only selection is applied bare", kind: "strong", before: "a⟦ ⟧b", after: "a⟦ ⟧b" },
    { name: "a caret inserts the delimiter twice", kind: "strong", before: "a|b", after: "a**|**b" },
    { name: "a caret between delimiters removes them", kind: "emphasis", before: "a*|*b", after: "a|b" },
    // A caret right before the closing delimiter of a run of the kind steps out of the run.
    { name: "a caret before a run's closing delimiter moves past it", kind: "strong", before: "Alpha **beta|**", after: "Alpha **beta**|" },
    { name: "past a closing delimiter written as underscores", kind: "strong", before: "__beta|__ c", after: "__beta__| c" },
    { name: "past a closing emphasis delimiter", kind: "emphasis", before: "*beta|* c", after: "*beta*| c" },
    { name: "past a closing strikethrough delimiter", kind: "strikethrough", before: "~~beta|~~", after: "~~beta~~|" },
    { name: "past a closing code fence", kind: "inlineCode", before: "`beta|` c", after: "`beta`| c" },
    { name: "past a padded closing code fence", kind: "inlineCode", before: "`` `b |`` c", after: "`` `b ``| c" },
    { name: "another kind's closing delimiter gets a pair", kind: "emphasis", before: "**beta|**", after: "**beta*|***" },
    { name: "inside a run, not at its end, a pair goes in", kind: "strong", before: "**be|ta**", after: "**be**|**ta**" },
    { name: "a link replaces the selection and selects its label", kind: "link", before: "see ⟦docs⟧!", after: "see [⟦docs⟧](https://)!" },
    { name: "an image at a caret leaves the caret in its brackets", kind: "image", before: "a|", after: "a![|](https://)" },
    { name: "private-use characters of the source survive", kind: "strong", before: "\ue000⟦x⟧\ue001", after: "\ue000**⟦x⟧**\ue001" },
  ];

  it.each(cases)("$name", ({ kind, mode, before, after }) => {
    const { source, start, end } = parseMarked(before);
    const result = toggleFormat(source, { start, end }, kind, mode);
    expect(mark(result.source, result.selection.start, result.selection.end)).toBe(after);
  });

  it("tells whether a range is entirely formatted", () => {
    expect(isRangeFormatted("**a b** c", 2, 5, "strong")).toBe(true);
    expect(isRangeFormatted("**a b** c", 2, 9, "strong")).toBe(false);
    expect(isRangeFormatted("a `b`", 2, 5, "inlineCode")).toBe(true);
    expect(isRangeFormatted("a  b", 1, 3, "strong")).toBe(false);
  });
});

describe("Markdown of a range", () => {
  it.each([
    { source: "one **two three** four", start: 0, end: 8, markdown: "one **tw**" },
    { source: "one **two three** four", start: 9, end: 22, markdown: " **three** four" },
    { source: "**a b** c", start: 2, end: 4, markdown: "**a** " },
    { source: "*a b*", start: 2, end: 3, markdown: " " },
    { source: "a `code` b", start: 4, end: 6, markdown: "`od`" },
    { source: "[label](u) x", start: 2, end: 12, markdown: "[abel](u) x" },
    { source: "**a**", start: 0, end: 2, markdown: "" },
    { source: "abc", start: 3, end: 1, markdown: "bc" },
    { source: "abc", start: -5, end: 99, markdown: "abc" },
  ])("$source [$start, $end)", ({ source, start, end, markdown }) => {
    expect(markdownOfRange(source, start, end)).toBe(markdown);
  });
});

describe("widening a range to whole nodes", () => {
  it.each([
    { source: "a **b** c", start: 4, end: 5, widened: [2, 7] },
    { source: "a **b** c", start: 3, end: 5, widened: [2, 7] },
    { source: "a **bc** d", start: 4, end: 5, widened: [4, 5] },
    { source: "***x*** y", start: 3, end: 4, widened: [0, 7] },
    { source: "[a](u)", start: 1, end: 2, widened: [0, 6] },
    { source: "a **b** c", start: 9, end: 0, widened: [0, 9] },
  ])("$source [$start, $end)", ({ source, start, end, widened }) => {
    const range = widenRange(source, start, end);
    expect([range.start, range.end]).toEqual(widened);
  });
});

describe("inline code fences", () => {
  it.each([
    ["plain", "`plain`"],
    ["a``b", "```a``b```"],
    ["`x", "`` `x ``"],
    ["x`", "`` x` ``"],
    [" a ", "`  a  `"],
    ["  ", "`  `"],
  ])("%j", (content, fenced) => {
    expect(inlineCode(content)).toBe(fenced);
  });
});

describe("every selection of a few sources", () => {
  // Applying a format never changes what the text reads, leaves the selection
  // formatted, and removing it again gives back the same reading.
  const sources = [
    "one two three",
    "a **b c** d",
    "*x* y *z*",
    "a `co de` b",
    "[ab cd](u) e",
    "**a *b* c**",
    "~~a~~ b",
    "snake_case x",
    "中文 **粗** 体",
  ];
  const kinds = ["strong", "emphasis", "strikethrough"] as const;
  const cases = sources.flatMap((source) => kinds.map((kind) => ({ source, kind })));

  it.each(cases)("$kind over $source", ({ source, kind }) => {
    const failures: string[] = [];
    for (let start = 0; start < source.length; start += 1) {
      for (let end = start + 1; end <= source.length; end += 1) {
        const applied = toggleFormat(source, { start, end }, kind, "apply");
        const selected = applied.source.slice(applied.selection.start, applied.selection.end);
        const removed = toggleFormat(applied.source, applied.selection, kind, "remove");
        const formatted =
          !applied.changed ||
          selected.trim() === "" ||
          isRangeFormatted(applied.source, applied.selection.start, applied.selection.end, kind);
        if (
          inlinePlainText(applied.source) !== inlinePlainText(source) ||
          !formatted ||
          inlinePlainText(removed.source) !== inlinePlainText(source)
        ) {
          failures.push(
            `${mark(source, start, end)} → ${mark(applied.source, applied.selection.start, applied.selection.end)} → ${removed.source}`,
          );
        }
      }
    }
    expect(failures).toEqual([]);
  });
});

describe("formatting across blocks", () => {
  it("applies to every block unless every selected part is already formatted", () => {
    const applied = formatAcrossBlocks(
      [
        { source: "one **two**", start: 4, end: 11 },
        { source: "three four", start: 0, end: 5 },
        { source: "untouched", start: 9, end: 9 },
      ],
      "strong",
    );
    expect(applied.map((r) => r.source)).toEqual(["one **two**", "**three** four", "untouched"]);
    const removed = formatAcrossBlocks(
      applied.slice(0, 2).map((r) => ({ source: r.source, start: r.selection.start, end: r.selection.end })),
      "strong",
    );
    expect(removed.map((r) => r.source)).toEqual(["one two", "three four"]);
  });

  it("wraps a link around each block's selected text", () => {
    const linked = formatAcrossBlocks(
      [
        { source: "a b", start: 2, end: 3 },
        { source: "c d", start: 0, end: 1 },
      ],
      "link",
    );
    expect(linked.map((r) => r.source)).toEqual(["a [b](https://)", "[c](https://) d"]);
  });
});
