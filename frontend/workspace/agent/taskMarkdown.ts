// The block structure of a task message: a small Markdown reader for the
// text a model writes (fences, pipe tables, headings, breaks, quotes, flat
// lists with task items, paragraphs). Inline text is left to the editor's
// inline parser.

import { parseTable, type ColumnAlignment } from "../../editor/markdown";

export type MessageBlock =
  | { readonly kind: "code"; readonly language: string; readonly text: string }
  | { readonly kind: "table"; readonly alignments: readonly ColumnAlignment[]; readonly rows: readonly (readonly string[])[] }
  | { readonly kind: "heading"; readonly level: number; readonly text: string }
  | { readonly kind: "thematicBreak" }
  | { readonly kind: "quote"; readonly children: readonly MessageBlock[] }
  | { readonly kind: "list"; readonly ordered: boolean; readonly start: number; readonly items: readonly ListItem[] }
  | { readonly kind: "paragraph"; readonly text: string };

export interface ListItem {
  readonly text: string;
  /** Task items only: whether it is marked done. */
  readonly checked?: boolean;
}

const kMaxQuoteDepth = 8;

const kFence = /^ {0,3}(`{3,}|~{3,})[ \t]*([^\s`]*)/u;
const kHeading = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?[ \t]*$/u;
const kBreak = /^ {0,3}([*\-_])(?:[ \t]*\1){2,}[ \t]*$/u;
const kQuote = /^ {0,3}> ?/u;
const kItem = /^[ \t]*([-+*]|(\d{1,9})[.)])[ \t]+(\S.*)$/u;
const kTaskMarker = /^\[([ xX])\][ \t]+/u;

const isBlank = (line: string): boolean => line.trim() === "";

function fenceClose(line: string, marker: string): boolean {
  const match = /^ {0,3}(`{3,}|~{3,})[ \t]*$/u.exec(line);
  return match !== null && match[1]![0] === marker[0] && match[1]!.length >= marker.length;
}

/** The table starting at `index`, with the index after it, or null. */
function tableAt(lines: readonly string[], index: number): { block: MessageBlock; next: number } | null {
  if (!lines[index]!.includes("|") || index === lines.length - 1) return null;
  let end = index;
  while (end < lines.length && !isBlank(lines[end]!) && lines[end]!.includes("|")) end += 1;
  if (end - index < 2) return null;
  const table = parseTable(lines.slice(index, end).join("\n"));
  if (!table) return null;
  return { block: { kind: "table", alignments: table.alignments, rows: table.rows }, next: end };
}

function headingText(raw: string | undefined): string {
  const text = (raw ?? "").replace(/(?:^|[ \t]+)#+[ \t]*$/u, "");
  return text.trim();
}

/** Whether a line begins a block other than a paragraph. */
function startsBlock(lines: readonly string[], index: number): boolean {
  const line = lines[index]!;
  return (
    kFence.test(line) || kHeading.test(line) || kBreak.test(line) || kQuote.test(line) || kItem.test(line) || tableAt(lines, index) !== null
  );
}

function itemKind(match: RegExpExecArray): "bullet" | "number" {
  return match[2] === undefined ? "bullet" : "number";
}

function readLines(lines: readonly string[], depth: number): MessageBlock[] {
  const blocks: MessageBlock[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index]!;
    if (isBlank(line)) {
      index += 1;
      continue;
    }
    const fence = kFence.exec(line);
    if (fence) {
      const marker = fence[1]!;
      const body: string[] = [];
      index += 1;
      while (index < lines.length && !fenceClose(lines[index]!, marker)) body.push(lines[index++]!);
      index += 1;
      blocks.push({ kind: "code", language: fence[2] ?? "", text: body.join("\n") });
      continue;
    }
    const table = tableAt(lines, index);
    if (table) {
      blocks.push(table.block);
      index = table.next;
      continue;
    }
    const heading = kHeading.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1]!.length, text: headingText(heading[2]) });
      index += 1;
      continue;
    }
    if (kBreak.test(line)) {
      blocks.push({ kind: "thematicBreak" });
      index += 1;
      continue;
    }
    if (kQuote.test(line)) {
      const inner: string[] = [];
      while (index < lines.length && kQuote.test(lines[index]!)) inner.push(lines[index++]!.replace(kQuote, ""));
      const children =
        depth + 1 >= kMaxQuoteDepth
          ? [{ kind: "paragraph" as const, text: inner.filter((each) => !isBlank(each)).join("\n") }]
          : readLines(inner, depth + 1);
      blocks.push({ kind: "quote", children });
      continue;
    }
    const first = kItem.exec(line);
    if (first) {
      const kind = itemKind(first);
      const items: ListItem[] = [];
      let match: RegExpExecArray | null = first;
      while (match && itemKind(match) === kind) {
        const text = match[3]!;
        const task = kTaskMarker.exec(text);
        items.push(task ? { text: text.slice(task[0].length), checked: task[1] !== " " } : { text });
        index += 1;
        match = index < lines.length ? kItem.exec(lines[index]!) : null;
      }
      blocks.push({ kind: "list", ordered: kind === "number", start: kind === "number" ? Number(first[2]) : 1, items });
      continue;
    }
    const paragraph = [line.trim()];
    index += 1;
    while (index < lines.length && !isBlank(lines[index]!) && !startsBlock(lines, index)) paragraph.push(lines[index++]!.trim());
    blocks.push({ kind: "paragraph", text: paragraph.join("\n") });
  }
  return blocks;
}

export function messageBlocks(content: string): MessageBlock[] {
  return readLines(content.replace(/\r\n?/gu, "\n").split("\n"), 0);
}

/** Whether a link destination may open outside the app: http, https or mailto, with no blank or control character. */
export function isOpenableLink(destination: string | undefined): boolean {
  if (destination === undefined) return false;
  const trimmed = destination.trim();
  return /^(?:https?|mailto):/iu.test(trimmed) && !/[\u0000-\u0020\u007f]/u.test(trimmed);
}

export function isMermaidLanguage(language: string): boolean {
  return language.trim().toLowerCase() === "mermaid";
}
