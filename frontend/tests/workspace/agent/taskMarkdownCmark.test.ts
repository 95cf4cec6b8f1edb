// The block structure of task messages against Debian's cmark-gfm (the GFM
// reference implementation, with its table and task-list extensions): for
// every source of the corpus both readings give the same outline of blocks.
// The intended differences are listed with their reasons, and each must still
// differ, so the list stays true.
//
// CTest sets ORVO_REQUIRE_CMARK=1: there a missing cmark-gfm is a failure. A
// plain `npm test` on a machine without it skips with a message.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { messageBlocks, type MessageBlock } from "../../../workspace/agent/taskMarkdown";

const cmarkGfm = process.env.ORVO_CMARK_GFM ?? "cmark-gfm";
const available = spawnSync(cmarkGfm, ["--version"], { encoding: "utf8" }).status === 0;
const required = process.env.ORVO_REQUIRE_CMARK === "1";

interface XmlNode {
  readonly name: string;
  readonly attributes: Readonly<Record<string, string>>;
  readonly children: XmlNode[];
}

/** The element tree of cmark-gfm's XML (text content dropped). */
function cmarkTree(source: string): XmlNode {
  const run = spawnSync(cmarkGfm, ["-e", "table", "-e", "tasklist", "--to", "xml"], { input: source, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`cmark-gfm failed on ${JSON.stringify(source)}: ${run.stderr}`);
  const root: XmlNode = { name: "root", attributes: {}, children: [] };
  const stack = [root];
  for (const match of run.stdout.matchAll(/<(\/?)([a-z_]+)((?:\s+[a-z:_]+="[^"]*")*)\s*(\/?)>/gu)) {
    const [, closing, name, rawAttributes, selfClosing] = match;
    if (closing) {
      stack.pop();
      continue;
    }
    const attributes: Record<string, string> = {};
    for (const attribute of rawAttributes!.matchAll(/([a-z:_]+)="([^"]*)"/gu)) attributes[attribute[1]!] = attribute[2]!;
    const node: XmlNode = { name: name!, attributes, children: [] };
    stack[stack.length - 1]!.children.push(node);
    if (!selfClosing) stack.push(node);
  }
  return root.children[0]!;
}

function cmarkOutline(node: XmlNode): string[] {
  return node.children.flatMap((child): string[] => {
    const a = child.attributes;
    switch (child.name) {
      case "paragraph":
        return ["p"];
      case "heading":
        return [`h${a.level}`];
      case "thematic_break":
        return ["hr"];
      case "code_block":
        return [`code:${(a.info ?? "").split(/\s/u)[0]}`];
      case "block_quote":
        return [`quote(${cmarkOutline(child).join(" ")})`];
      case "list":
        return [
          (a.type === "ordered" ? `ol${a.start}` : "ul") +
            `[${child.children.map((item) => (item.name === "tasklist" ? (item.attributes.completed === "true" ? "x" : "o") : "-")).join("")}]`,
        ];
      case "table": {
        const header = child.children[0]!;
        const aligns = header.children.map((cell) => cell.attributes.align ?? "none").join(",");
        return [`table${header.children.length}x${child.children.length}:${aligns}`];
      }
      default:
        return [child.name];
    }
  });
}

function ourOutline(blocks: readonly MessageBlock[]): string[] {
  return blocks.map((block) => {
    switch (block.kind) {
      case "paragraph":
        return "p";
      case "heading":
        return `h${block.level}`;
      case "thematicBreak":
        return "hr";
      case "code":
        return `code:${block.language}`;
      case "quote":
        return `quote(${ourOutline(block.children).join(" ")})`;
      case "list":
        return (
          (block.ordered ? `ol${block.start}` : "ul") +
          `[${block.items.map((item) => (item.checked === undefined ? "-" : item.checked ? "x" : "o")).join("")}]`
        );
      case "table":
        return `table${block.alignments.length}x${block.rows.length}:${block.alignments.join(",")}`;
    }
  });
}

const kCorpus: Record<string, readonly string[]> = {
  headings: ["# 标题", "### 三级 ###", "###### 六级", "####### 不是标题", "#没有空格", "  ## 缩进两格", "#", "# 标题\n正文"],
  fences: [
    "```ts\nconst a = 1;\n```",
    "~~~\n代码\n~~~",
    "````\n```\n内层\n````",
    "```mermaid\ngraph TD\nA-->B\n```",
    "```python\n未闭合",
    "正文\n```\n代码\n```",
  ],
  tables: [
    "| 列 1 | 列 2 |\n| --- | --- |\n| a | b |",
    "| 左 | 中 | 右 |\n| :--- | :---: | ---: |\n| 1 | 2 | 3 |",
    "a | b\n--- | ---\n1 | 2",
    "| a \\| b | c |\n| --- | --- |",
    "| 只有一行 |",
  ],
  lists: ["- 一\n- 二\n- 三", "3. 三\n4. 四", "1) 一\n2) 二", "- 一\n1. 二", "- [ ] 待办\n- [x] 完成\n- [X] 也完成", "- [x]", "-没有空格"],
  quotes: ["> 引用", "> 一\n> 二", "> # 标题\n> - 项", "> 外\n> > 内", ">没有空格"],
  breaks: ["---", "***", "___", "- - -", "* * *", "--"],
  paragraphs: [
    "一行\n两行",
    "段一\n\n段二",
    "段落\n# 标题",
    "段落\n> 引用",
    "段落\n- 项",
    "段落\n***",
    "段落\n| a | b |\n| --- | --- |\n| 1 | 2 |",
  ],
};

/** Sources whose outline differs on purpose, with the reason. */
const kIntendedDifferences: ReadonlyArray<readonly [string, string]> = [
  ["标题\n---", "no setext headings: a model writes ATX headings, and the underline reads as a break"],
  ["    缩进代码", "no indented code blocks: indentation in a reply is layout, not code"],
  ["| a | b |\n| --- | --- |\n| 1 |", "a row with another cell count is no table, as in the editor's table reader"],
  ["> 引用\n懒续行", "no lazy continuation: a quote ends with its last marked line"],
  ["段落\n2. 项", "any list item starts a list, not only an item numbered 1"],
  ["- 一\n\n- 二", "a blank line ends a list: lists are flat and tight"],
  ["- 一\n  - 二", "no nested lists: an indented item is an item of the same list"],
  ["| a | b |\n| -- | -- |", "a delimiter cell needs three dashes, as in the editor's table reader"],
  ["* a\n+ b", "only a change between bullets and numbers ends a list; a model mixing bullet marks means one list"],
];

describe.skipIf(!available && !required)("task message blocks agree with cmark-gfm", () => {
  it("has cmark-gfm", () => {
    expect(available, `${cmarkGfm} is needed for this comparison`).toBe(true);
  });

  const cases = Object.entries(kCorpus).flatMap(([group, sources]) => sources.map((source) => [group, source] as const));
  it.each(cases)("%s: %j", (_group, source) => {
    expect(ourOutline(messageBlocks(source))).toEqual(cmarkOutline(cmarkTree(source)));
  });

  it.each(kIntendedDifferences)("%j differs on purpose: %s", (source) => {
    expect(ourOutline(messageBlocks(source))).not.toEqual(cmarkOutline(cmarkTree(source)));
  });
});

if (!available && !required) {
  it("skips the cmark-gfm comparison", () => {
    console.warn(`${cmarkGfm} not found: the task message comparison is skipped`);
  });
}
