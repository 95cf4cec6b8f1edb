// The parser's reading of a block's text against Debian's cmark (the
// CommonMark reference implementation) and against the store's own reading
// (orvo-devtool): for every source of the corpus, the plain text of our parse
// equals the text content of `cmark --to xml` reading the source as the
// inline content of one block, except for the listed divergences, each with
// its reason, and equals the plain text of the store's inline tree, except
// for the listed differences. A divergence that stops diverging fails too,
// so the lists stay true.
//
// A reader of whole documents reads a text as one block's inline content
// when its lines follow a line "x" as a paragraph's, each indented by four
// spaces so that none opens a block: a "1." or "#" of a block's text is text
// there, as in the editor and the store.
//
// CTest sets ORVO_REQUIRE_CMARK=1 and ORVO_DEVTOOL: there a missing cmark is
// a failure, and the store's reading is compared. A plain `npm test` on a
// machine without cmark skips with a message.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { inlinePlainText } from "../../../editor/markdown";

const cmark = process.env.ORVO_CMARK ?? "cmark";
const devtool = process.env.ORVO_DEVTOOL;
const probe = spawnSync(cmark, ["--version"], { encoding: "utf8" });
const cmarkAvailable = probe.status === 0;
const cmarkRequired = process.env.ORVO_REQUIRE_CMARK === "1";

/** The lines of a block's source as the lines of one paragraph after a line "x", none able to open a block. */
function asOneBlock(source: string): string {
  return ["x", ...source.split("\n").map((line) => `    ${line}`)].join("\n") + "\n";
}

/** The text content of cmark's XML for a block's source: text, code and raw HTML, soft and hard breaks as one space. */
function cmarkText(source: string): string {
  const run = spawnSync(cmark, ["--to", "xml"], { input: asOneBlock(source), encoding: "utf8" });
  if (run.status !== 0) throw new Error(`cmark failed on ${JSON.stringify(source)}: ${run.stderr}`);
  let text = "";
  const pattern = /<(text|code|html_inline)(?: [^>]*)?>([^<]*)<\/\1>|<(softbreak|linebreak) \/>/gu;
  for (const match of run.stdout.matchAll(pattern)) {
    text += match[3] !== undefined ? " " : decodeXml(match[2] ?? "");
  }
  // The line "x" and the break after it.
  return text.slice(2);
}

interface StoreNode {
  readonly node: { readonly kind: string; readonly text?: string; readonly code?: string; readonly source?: string };
  readonly children?: readonly StoreNode[];
}

function storePlain(nodes: readonly StoreNode[]): string {
  return nodes
    .map(({ node, children }) => {
      if (node.kind === "softBreak") return " ";
      if (node.kind === "text") return node.text ?? "";
      if (node.kind === "inlineCode") return node.code ?? "";
      if (node.kind === "rawExtension" || node.kind === "inlineMath") return node.source ?? "";
      return storePlain(children ?? []);
    })
    .join("");
}

/** The plain text of the store's inline tree of a block's source, soft breaks as one space. */
function storeText(source: string): string {
  const run = spawnSync(devtool ?? "", ["inline"], { input: source, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`orvo-devtool inline failed on ${JSON.stringify(source)}: ${run.stderr}`);
  return storePlain(JSON.parse(run.stdout) as StoreNode[]);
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
  escapes: [
    "`a\\`",
    "a &#42; b",
    "\\*not emphasis\\*",
    "a \\_b\\_ c",
    "\\`not code\\`",
    "\\[not a link](x)",
    "back\\\\slash",
    "\\a is not an escape",
  ],
  autolinks: ["<https://example.com>", "<a@b.cn>", "<b>raw *html*</b>", 'a <span title="*">*b*</span>'],
  punctuation: ["a_*b*_c", "**注意：**这里", "请看**《线性代数》**这本书", "__下划线__中文", "**Note:**text"],
  snakeCase: ["snake_case_name", "call snake_case(a_b)", "__dunder__ and a_b_c", "x ___ y", "_foo_bar_", "_foo_bar", "CONSTANT_NAME_2"],
  lines: ["first line\nsecond line", "*a\nb*", "hard\\\nbreak"],
  // What a document would read as block syntax is a block's text: a heading's
  // number, a line opening "1)" or ">", a setext underline, a marker alone.
  blockSyntax: [
    "1. Introduction",
    "2) Methods",
    "> 1. one",
    "# h",
    "1) first\n2) second\n3) third",
    "Note:\n1) apple\n2) pear",
    "Intro\n===\nSee more.",
    "alpha\n>beta",
    "-\tone\n-\ttwo",
    "1)",
    "-",
    "+",
    "2.",
    "a\n---\nb",
    "~~~py\n~~~",
    "*a*_b_*a*_b_*a*_b_",
    "***",
    "___",
  ],
};

/** Where this parser deliberately reads differently from CommonMark, and why. */
const kDivergences: Record<string, string> = {
  "~~struck~~": "strikethrough is an extension of the editor; CommonMark (and Debian's cmark) has none",
  "a &amp; b": "named entities are not decoded: the editor shows and stores the source as typed",
  "价格**￥20**起":
    "Debian's cmark follows an older CommonMark, whose punctuation is Unicode's P alone: CommonMark 0.31.2 (the document's reading) counts S too, so the yuan sign keeps the closing run from closing",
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

/**
 * Where the editor reads a block's text otherwise than the store, and why:
 * the store decodes named entities; strikethrough and CommonMark 0.31.2's
 * punctuation it reads as the editor does.
 */
const kStoreDifferences: Record<string, string> = { "a &amp; b": kDivergences["a &amp; b"] ?? "" };

const storeCases = [...cases, ...Object.keys(kDivergences).map((source) => ({ group: "divergences", source }))];

describe.skipIf(devtool === undefined)("a block's text read like the store reads it", () => {
  it.each(storeCases)("$group: $source", ({ source }) => {
    if (source in kStoreDifferences) expect(inlinePlainText(source)).not.toBe(storeText(source));
    else expect(inlinePlainText(source)).toBe(storeText(source));
  });
});

if (!cmarkAvailable && !cmarkRequired) {
  console.warn(`cmark (${cmark}) is not installed: the comparison with cmark is skipped`);
}
