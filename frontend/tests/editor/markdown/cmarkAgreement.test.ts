// The parser's reading of inline text against Debian's cmark (the CommonMark
// reference implementation): for every source of the corpus, the plain text
// of our parse equals the text content of `cmark --to xml`, except for the
// listed divergences, each with its reason. A divergence that stops diverging
// fails too, so the list stays true.
//
// CTest sets ORVO_REQUIRE_CMARK=1: there a missing cmark is a failure. A plain
// `npm test` on a machine without cmark skips with a message.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { inlinePlainText } from "../../../editor/markdown";

const cmark = process.env.ORVO_CMARK ?? "cmark";
const probe = spawnSync(cmark, ["--version"], { encoding: "utf8" });
const cmarkAvailable = probe.status === 0;
const cmarkRequired = process.env.ORVO_REQUIRE_CMARK === "1";

/** The text content of cmark's XML for one paragraph: text, code and raw HTML, soft and hard breaks as one space. */
function cmarkText(source: string): string {
  const run = spawnSync(cmark, ["--to", "xml"], { input: source, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`cmark failed on ${JSON.stringify(source)}: ${run.stderr}`);
  let text = "";
  const pattern = /<(text|code|html_inline)(?: [^>]*)?>([^<]*)<\/\1>|<(softbreak|linebreak) \/>/gu;
  for (const match of run.stdout.matchAll(pattern)) {
    text += match[3] !== undefined ? " " : decodeXml(match[2] ?? "");
  }
  return text;
}

function decodeXml(text: string): string {
  return text.replace(/&(lt|gt|quot|apos|amp);/gu, (_, name: string) => {
    const table: Record<string, string> = { lt: "<", gt: ">", quot: '"', apos: "'", amp: "&" };
    return table[name] ?? "";
  });
}

const kCorpus: Record<string, readonly string[]> = {
  emphasis: [
    "one *two* three",
    "one _two_ three",
    "*a **b** c*",
    "*emphasis with `code` inside*",
    "a * b * c",
    "*a*b",
    "_a snake_case word_",
    "x*y*z",
    "*unclosed emphasis",
    "mixed *em* and _em_",
    "*foo*bar*",
    "*foo**bar**baz*",
    "*a `*` b*",
    "[a *b](c)* d",
    "_a*b_",
  ],
  strong: [
    "one **two** three",
    "one __two__ three",
    "**bold *word***",
    "***both***",
    "**a** **b**",
    "__init__ method",
    "**unclosed strong",
    "**a*",
    "*a**",
    "**a**b**",
    "a** b**",
    "**a **b",
    "**foo bar **",
    "** foo**",
    "**a\\**",
  ],
  code: [
    "call `f(x)` now",
    "``a`b``",
    "`` `tick` ``",
    "`  two spaces  `",
    "` `",
    "`**not strong**`",
    "``unmatched`",
    "a `code *span` b*",
    "`a\nb`",
  ],
  links: [
    "see [the docs](https://example.com/docs) here",
    "[label *em*](https://example.com)",
    '[t](https://example.com "Title")',
    "![alt text](image.png)",
    "[a](x(1)y)",
    "[not a link]",
    "[ref](orvo-doc:abc_1-2)",
    "[[a]](b)",
    "[link](<with space>)",
  ],
  escapes: ["\\*not emphasis\\*", "a \\_b\\_ c", "\\`not code\\`", "\\[not a link](x)", "back\\\\slash", "\\a is not an escape"],
  snakeCase: ["snake_case_name", "call snake_case(a_b)", "__dunder__ and a_b_c", "x ___ y", "_foo_bar_", "_foo_bar", "CONSTANT_NAME_2"],
  lines: ["first line\nsecond line", "*a\nb*", "hard\\\nbreak"],
};

/** Where this parser deliberately reads differently from CommonMark, and why. */
const kDivergences: Record<string, string> = {
  "`a\\`":
    "a backtick preceded by a backslash never closes a code span here: the editor treats every backslash escape alike, CommonMark does not escape inside code",
  "~~struck~~": "strikethrough is an extension of the editor; CommonMark (and Debian's cmark) has none",
  "a &amp; b": "entities are not decoded: the editor shows and stores the source as typed",
  "<https://example.com>": "autolinks are not parsed: the angle brackets stay text",
  "***": "a line of three asterisks is a thematic break in a document; inside a block's text the editor reads an emphasised asterisk",
  ___: "a line of three underscores is a thematic break in a document; inside a block's text the editor keeps it as text",
  "a_*b*_c":
    "only letters or digits on both sides keep an underscore from opening here; CommonMark's flanking rules also weigh punctuation",
};

const cases = Object.entries(kCorpus).flatMap(([group, sources]) => sources.map((source) => ({ group, source })));

describe.skipIf(!cmarkAvailable && !cmarkRequired)("inline text read like cmark", () => {
  it("finds cmark", () => {
    expect(cmarkAvailable, `cmark (${cmark}) must be installed: scripts/debian-packages.txt lists it`).toBe(true);
  });

  it.each(cases)("$group: $source", ({ source }) => {
    expect(inlinePlainText(source)).toBe(cmarkText(source));
  });

  it.each(Object.entries(kDivergences))("diverges on %s", (source) => {
    expect(inlinePlainText(source)).not.toBe(cmarkText(source));
  });
});

if (!cmarkAvailable && !cmarkRequired) {
  console.warn(`cmark (${cmark}) is not installed: the comparison with cmark is skipped`);
}
