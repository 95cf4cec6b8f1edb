// The editor's reading of a block's text against the document's own (the
// core's CommonMark parser with strikethrough, through `orvo-devtool inline`):
// on every example of the CommonMark 0.31.2 spec, on seeded random texts over
// delimiters, Latin and CJK letters and full-width punctuation, and on the
// Chinese texts a person writes, both readings hold the same marks (strong,
// emphasis, strikethrough, code, links and images) over the same characters,
// nested alike, and the same text. The only difference allowed is the one
// the editor keeps on purpose: a named character reference ("&amp;") stays
// as typed in the editor's text.
//
// CTest sets ORVO_DEVTOOL; a plain `npm test` without it skips with a message.

import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { inlinePlainText, parseInline, type InlineNode } from "../../../editor/markdown";
import { markedCharacters } from "../../../editor/markdown/marks";

const devtool = process.env.ORVO_DEVTOOL;
const specFile = new URL("../../../../tests/reference/js/node_modules/commonmark-spec/spec.txt", import.meta.url);

interface StoreNode {
  readonly node: {
    readonly kind: string;
    readonly text?: string;
    readonly code?: string;
    readonly source?: string;
    readonly destination?: string;
  };
  readonly sourceRange: { readonly start: number; readonly end: number };
  readonly children?: readonly StoreNode[];
}

