// The formatting toggle: applies or removes strong, emphasis, strikethrough or
// inline code over a selection of a source, merging with formatting already
// there, and keeps the same text selected afterwards.

import { inlinePlainText, isWhitespace, parseInline, type InlineKind, type InlineNode } from "./inline";
import type { EditResult } from "./links";
import { clampRange, type SourceRange } from "./offsets";
import { inlineCodeFences, markdownOfRange } from "./ranges";

export type FormatKind = "strong" | "emphasis" | "strikethrough" | "inlineCode" | "link" | "image";
export type FormatMode = "toggle" | "apply" | "remove";

const kDelimiters: Record<"strong" | "emphasis" | "strikethrough" | "inlineCode", string> = {
  strong: "**",
  emphasis: "*",
  strikethrough: "~~",
  inlineCode: "`",
};

interface Analysis {
  readonly hasContent: boolean;
  readonly hasFormatted: boolean;
  readonly hasUnformatted: boolean;
}

function analyse(source: string, range: SourceRange, kind: InlineKind): Analysis {
  const markdown = markdownOfRange(source, range.start, range.end);
  const wholeRangeFormatted = collectNodes(parseInline(source)).some(
    (node) => node.kind === kind && node.contentStart <= range.start && range.end <= node.contentEnd,
  );
  let hasContent = false;
  let hasFormatted = false;
  let hasUnformatted = false;
  const note = (formatted: boolean) => {
    hasContent = true;
    if (formatted) hasFormatted = true;
    else hasUnformatted = true;
  };
  const visit = (nodes: readonly InlineNode[], inside: boolean) => {
    for (const node of nodes) {
      const formatted = inside || node.kind === kind;
      if (node.kind === "text") {
        if (markdown.slice(node.start, node.end).trim() !== "") note(formatted);
      } else if (node.kind === "inlineCode") {
        if (node.contentEnd > node.contentStart) note(formatted);
      } else {
        visit(node.children, formatted);
      }
    }
  };
  visit(parseInline(markdown), wholeRangeFormatted);
  return { hasContent, hasFormatted, hasUnformatted };
}

function collectNodes(nodes: readonly InlineNode[]): InlineNode[] {
  return nodes.flatMap((node) => [node, ...collectNodes(node.children)]);
}

/** Whether `source[start, end)` is entirely formatted with `kind` (multi-block formatting). */
export function isRangeFormatted(
  source: string,
  start: number,
  end: number,
  kind: "strong" | "emphasis" | "strikethrough" | "inlineCode",
): boolean {
  const analysis = analyse(source, clampRange(source.length, start, end), kind);
  return analysis.hasContent && !analysis.hasUnformatted;
}

// The rewrite works on pieces: source text (formatted or not), code content to
// be re-fenced, parts of the source whose delimiters are dropped, and the two
// selection marks. Pieces come out in source order and cover it exactly.
type Piece =
  | { readonly type: "text"; readonly text: string; readonly formatted: boolean; readonly from: number; readonly to: number }
  | { readonly type: "code"; readonly text: string; readonly formatted: boolean; readonly from: number; readonly to: number }
  | { readonly type: "dropped"; readonly from: number; readonly to: number }
  | { readonly type: "mark"; readonly mark: string };

