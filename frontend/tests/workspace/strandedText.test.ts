// @vitest-environment jsdom
// What a gone document's texts become, checked against Debian's cmark (the
// CommonMark reference implementation): a code block's text in a draft copy
// reads back as one code block holding exactly that text, however many
// backticks it holds; a copy's title stays within a title's bound and a copy
// of a copy keeps one suffix.
//
// CTest sets ORVO_REQUIRE_CMARK=1: there a missing cmark is a failure. A plain
// `npm test` on a machine without cmark skips with a message.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { kDraftCopySuffix, partMarkdown, strandedMarkdown, titleWithSuffix } from "../../workspace/strandedText";

const cmark = process.env.ORVO_CMARK ?? "cmark";
const cmarkAvailable = spawnSync(cmark, ["--version"], { encoding: "utf8" }).status === 0;
const cmarkRequired = process.env.ORVO_REQUIRE_CMARK === "1";

/** cmark's reading of a document: its top-level blocks, each with its kind (and any mark inside it) and its text. */
function cmarkBlocks(markdown: string): { kind: string; text: string }[] {
  const run = spawnSync(cmark, ["--to", "xml"], { input: markdown, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`cmark failed: ${run.stderr}`);
  const document = new DOMParser().parseFromString(run.stdout, "application/xml").documentElement;
  const inlineText = (node: Element): string =>
    [...node.childNodes]
      .map((child) => {
        if (!(child instanceof Element)) return "";
        if (child.localName === "softbreak" || child.localName === "linebreak") return "\n";
        if (["text", "code", "html_inline"].includes(child.localName)) return child.textContent ?? "";
        return inlineText(child);
      })
      .join("");
  return [...document.children].map((block) => {
    if (block.localName === "code_block") return { kind: "code_block", text: block.textContent ?? "" };
    // Anything but text inside a block is a mark, a link or HTML.
    const marks = [...block.querySelectorAll("emph, strong, link, image, html_inline, html_block")].map((node) => node.localName);
    return { kind: marks.length > 0 ? `${block.localName}+${marks.join(",")}` : block.localName, text: inlineText(block) };
  });
}

describe.runIf(cmarkAvailable || cmarkRequired)("a code block's text in a draft copy", () => {
  const texts = ["x = 1 *a* <b>", "a\n```\nb", "````\n`` ``` `", "  indented\n\n\nblank lines"];
  it.each(texts)("%j is one code block holding exactly it", (text) => {
    const markdown = partMarkdown({ kind: "codeBlock", text, properties: { language: "python" } });
    expect(cmarkBlocks(markdown)).toEqual([{ kind: "code_block", text: `${text}\n` }]);
  });

  it("follows and precedes the other texts as blocks of their own", () => {
    const markdown = strandedMarkdown([
      { kind: "heading2", text: "Plan" },
      { kind: "codeBlock", text: "```" },
      { kind: "todo", text: "done", properties: { checked: true, indent: 1 } },
      { kind: "paragraph", text: "after" },
    ]);
    expect(cmarkBlocks(markdown).map((block) => block.kind)).toEqual(["heading", "code_block", "list", "paragraph"]);
  });
});

if (!cmarkAvailable && !cmarkRequired) it.skip("cmark is not installed: the readings against it are skipped", () => undefined);

describe("a draft copy's title", () => {
  const cases: [string, string, string][] = [
    ["the title with the suffix", " 甲文 ", "甲文（草稿副本）"],
    ["no title: the fallback", "  ", "未命名文档（草稿副本）"],
    ["a copy of a copy: one suffix", "甲文（草稿副本）", "甲文（草稿副本）"],
    ["a copy of the store's copy: one suffix", "甲文（同步冲突副本） （草稿副本）", "甲文（草稿副本）"],
  ];
  it.each(cases)("%s", (_case, title, expected) => {
    expect(titleWithSuffix(title, kDraftCopySuffix, "未命名文档")).toBe(expected);
  });

  it("stays within a title's thousand characters, cut by characters", () => {
    const made = titleWithSuffix("文".repeat(1000), kDraftCopySuffix, "未命名文档");
    expect([...made]).toHaveLength(1000);
    expect(made.endsWith(kDraftCopySuffix)).toBe(true);
    const emoji = titleWithSuffix("😀".repeat(999), kDraftCopySuffix, "未命名文档");
    expect([...emoji]).toHaveLength(1000);
  });
});
