import { describe, expect, it } from "vitest";
import { isUnicodePunctuation, isUnicodeWhitespace } from "../../../editor/markdown/commonmark";
import { hasMark, markedCharacters } from "../../../editor/markdown/marks";
import {
  flattenNodes,
  formatAcrossBlocks,
  parseInline,
  inlineCode,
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
    // A code span or an autolink is one unit: a selection reaching into one marks it whole and grows over it.
    { name: "strong on part of inline code takes the whole span", kind: "strong", before: "`a⟦b⟧c`", after: "**⟦`abc`⟧**" },
    { name: "strong clipping into inline code", kind: "strong", before: "x ⟦y `a⟧b` z", after: "x **⟦y `ab`⟧** z" },
    {
      name: "strong on part of a code span removes it from the whole span",
      kind: "strong",
      before: "a **`x⟦y⟧z`** b",
      after: "a ⟦`xyz`⟧ b",
    },
    {
      name: "strong on part of an autolink takes the whole link",
      kind: "strong",
      before: "see <https://e.⟦org⟧> now",
      after: "see **⟦<https://e.org>⟧** now",
    },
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
    // A closing "**" between "：" and a letter closes nothing, an opening one between a letter and "《"
    // opens nothing: the punctuation at such an edge stays outside the delimiters.
    { name: "a full-width colon before a letter stays outside", kind: "strong", before: "⟦注意：⟧这里", after: "**⟦注意**：⟧这里" },
    {
      name: "book title marks between letters stay outside",
      kind: "strong",
      before: "请看⟦《线性代数》⟧这本书",
      after: "请看⟦《**线性代数**》⟧这本书",
    },
    { name: "toggled again the mark comes off", kind: "strong", before: "请看⟦《**线性代数**》⟧这本书", after: "请看⟦《线性代数》⟧这本书" },
    { name: "quotation marks beside letters", kind: "emphasis", before: "这是⟦“特征值”⟧的定义", after: "这是⟦“*特征值*”⟧的定义" },
    // A bracket pair whose one bracket cannot stay inside the delimiters goes outside with the other.
    { name: "strikethrough beside full-width quotes", kind: "strikethrough", before: "⟦“删”⟧了", after: "⟦“~~删~~”⟧了" },
    { name: "book title marks at a text's start", kind: "strong", before: "⟦《三体》⟧是一部小说", after: "⟦《**三体**》⟧是一部小说" },
    { name: "corner brackets at a text's end", kind: "strong", before: "答えは⟦「はい」⟧", after: "答えは⟦「**はい**」⟧" },
    { name: "parentheses beside a space and a letter", kind: "strong", before: "see ⟦(a)⟧b", after: "see ⟦(**a**)⟧b" },
    { name: "nested pairs move out as far as needed", kind: "strong", before: "x⟦「《三体》」⟧是", after: "x⟦「**《三体》**」⟧是" },
    { name: "a pair of quotation marks alike", kind: "strong", before: '⟦"好"⟧了', after: '⟦"**好**"⟧了' },
    { name: "removing keeps the remaining pair together", kind: "strong", before: "**《三体》⟦是⟧**一部", after: "《**三体**》⟦是⟧一部" },
    { name: "punctuation and a space move out together", kind: "strong", before: "(a⟦) b⟧_c", after: "(a⟦) **b⟧**_c" },
    { name: "punctuation at a text's edge stays inside", kind: "strong", before: "⟦【重要】⟧", after: "**⟦【重要】⟧**" },
    { name: "punctuation beside a space stays inside", kind: "strong", before: "see ⟦(a)⟧ b", after: "see **⟦(a)⟧** b" },
    { name: "an underscore between letters stays outside", kind: "strong", before: "⟦snake_⟧case", after: "**⟦snake**_⟧case" },
    { name: "punctuation alone beside letters cannot take the mark", kind: "strong", before: "注意⟦：⟧这里", after: "注意⟦：⟧这里" },
    // Nothing can hold a mark over a code span or an autolink between letters: it stays without.
    { name: "a code span beside a letter goes without", kind: "strong", before: "运⟦行`m⟧ake`即可", after: "运**⟦行**`make`⟧即可" },
    { name: "a code span between letters cannot take the mark", kind: "strong", before: "运行⟦`make`⟧即可", after: "运行⟦`make`⟧即可" },
    {
      name: "an autolink between letters cannot take the mark",
      kind: "emphasis",
      before: "访问⟦<https://e.org>⟧即可",
      after: "访问⟦<https://e.org>⟧即可",
    },
    {
      name: "an autolink beside a letter goes without",
      kind: "strong",
      before: "访⟦问<https⟧://e.org>即可",
      after: "访**⟦问**<https://e.org>⟧即可",
    },
    {
      name: "removing leaves no delimiter that cannot open",
      kind: "strong",
      before: "**⟦这里⟧：注意**",
      after: "⟦这里⟧：**注意**",
    },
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
  // Applying a format never changes what the text reads nor any other mark,
  // gives the mark to every selected letter (punctuation may go without where
  // CommonMark cannot hold it) and to no unselected one; removing it again
  // takes it off the whole selection and nothing else. Whitespace is left out:
  // a run's edge spaces stay outside its delimiters, and a selection of
  // spaces alone changes nothing.
  const sources = [
    "one two three",
    "a **b c** d",
    "*x* y *z*",
    "a `co de` b",
    "运行`make`即可",
    "see <https://e.org> 或<a@b.cn>",
    "《三体》是小说",
    "答「はい」",
    "[ab cd](u) e",
    "**a *b* c**",
    "~~a~~ b",
    "snake_case x",
    "中文 **粗** 体",
    "注意：这里",
    "请看《线代》这书",
    "这是“特征”的",
    "价格￥20起",
    "**注意：这里**",
    "【重要】请注意",
    "(a) b_c, d!",
  ];
  const kinds = ["strong", "emphasis", "strikethrough"] as const;
  const cases = sources.flatMap((source) => kinds.map((kind) => ({ source, kind })));
  const bare = (ch: string) => isUnicodeWhitespace(ch.codePointAt(0) ?? 0) || isUnicodePunctuation(ch.codePointAt(0) ?? 0);

  /**
   * What is wrong with `after` (the toggle's result) against `before` with the mark set over `selected`
   * characters: those selected, and those of a code span or autolink the selection reaches into (which
   * may go without the mark where nothing can hold it).
   */
  function misread(before: string, after: string, start: number, end: number, kind: string, removing: boolean): string | null {
    const atoms = flattenNodes(parseInline(before)).filter(
      (node) =>
        (node.kind === "inlineCode" || (node.kind === "link" && before[node.start] !== "[")) && node.start < end && node.end > start,
    );
    const inAtom = (at: number) => atoms.some((atom) => at >= atom.start && at < atom.end);
    const was = markedCharacters(before);
    const now = markedCharacters(after);
    if (was.map((c) => c.ch).join("") !== now.map((c) => c.ch).join("")) return "reads other text";
    for (let i = 0; i < was.length; i += 1) {
      const a = was[i]!;
      const b = now[i]!;
      const other = (marks: string) =>
        marks
          .split("|")
          .filter((m) => m !== kind && m !== "")
          .join("|");
      if (other(a.marks) !== other(b.marks)) return `another mark changed at ${i}`;
      const selected = (a.at >= start && a.at < end) || inAtom(a.at);
      const want = selected ? !removing : hasMark(a.marks, kind);
      const got = hasMark(b.marks, kind);
      if (got === want || isUnicodeWhitespace(a.ch.codePointAt(0) ?? 0) || (want && !got && (bare(a.ch) || inAtom(a.at)))) continue;
      return `${JSON.stringify(a.ch)} at ${i} ${got ? "has" : "lacks"} the mark`;
    }
    return null;
  }

  it.each(cases)("$kind over $source", ({ source, kind }) => {
    const failures: string[] = [];
    for (let start = 0; start < source.length; start += 1) {
      for (let end = start + 1; end <= source.length; end += 1) {
        const applied = toggleFormat(source, { start, end }, kind, "apply");
        const removed = toggleFormat(applied.source, applied.selection, kind, "remove");
        const problem =
          misread(source, applied.source, start, end, kind, false) ??
          misread(applied.source, removed.source, applied.selection.start, applied.selection.end, kind, true);
        if (problem !== null) {
          failures.push(
            `${mark(source, start, end)} → ${mark(applied.source, applied.selection.start, applied.selection.end)} → ${removed.source}: ${problem}`,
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

  it("writes marks each block reads, and takes them off when no selected text can take more", () => {
    const applied = formatAcrossBlocks(
      [
        { source: "注意：这里", start: 0, end: 3 },
        { source: "请看《线性代数》这本书", start: 2, end: 8 },
      ],
      "strong",
    );
    expect(applied.map((r) => r.source)).toEqual(["**注意**：这里", "请看《**线性代数**》这本书"]);
    // The edge punctuation cannot carry the mark: pressed again, the mark comes off.
    const removed = formatAcrossBlocks(
      applied.map((r) => ({ source: r.source, start: r.selection.start, end: r.selection.end })),
      "strong",
    );
    expect(removed.map((r) => r.source)).toEqual(["注意：这里", "请看《线性代数》这本书"]);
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