function rewritePieces(
  source: string,
  range: SourceRange,
  kind: "strong" | "emphasis" | "strikethrough" | "inlineCode",
  applying: boolean,
  wholeNodesMove: boolean,
): Piece[] {
  const pieces: Piece[] = [];
  const push = (type: "text" | "code", from: number, to: number, formatted: boolean) => {
    if (to > from) pieces.push({ type, text: source.slice(from, to), formatted, from, to });
  };
  const drop = (from: number, to: number) => {
    if (to > from) pieces.push({ type: "dropped", from, to });
  };
  // Splits [from, to) at the selection's edges: the selected part takes the
  // applied flag, the rest keeps `outside`.
  const split = (type: "text" | "code", from: number, to: number, outside: boolean) => {
    const a = Math.min(Math.max(range.start, from), to);
    const b = Math.min(Math.max(range.end, from), to);
    push(type, from, a, outside);
    push(type, a, b, applying);
    push(type, b, to, outside);
  };
  const visit = (nodes: readonly InlineNode[], insideKind: boolean) => {
    for (const node of nodes) {
      const overlaps = node.start < range.end && node.end > range.start;
      if (node.kind === "text" || node.kind === "softBreak") {
        split("text", node.start, node.end, insideKind);
      } else if (node.kind === kind) {
        drop(node.start, node.contentStart);
        if (kind === "inlineCode") split("text", node.contentStart, node.contentEnd, true);
        else visit(node.children, true);
        drop(node.contentEnd, node.end);
      } else if (node.kind === "inlineCode") {
        // Re-fenced even outside the selection, so that it joins a part of
        // itself or a neighbour with the same flag instead of touching it.
        drop(node.start, node.contentStart);
        split("code", node.contentStart, node.contentEnd, insideKind);
        drop(node.contentEnd, node.end);
      } else if (!overlaps) {
        push("text", node.start, node.end, insideKind);
      } else {
        // A node wholly inside the selection moves with it; one that is cut by
        // the selection keeps its delimiters as boundaries of any formatted run.
        const whole = range.start <= node.start && node.end <= range.end;
        const delimiterFlag = whole && wholeNodesMove ? applying : false;
        push("text", node.start, node.contentStart, delimiterFlag);
        visit(node.children, insideKind);
        push("text", node.contentEnd, node.end, delimiterFlag);
      }
    }
  };
  visit(parseInline(source), false);
  return pieces;
}

function insertMarks(pieces: Piece[], range: SourceRange, marks: readonly [string, string]): Piece[] {
  const out: Piece[] = [];
  const pending: Array<{ at: number; mark: string }> = [
    { at: range.start, mark: marks[0] },
    { at: range.end, mark: marks[1] },
  ];
  // The pieces cover the source in order, so a mark goes before the first
  // piece that reaches past its position (or after the last one).
  for (const piece of pieces) {
    if (piece.type !== "mark") {
      while (pending[0] !== undefined && pending[0].at < piece.to) {
        out.push({ type: "mark", mark: pending[0].mark });
        pending.shift();
      }
    }
    out.push(piece);
  }
  for (const rest of pending) out.push({ type: "mark", mark: rest.mark });
  return out;
}

// Adjacent code pieces with the same flag become one code span; a selection
// mark between them moves into its text.
function joinCode(pieces: readonly Piece[], marks: readonly [string, string]): Piece[] {
  const out: Piece[] = [];
  for (const piece of pieces) {
    if (piece.type === "dropped") continue;
    if (piece.type === "code") {
      let back = out.length - 1;
      let between = "";
      while (out[back]?.type === "mark") {
        const markPiece = out[back];
        between = (markPiece?.type === "mark" ? markPiece.mark : "") + between;
        back -= 1;
      }
      const last = out[back];
      if (last?.type === "code" && last.formatted === piece.formatted) {
        out.splice(back, out.length - back, { ...last, text: last.text + between + piece.text, to: piece.to });
        continue;
      }
    }
    out.push(piece);
  }
  return out.map((piece) => (piece.type === "code" ? { ...piece, text: fenceWithMarks(piece.text, marks) } : piece));
}

/** A code span around text that may hold selection marks: the fences are chosen for the text without them. */
function fenceWithMarks(text: string, marks: readonly [string, string]): string {
  const bare = text.split(marks[0]).join("").split(marks[1]).join("");
  const { opening, closing } = inlineCodeFences(bare);
  return opening + text + closing;
}

function pieceMarkdown(piece: Piece): string {
  if (piece.type === "mark") return piece.mark;
  if (piece.type === "code" || piece.type === "text") return piece.text;
  return "";
}

/**
 * Wraps a run of formatted pieces once. Whitespace at its edges stays outside
 * the delimiters; a selection mark next to the core stays inside them, so the
 * selected word remains selected without its delimiters.
 */