/** The document's readings of many texts, through one `orvo-devtool batch` process. */
function storeReadings(texts: readonly string[]): Array<StoreNode[] | null> {
  const b64 = (text: string) => Buffer.from(text, "utf8").toString("base64");
  const input = texts.map((text) => `${b64(text)} ${b64("inline")}\n`).join("");
  const run = spawnSync(devtool ?? "", ["batch"], { input, encoding: "utf8", maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`orvo-devtool batch failed: ${run.stderr}`);
  const answers = run.stdout.split("\n").filter((line) => line !== "");
  if (answers.length !== texts.length) throw new Error(`orvo-devtool batch answered ${answers.length} of ${texts.length} cases`);
  return answers.map((line) => {
    const [status, out] = line.split(" ");
    // A text holding a NUL character is refused by the document.
    if (status !== "0") return null;
    return JSON.parse(Buffer.from(out ?? "", "base64").toString("utf8")) as StoreNode[];
  });
}

const kMarked = new Set(["strong", "emphasis", "strikethrough", "inlineCode", "link", "image"]);

/** UTF-16 offsets of each UTF-8 byte offset of `text`. */
function utf16Offsets(text: string): number[] {
  const offsets: number[] = [];
  let unit = 0;
  for (const ch of text) {
    const bytes = Buffer.byteLength(ch, "utf8");
    for (let i = 0; i < bytes; i += 1) offsets.push(unit);
    unit += ch.length;
  }
  offsets.push(unit);
  return offsets;
}

/** The marks of the document's reading: kind, range (UTF-16), depth and destination, in document order. */
function storeMarks(text: string, nodes: readonly StoreNode[], depth = 0, offsets = utf16Offsets(text)): string[] {
  return nodes.flatMap((entry) => {
    const inner = storeMarks(text, entry.children ?? [], depth + 1, offsets);
    if (!kMarked.has(entry.node.kind)) return inner;
    const start = offsets[entry.sourceRange.start] ?? -1;
    const end = offsets[entry.sourceRange.end] ?? -1;
    const destination = entry.node.kind === "link" || entry.node.kind === "image" ? ` ${entry.node.destination ?? ""}` : "";
    return [`${depth} ${entry.node.kind} ${start}:${end}${destination}`, ...inner];
  });
}

/** The same of the editor's reading. */
function windowMarks(nodes: readonly InlineNode[], depth = 0): string[] {
  return nodes.flatMap((node) => {
    const inner = windowMarks(node.children, depth + 1);
    if (!kMarked.has(node.kind)) return inner;
    const destination = node.kind === "link" || node.kind === "image" ? ` ${node.destination ?? ""}` : "";
    return [`${depth} ${node.kind} ${node.start}:${node.end}${destination}`, ...inner];
  });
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

/** A named character reference: the editor keeps it as typed (in text and destinations alike). */
const kNamedReference = /&[A-Za-z0-9]{1,32};/u;

interface Case {
  readonly group: string;
  readonly text: string;
}

/** Every example of the CommonMark 0.31.2 spec, read as one block's text. */
function specExamples(): Case[] {
  const spec = readFileSync(specFile, "utf8").replace(/\r\n/gu, "\n");
  const tests = spec.replace(/^<!-- END TESTS -->[\s\S]*/mu, "");
  const cases: Case[] = [];
  let section = "";
  const pattern = /^`{32} example\n([\s\S]*?)^\.\n[\s\S]*?^`{32}$|^#{1,6} *(.*)$/gmu;
  for (const match of tests.matchAll(pattern)) {
    if (match[1] === undefined) {
      section = match[2] ?? section;
      continue;
    }
    cases.push({ group: `spec ${cases.length + 1} (${section})`, text: match[1].replace(/\u2192/gu, "\t") });
  }
  return cases;
}

/** A seeded generator (mulberry32), so every run reads the same texts. */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Delimiters weigh most; letters, CJK, full-width and ASCII punctuation, spaces, and now and then code, links and breaks.
const kAlphabet = [
  ..."***___~~~",
  ..."ab",
  ..."中文字",
  ..."：，。！？《》“”（）【】、￥",
  ...".:(),!\"'",
  ..."  ",
  "`",
  "[",
  "](u)",
  "\n",
  "\\",
  "2",
];

function randomTexts(count: number, seed: number): Case[] {
  const random = seeded(seed);
  return Array.from({ length: count }, (_, i) => {
    const length = 1 + Math.floor(random() * 14);
    let text = "";
    for (let j = 0; j < length; j += 1) text += kAlphabet[Math.floor(random() * kAlphabet.length)] ?? "";
    return { group: `random ${i}`, text };
  });
}

// Chinese study and meeting notes: bold beside full-width punctuation, quotes and brackets.
const kPersonTexts = [
  "**注意：**这里要小心",
  "请看**《线性代数》**这本书",
  "这是**“特征值”**的定义",
  "价格**￥20**起",
  "**【重要】**请注意",
  "*“引用”*的",
  "~~“删”~~了",
  "**(a)**b",
  "**Note:**text",
  "__下划线__中文",
  "~a~",
  "注意：**这里**要小心",
  "**注意**：这里",
  "请看《**线性代数**》这本书",
  "会议纪要：**张三**、**李四**出席；**王五**缺席。",
  "第一步，*读题*；第二步，**列方程**。",
  "矩阵**A**的秩为`r(A)`，见[定义](https://example.com/def)。",
  "***重点***与**非重点**",
  "a*b*c 中*文*字 中**文**字 中_文_字",
  "1. 不是列表，只是一段文字里的**粗体**",
  "行一**粗\n体**行二",
  "  缩进的行 *斜体*  \n  第二行",
];

describe.skipIf(devtool === undefined)("the editor reads a block's text as the document does", () => {
  it("finds the CommonMark spec's examples", () => {
    expect(existsSync(specFile), "tests/reference/js must be installed (scripts/setup.sh): it holds commonmark-spec").toBe(true);
  });

  const groups: Array<[string, () => Case[]]> = [
    ["the CommonMark spec's examples", specExamples],
    ["seeded random texts", () => randomTexts(3000, 20260154)],
    ["a person's Chinese notes", () => kPersonTexts.map((text, i) => ({ group: `note ${i}`, text }))],
  ];

  it.each(groups)("%s", (_, make) => {
    const cases = make();
    const readings = storeReadings(cases.map((c) => c.text));
    const differences: string[] = [];
    cases.forEach(({ group, text }, i) => {
      const store = readings[i];
      if (store === null || store === undefined) return;
      const named = kNamedReference.test(text);
      const nodes = parseInline(text);
      const expected = storeMarks(text, store).map((mark) => (named ? mark.replace(/ [^ ]*$/u, "") : mark));
      const got = windowMarks(nodes).map((mark) => (named ? mark.replace(/ [^ ]*$/u, "") : mark));
      if (JSON.stringify(got) !== JSON.stringify(expected)) {
        differences.push(`${group} ${JSON.stringify(text)}: editor ${JSON.stringify(got)}, document ${JSON.stringify(expected)}`);
      } else if (!named && inlinePlainText(text, nodes) !== storePlain(store)) {
        differences.push(
          `${group} ${JSON.stringify(text)}: editor text ${JSON.stringify(inlinePlainText(text, nodes))}, document ${JSON.stringify(storePlain(store))}`,
        );
      }
    });
    expect(differences).toEqual([]);
  });

  it("the format toggle's own view of the marks is the document's", () => {
    // markedCharacters (which the toggle compares before and after a rewrite) over the person's notes.
    const readings = storeReadings(kPersonTexts);
    kPersonTexts.forEach((text, i) => {
      const expected: string[] = [];
      const visit = (nodes: readonly StoreNode[], marks: readonly string[]) => {
        for (const entry of nodes) {
          const kind = entry.node.kind;
          if (kind === "text") {
            for (const ch of entry.node.text ?? "")
              for (const unit of ch.split("")) expected.push(`${unit} ${[...marks].sort().join("|")}`);
          } else if (kind === "inlineCode") {
            for (const unit of (entry.node.code ?? "").split(""))
              expected.push(`${unit} ${[...new Set([...marks, "code"])].sort().join("|")}`);
          } else if (kind === "softBreak") {
            expected.push(`\n ${[...marks].sort().join("|")}`);
          } else {
            const mark = kind === "link" || kind === "image" ? `${kind}:${entry.node.destination ?? ""}` : kind;
            visit(entry.children ?? [], [...new Set([...marks, mark])]);
          }
        }
      };
      visit(readings[i] ?? [], []);
      expect(markedCharacters(text).map((c) => `${c.ch} ${c.marks}`)).toEqual(expected);
    });
  });
});

if (devtool === undefined) console.warn("ORVO_DEVTOOL is not set: the editor's reading is not compared with the document's");
