// The inline Markdown parser of the live editor: the document's own reading
// of a block's text (commonmark.ts), turned into nodes that record where they
// lie in the source (UTF-16 code units), delimiters included, and that cover
// the source without gaps, so a block's element can show its source verbatim
// with the formatting drawn around it exactly where the document holds it.

import { readInlineMarkdown, unescapeMarkdown, type ReadNode, type ReadOptions } from "./commonmark";

export type InlineKind = "text" | "softBreak" | "strong" | "emphasis" | "strikethrough" | "inlineCode" | "link" | "image";

export interface InlineNode {
  readonly kind: InlineKind;
  /** The whole range, delimiters included. */
  readonly start: number;
  readonly end: number;
  /** The range between the delimiters (the whole range for text and soft breaks). */
  readonly contentStart: number;
  readonly contentEnd: number;
  /** Nodes of the content; empty for text, soft breaks and inline code. */
  readonly children: readonly InlineNode[];
  /** Links and images only. */
  readonly destination?: string;
  readonly title?: string;
  /**
   * Text, soft breaks and inline code: what a reader sees there (escapes
   * resolved, a code span's content, nothing for a line's indentation).
   */
  readonly text?: string;
}

export type ParseOptions = ReadOptions;

/** True when the character at `index` is preceded by an odd number of backslashes. */
export function isEscaped(source: string, index: number): boolean {
  let count = 0;
  for (let i = index - 1; i >= 0 && source[i] === "\\"; i -= 1) count += 1;
  return count % 2 === 1;
}

export function isWhitespace(ch: string | undefined): boolean {
  return ch !== undefined && /\s/u.test(ch);
}

function textNode(start: number, end: number, text: string): InlineNode {
  return { kind: "text", start, end, contentStart: start, contentEnd: end, children: [], text };
}

// The nodes of a reading over [from, to): a leaf of text or raw HTML is text,
// what the reading leaves out (a line's indentation, definitions, trailing
// spaces) is text that reads as nothing, and adjacent text is one node.
function windowNodes(source: string, read: readonly ReadNode[], from: number, to: number): InlineNode[] {
  const out: InlineNode[] = [];
  const pushText = (start: number, end: number, text: string) => {
    if (end <= start) return;
    const last = out[out.length - 1];
    if (last?.kind === "text" && last.end === start) {
      out[out.length - 1] = textNode(last.start, end, (last.text ?? "") + text);
    } else {
      out.push(textNode(start, end, text));
    }
  };
  let at = from;
  for (const node of read) {
    if (node.start > at) pushText(at, node.start, "");
    const { start, end } = node;
    switch (node.kind) {
      case "text":
      case "html":
        pushText(start, end, node.literal);
        break;
      case "softBreak":
      case "hardBreak":
        out.push({ kind: "softBreak", start, end, contentStart: start, contentEnd: end, children: [], text: "\n" });
        break;
      case "code":
        out.push({
          kind: "inlineCode",
          start,
          end,
          contentStart: node.contentStart ?? start,
          contentEnd: node.contentEnd ?? end,
          children: [],
          text: node.literal,
        });
        break;
      case "link":
      case "image": {
        const contentStart = node.autolink ? start + 1 : start + (node.kind === "image" ? 2 : 1);
        const contentEnd = node.labelEnd ?? contentStart;
        out.push({
          kind: node.kind,
          start,
          end,
          contentStart,
          contentEnd,
          children: windowNodes(source, node.children, contentStart, contentEnd),
          destination: node.destination ?? "",
          title: node.title ?? "",
        });
        break;
      }
      default: {
        const length = node.delimiterLength ?? 1;
        out.push({
          kind: node.kind,
          start,
          end,
          contentStart: start + length,
          contentEnd: end - length,
          children: windowNodes(source, node.children, start + length, end - length),
        });
      }
    }
    at = Math.max(at, end);
  }
  if (at < to) pushText(at, to, "");
  return out;
}

/**
 * Parses a block's text into nodes that cover it without gaps. A heading's
 * text and a table cell are read without link reference definitions.
 */
export function parseInline(source: string, options: ParseOptions = {}): InlineNode[] {
  return windowNodes(source, readInlineMarkdown(source, options), 0, source.length);
}

/** What a text, soft break or code node reads as; a node without its reading is read from its source. */
export function nodeText(source: string, node: InlineNode): string {
  if (node.text !== undefined) return node.kind === "softBreak" ? " " : node.text;
  if (node.kind === "softBreak") return " ";
  if (node.kind === "inlineCode") return source.slice(node.contentStart, node.contentEnd).replace(/\r?\n/gu, " ");
  return unescapeMarkdown(source.slice(node.start, node.end));
}

/**
 * The text of a source as a reader sees it: delimiters dropped, backslash
 * escapes resolved, the content of code spans kept, one space per soft break.
 */
export function inlinePlainText(source: string, nodes: readonly InlineNode[] = parseInline(source)): string {
  let out = "";
  for (const node of nodes) {
    if (node.kind === "text" || node.kind === "softBreak" || node.kind === "inlineCode") out += nodeText(source, node);
    else out += inlinePlainText(source, node.children);
  }
  return out;
}

/** The plain text of a heading's source (the outline): whitespace runs as one space, trimmed. */
export function headingPlainText(source: string): string {
  return inlinePlainText(source, parseInline(source, { definitions: false }))
    .replace(/\s+/gu, " ")
    .trim();
}

/** Every node of the tree, parents before their children. */
export function flattenNodes(nodes: readonly InlineNode[]): InlineNode[] {
  const out: InlineNode[] = [];
  const visit = (list: readonly InlineNode[]) => {
    for (const node of list) {
      out.push(node);
      visit(node.children);
    }
  };
  visit(nodes);
  return out;
}