function wrapRun(run: readonly Piece[], kind: keyof typeof kDelimiters, marks: readonly [string, string]): string {
  const isMark = (ch: string) => ch === marks[0] || ch === marks[1];
  const text = run.map(pieceMarkdown).join("");
  let lead = 0;
  while (lead < text.length && (isWhitespace(text[lead]) || isMark(text[lead] ?? ""))) lead += 1;
  let trail = text.length;
  while (trail > lead && (isWhitespace(text[trail - 1]) || isMark(text[trail - 1] ?? ""))) trail -= 1;
  if (lead === trail) return text;
  const prefix = text.slice(0, lead);
  const suffix = text.slice(trail);
  const core = text.slice(lead, trail);
  const prefixSplit = Math.max(...[...prefix].map((ch, i) => (isWhitespace(ch) ? i + 1 : 0)), 0);
  const firstSpace = [...suffix].findIndex((ch) => isWhitespace(ch));
  const suffixSplit = firstSpace < 0 ? suffix.length : firstSpace;
  let opening = kDelimiters[kind];
  let closing = opening;
  if (kind === "inlineCode") {
    // The fence is chosen for the code without the marks; the marks keep their places inside it.
    const bare = core.split(marks[0]).join("").split(marks[1]).join("");
    ({ opening, closing } = inlineCodeFences(bare));
  }
  return (
    prefix.slice(0, prefixSplit) +
    opening +
    prefix.slice(prefixSplit) +
    core +
    suffix.slice(0, suffixSplit) +
    closing +
    suffix.slice(suffixSplit)
  );
}

function isFormatted(piece: Piece | undefined): boolean {
  return piece !== undefined && piece.type !== "mark" && piece.type !== "dropped" && piece.formatted;
}

function neutral(piece: Piece | undefined): boolean {
  return piece?.type === "mark";
}

function assemble(pieces: readonly Piece[], kind: keyof typeof kDelimiters, marks: readonly [string, string]): string {
  let out = "";
  let i = 0;
  while (i < pieces.length) {
    const piece = pieces[i];
    if (piece === undefined) break;
    // A run: formatted pieces with any marks between or beside them.
    let j = i;
    while (neutral(pieces[j])) j += 1;
    if (isFormatted(pieces[j])) {
      while (isFormatted(pieces[j]) || neutral(pieces[j])) j += 1;
      out += wrapRun(pieces.slice(i, j), kind, marks);
      i = j;
    } else {
      out += pieceMarkdown(piece);
      i += 1;
    }
  }
  return out;
}

/** The first two code points from U+E000 that do not occur in `source`. */
function freeMarks(source: string): [string, string] {
  const found: string[] = [];
  for (let cp = 0xe000; found.length < 2 && cp <= 0xf8ff; cp += 1) {
    const ch = String.fromCodePoint(cp);
    if (!source.includes(ch)) found.push(ch);
  }
  return [found[0] ?? "\ue000", found[1] ?? "\ue001"];
}

function extractMarks(text: string, marks: readonly [string, string]): EditResult {
  let source = "";
  let start = -1;
  let end = -1;
  for (const ch of text) {
    if (ch === marks[0]) {
      if (start < 0) start = source.length;
    } else if (ch === marks[1]) {
      end = source.length;
    } else {
      source += ch;
    }
  }
  if (start < 0) start = end < 0 ? source.length : end;
  if (end < 0) end = start;
  return { source, selection: clampRange(source.length, start, end) };
}

/** Toggles (or applies, or removes) a format over a selection of a source. */
/**
 * Where the caret goes past the closing delimiter of a run of `kind` that begins at `caret` (for
 * inline code, also from inside the padding before its closing fence); null when none begins there.
 */
function closingDelimiterAt(source: string, caret: number, kind: InlineKind): number | null {
  for (const node of collectNodes(parseInline(source))) {
    if (node.kind !== kind || node.contentEnd >= node.end) continue;
    let closingStart = node.contentEnd;
    if (kind === "inlineCode") {
      closingStart = node.end;
      while (closingStart > node.contentEnd && source[closingStart - 1] === "`") closingStart -= 1;
    }
    if (caret >= node.contentEnd && caret <= closingStart && caret > node.contentStart) return node.end;
  }
  return null;
}

