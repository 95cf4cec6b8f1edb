// Markdown of part of a source, and widening a range to whole formatting
// nodes (for copying, cutting and the texts around a selection).

import { flattenNodes, isWhitespace, parseInline, type InlineNode } from "./inline";
import { clampRange, type SourceRange } from "./offsets";

/** The fences of a code span holding `content`: one backtick more than its longest run, padded when needed. */
export function inlineCodeFences(content: string): { opening: string; closing: string } {
  let longest = 0;
  for (const run of content.match(/`+/gu) ?? []) longest = Math.max(longest, run.length);
  const fence = "`".repeat(longest + 1);
  const pad =
    content.startsWith("`") ||
    content.endsWith("`") ||
    (isWhitespace(content[0]) && isWhitespace(content[content.length - 1]) && content.trim() !== "")
      ? " "
      : "";
  return { opening: fence + pad, closing: pad + fence };
}

/** `content` as a code span. */
export function inlineCode(content: string): string {
  const { opening, closing } = inlineCodeFences(content);
  return opening + content + closing;
}

/** Wraps the non-whitespace core of `inner` with delimiters; surrounding whitespace stays outside. */
export function wrapCore(inner: string, opening: string, closing: string): string {
  const core = inner.trim();
  if (core === "") return inner;
  const lead = inner.slice(0, inner.length - inner.trimStart().length);
  const trail = inner.slice(inner.trimEnd().length);
  return `${lead}${opening}${core}${closing}${trail}`;
}

function rangeOfNodes(source: string, nodes: readonly InlineNode[], start: number, end: number): string {
  let out = "";
  for (const node of nodes) {
    if (node.end <= start || node.start >= end) continue;
    switch (node.kind) {
      case "text":
      case "softBreak":
        out += source.slice(Math.max(start, node.start), Math.min(end, node.end));
        break;
      case "inlineCode": {
        const raw = source.slice(Math.max(start, node.contentStart), Math.min(end, node.contentEnd));
        if (raw !== "") out += inlineCode(raw);
        break;
      }
      default: {
        const inner = rangeOfNodes(source, node.children, start, end);
        if (inner === "") break;
        const opening = source.slice(node.start, node.contentStart);
        const closing = source.slice(node.contentEnd, node.end);
        out += node.kind === "link" || node.kind === "image" ? opening + inner + closing : wrapCore(inner, opening, closing);
      }
    }
  }
  return out;
}

/** The Markdown of `source[start, end)`: formatting cut by the range is closed around its part. */
export function markdownOfRange(source: string, start: number, end: number): string {
  const range = clampRange(source.length, start, end);
  if (range.start === range.end) return "";
  return rangeOfNodes(source, parseInline(source), range.start, range.end);
}

/** Grows a range over the delimiters of every node whose whole non-empty content it covers. */
export function widenRange(source: string, start: number, end: number): SourceRange {
  let { start: from, end: to } = clampRange(source.length, start, end);
  const nodes = flattenNodes(parseInline(source)).sort((a, b) => a.end - a.start - (b.end - b.start));
  for (const node of nodes) {
    if (node.contentEnd > node.contentStart && from <= node.contentStart && to >= node.contentEnd) {
      from = Math.min(from, node.start);
      to = Math.max(to, node.end);
    }
  }
  return { start: from, end: to };
}