export function toggleFormat(
  source: string,
  selection: SourceRange,
  kind: FormatKind,
  mode: FormatMode = "toggle",
): EditResult & { readonly changed: boolean } {
  const range = clampRange(source.length, selection.start, selection.end);
  if (kind === "link" || kind === "image") {
    const text = source.slice(range.start, range.end);
    const opening = kind === "image" ? "![" : "[";
    const at = range.start + opening.length;
    return {
      source: `${source.slice(0, range.start)}${opening}${text}](https://)${source.slice(range.end)}`,
      selection: { start: at, end: at + text.length },
      changed: true,
    };
  }
  const delimiter = kDelimiters[kind];
  if (range.start === range.end) {
    const caret = range.start;
    const n = delimiter.length;
    if (source.slice(caret - n, caret) === delimiter && source.slice(caret, caret + n) === delimiter) {
      return {
        source: source.slice(0, caret - n) + source.slice(caret + n),
        selection: { start: caret - n, end: caret - n },
        changed: true,
      };
    }
    // Directly before the closing delimiter of a run of the kind (its text just typed between the
    // pair the toggle wrote), the toggle steps out of the run: another pair there would only spell
    // stray delimiters.
    const closing = closingDelimiterAt(source, caret, kind);
    if (closing !== null) return { source, selection: { start: closing, end: closing }, changed: false };
    return {
      source: source.slice(0, caret) + delimiter + delimiter + source.slice(caret),
      selection: { start: caret + n, end: caret + n },
      changed: true,
    };
  }
  const analysis = analyse(source, range, kind);
  const removing = mode === "remove" || (mode === "toggle" && analysis.hasContent && !analysis.hasUnformatted);
  if ((removing && !analysis.hasFormatted) || (!removing && !analysis.hasUnformatted)) {
    return { source, selection: range, changed: false };
  }
  const marks = freeMarks(source);
  const rewrite = (wholeNodesMove: boolean) => {
    const pieces = rewritePieces(source, range, kind, !removing, wholeNodesMove);
    return extractMarks(assemble(joinCode(insertMarks(pieces, range, marks), marks), kind, marks), marks);
  };
  let result = rewrite(true);
  if (!readsAsIntended(source, result, kind, removing)) result = rewrite(false);
  return { ...result, changed: result.source !== source };
}

// Moving a whole node into the formatted run reads best ("**[a](u)**"), but
// next to delimiters of the same character it can spell a run the parser
// reads otherwise ("*" around "**b** c"); then the node keeps its delimiters
// outside the run.
function readsAsIntended(before: string, after: EditResult, kind: keyof typeof kDelimiters, removing: boolean): boolean {
  if (inlinePlainText(after.source) !== inlinePlainText(before)) return false;
  const { start, end } = after.selection;
  if (removing || after.source.slice(start, end).trim() === "") return true;
  return isRangeFormatted(after.source, start, end, kind);
}

export interface BlockFormatRange {
  readonly source: string;
  readonly start: number;
  readonly end: number;
}

/**
 * Formats a selection across blocks: a link is wrapped around each block's
 * selected text; another format is removed when every block's selected part
 * is entirely formatted with it, else applied to every block. Blocks with an
 * empty part are left as they are.
 */
export function formatAcrossBlocks(blocks: readonly BlockFormatRange[], kind: FormatKind): EditResult[] {
  const parts = blocks.map((block) => ({ ...block, ...clampRange(block.source.length, block.start, block.end) }));
  if (kind === "link" || kind === "image") {
    return parts.map((part) =>
      part.start === part.end
        ? { source: part.source, selection: { start: part.start, end: part.end } }
        : toggleFormat(part.source, part, kind),
    );
  }
  const selected = parts.filter((part) => part.start < part.end);
  const mode: FormatMode =
    selected.length > 0 && selected.every((part) => isRangeFormatted(part.source, part.start, part.end, kind)) ? "remove" : "apply";
  return parts.map((part) =>
    part.start === part.end
      ? { source: part.source, selection: { start: part.start, end: part.end } }
      : toggleFormat(part.source, part, kind, mode),
  );
}
