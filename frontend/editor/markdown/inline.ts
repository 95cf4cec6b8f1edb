// The inline Markdown parser of the live editor. Every node records where it
// lies in the source (UTF-16 code units), delimiters included, so a block's
// element can show its source verbatim with the formatting drawn around it.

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
}

/** True when the character at `index` is preceded by an odd number of backslashes. */
export function isEscaped(source: string, index: number): boolean {
  let count = 0;
  for (let i = index - 1; i >= 0 && source[i] === "\\"; i -= 1) count += 1;
  return count % 2 === 1;
}

export function isWhitespace(ch: string | undefined): boolean {
  return ch !== undefined && /\s/u.test(ch);
}

function isAlphanumeric(ch: string | undefined): boolean {
  return ch !== undefined && /[\p{L}\p{N}]/u.test(ch);
}

const kEmphasisDelimiters = ["**", "__", "~~", "*", "_"] as const;
const kTextStops = new Set(["*", "_", "[", "!", "~", "`"]);

/** An underscore delimiter between two letters or digits (snake_case) neither opens nor closes. */
function isIntraword(source: string, index: number, delimiter: string): boolean {
  return delimiter.includes("_") && isAlphanumeric(source[index - 1]) && isAlphanumeric(source[index + delimiter.length]);
}

// A delimiter is judged by the run of its character it belongs to: "** a"
// opens nothing, although its second asterisk is followed by a space.
function canOpen(source: string, index: number, delimiter: string, to: number): boolean {
  if (isEscaped(source, index)) return false;
  let nextIndex = index + delimiter.length;
  while (nextIndex < to && source[nextIndex] === delimiter[0]) nextIndex += 1;
  if (nextIndex >= to || isWhitespace(source[nextIndex])) return false;
  return !isIntraword(source, index, delimiter);
}

// A closer is judged by the run it ends: "a **" closes nothing. A run that
// reaches back to the content's start has no content before it.
function followsWhitespace(source: string, index: number, from: number): boolean {
  let before = index - 1;
  while (before >= from && source[before] === source[index]) before -= 1;
  return before < from || isWhitespace(source[before]);
}

function backtickRunLength(source: string, index: number, to: number): number {
  let end = index;
  while (end < to && source[end] === "`") end += 1;
  return end - index;
}

/** The start of the next run of exactly `length` backticks at or after `from`, or -1. */
function findBacktickRun(source: string, from: number, to: number, length: number): number {
  let i = from;
  while (i < to) {
    if (source[i] !== "`") {
      i += 1;
      continue;
    }
    const run = backtickRunLength(source, i, to);
    if (run === length && !isEscaped(source, i)) return i;
    i += run;
  }
  return -1;
}

// Closer searches repeat with the same arguments while one source is parsed
// (every emphasis opener looks for the strong spans inside it); their answers
// are kept for the duration of one top-level parse, which keeps long runs of
// unmatched delimiters from costing a cubic number of steps.
let searchCache: Map<string, number> | null = null;

function cached(key: string, compute: () => number): number {
  if (!searchCache) return compute();
  const known = searchCache.get(key);
  if (known !== undefined) return known;
  const value = compute();
  searchCache.set(key, value);
  return value;
}

/** The end of the code span opened by the backtick run at `index`, or -1. */
function codeSpanEnd(source: string, index: number, to: number): number {
  return cached(`c${index}:${to}`, () => {
    const run = backtickRunLength(source, index, to);
    const close = findBacktickRun(source, index + run, to, run);
    return close < 0 ? -1 : close + run;
  });
}

/**
 * The closer of `delimiter` opened before `from` (its content starts at `from`),
 * searching up to `to`. Code spans are skipped; a doubled delimiter with its own
 * closer inside an emphasis is stepped over; for a doubled delimiter followed by
 * one more of its character whose content holds that character, the closer is
 * one position later (a strong span ending in an emphasised word).
 */
function findCloser(source: string, delimiter: string, from: number, to: number): number {
  return cached(`${delimiter}${from}:${to}`, () => searchCloser(source, delimiter, from, to));
}

function searchCloser(source: string, delimiter: string, from: number, to: number): number {
  let searchFrom = from;
  for (;;) {
    const at = source.indexOf(delimiter, searchFrom);
    if (at < 0 || at + delimiter.length > to) return -1;
    let skipped = false;
    for (let i = searchFrom; i < at; i += 1) {
      if (source[i] !== "`" || isEscaped(source, i)) continue;
      const end = codeSpanEnd(source, i, to);
      if (end >= 0) {
        searchFrom = end;
        skipped = true;
        break;
      }
      i += backtickRunLength(source, i, to) - 1;
    }
    if (skipped) continue;
    if (delimiter.length === 1 && at + 1 < to && source[at + 1] === delimiter) {
      const doubled = delimiter + delimiter;
      if (canOpen(source, at, doubled, to)) {
        const inner = findCloser(source, doubled, at + 2, to);
        if (inner >= 0 && source.indexOf(delimiter, inner + 2) >= 0 && source.indexOf(delimiter, inner + 2) < to) {
          searchFrom = inner + 2;
          continue;
        }
      }
    }
    if (at > from && !isEscaped(source, at) && !followsWhitespace(source, at, from) && !isIntraword(source, at, delimiter)) {
      if (delimiter.length === 2 && at + 2 < to && source[at + 2] === delimiter[0] && source.slice(from, at).includes(delimiter[0] ?? "")) {
        return at + 1;
      }
      return at;
    }
    searchFrom = at + 1;
  }
}

/** The ")" closing the destination that starts at `from`, nested parentheses counted. */
function findLinkClose(source: string, from: number, to: number): number {
  let depth = 0;
  for (let i = from; i < to; i += 1) {
    const ch = source[i];
    if (ch === "\\") {
      i += 1;
      continue;
    }
    if (ch === "(") depth += 1;
    else if (ch === ")") {
      if (depth === 0) return i;
      depth -= 1;
    }
  }
  return -1;
}

function findLabelEnd(source: string, from: number, to: number): number {
  let at = source.indexOf("](", from);
  while (at >= 0 && at + 2 <= to) {
    if (!isEscaped(source, at)) return at;
    at = source.indexOf("](", at + 1);
  }
  return -1;
}

const kDestinationPattern = /^\s*(\S+?)(?:\s+(?:"([^"]*)"|'([^']*)'))?\s*$/u;

function splitDestination(part: string): { destination: string; title: string } {
  const match = kDestinationPattern.exec(part);
  if (!match) return { destination: part.trim(), title: "" };
  return { destination: match[1] ?? "", title: match[2] ?? match[3] ?? "" };
}

function textNode(start: number, end: number): InlineNode {
  return { kind: "text", start, end, contentStart: start, contentEnd: end, children: [] };
}

function textEnd(source: string, from: number, to: number): number {
  let i = from + 1;
  while (i < to) {
    const ch = source[i] ?? "";
    // A backslash before a line feed pairs with it (a line break), as any escape does.
    if (ch === "\n" || (ch === "\\" && source[i + 1] === "\n" && !isEscaped(source, i))) break;
    if (kTextStops.has(ch) && !isEscaped(source, i)) break;
    i += 1;
  }
  return i;
}

function parseLink(source: string, at: number, to: number): InlineNode | null {
  const image = source[at] === "!";
  const open = image ? at + 1 : at;
  if (source[open] !== "[" || isEscaped(source, at)) return null;
  const labelEnd = findLabelEnd(source, open + 1, to);
  if (labelEnd < 0) return null;
  const close = findLinkClose(source, labelEnd + 2, to);
  if (close < 0) return null;
  const { destination, title } = splitDestination(source.slice(labelEnd + 2, close));
  return {
    kind: image ? "image" : "link",
    start: at,
    end: close + 1,
    contentStart: open + 1,
    contentEnd: labelEnd,
    children: parseRange(source, open + 1, labelEnd),
    destination,
    title,
  };
}

function parseCode(source: string, at: number, to: number): InlineNode | null {
  if (isEscaped(source, at)) return null;
  const run = backtickRunLength(source, at, to);
  const close = findBacktickRun(source, at + run, to, run);
  if (close < 0) return null;
  let contentStart = at + run;
  let contentEnd = close;
  const content = source.slice(contentStart, contentEnd);
  if (content.length >= 2 && content.startsWith(" ") && content.endsWith(" ") && content.trim() !== "") {
    contentStart += 1;
    contentEnd -= 1;
  }
  return { kind: "inlineCode", start: at, end: close + run, contentStart, contentEnd, children: [] };
}

function delimitedNode(source: string, at: number, delimiter: string, to: number): InlineNode | null {
  if (!source.startsWith(delimiter, at) || !canOpen(source, at, delimiter, to)) return null;
  const contentStart = at + delimiter.length;
  const close = findCloser(source, delimiter, contentStart, to);
  if (close < 0) return null;
  const kind = delimiter === "~~" ? "strikethrough" : delimiter.length === 2 ? "strong" : "emphasis";
  return {
    kind,
    start: at,
    end: close + delimiter.length,
    contentStart,
    contentEnd: close,
    children: parseRange(source, contentStart, close),
  };
}

function parseDelimited(source: string, at: number, to: number): InlineNode | null {
  for (const delimiter of kEmphasisDelimiters) {
    const node = delimitedNode(source, at, delimiter, to);
    if (node) return node;
  }
  return null;
}

function isThematicUnderscoreRun(source: string, at: number, to: number): number {
  if (source[at] !== "_" || source[at - 1] === "_") return 0;
  let end = at;
  while (end < to && source[end] === "_") end += 1;
  if (end - at < 3 || isAlphanumeric(source[at - 1]) || isAlphanumeric(source[end])) return 0;
  return end - at;
}

/** Parses `source[from, to)` into nodes that cover the range without gaps. */
export function parseInline(source: string, from = 0, to = source.length): InlineNode[] {
  if (searchCache) return parseRange(source, from, to);
  searchCache = new Map();
  try {
    return parseRange(source, from, to);
  } finally {
    searchCache = null;
  }
}

function parseRange(source: string, from: number, to: number): InlineNode[] {
  const nodes: InlineNode[] = [];
  let i = Math.max(0, from);
  const limit = Math.min(to, source.length);
  while (i < limit) {
    const ch = source[i];
    if (ch === "\\" && i + 1 < limit) {
      nodes.push(textNode(i, i + 2));
      i += 2;
      continue;
    }
    if (ch === "\n") {
      nodes.push({ kind: "softBreak", start: i, end: i + 1, contentStart: i, contentEnd: i + 1, children: [] });
      i += 1;
      continue;
    }
    const underscores = isThematicUnderscoreRun(source, i, limit);
    if (underscores > 0) {
      nodes.push(textNode(i, i + underscores));
      i += underscores;
      continue;
    }
    let node: InlineNode | null = null;
    if (ch === "[" || (ch === "!" && source[i + 1] === "[")) node = parseLink(source, i, limit);
    if (!node && ch === "`") {
      node = parseCode(source, i, limit);
      if (!node && !isEscaped(source, i)) {
        // An unmatched run of backticks is literal text as a whole: a shorter
        // part of it never opens a code span.
        const run = backtickRunLength(source, i, limit);
        nodes.push(textNode(i, i + run));
        i += run;
        continue;
      }
    }
    if (!node && (ch === "*" || ch === "_" || ch === "~")) node = parseDelimited(source, i, limit);
    if (node) {
      nodes.push(node);
      i = node.end;
      continue;
    }
    const end = textEnd(source, i, limit);
    nodes.push(textNode(i, end));
    i = end;
  }
  return nodes;
}

const kAsciiPunctuation = /[!-/:-@[-`{-~]/u;

/**
 * The text of a source as a reader sees it: delimiters dropped, backslash
 * escapes of ASCII punctuation resolved, the content of code spans kept, one
 * space per soft break.
 */
export function inlinePlainText(source: string, nodes: readonly InlineNode[] = parseInline(source)): string {
  let out = "";
  for (const node of nodes) {
    switch (node.kind) {
      case "text":
        out += unescapeText(source.slice(node.start, node.end));
        break;
      case "softBreak":
        out += " ";
        break;
      case "inlineCode":
        out += source.slice(node.contentStart, node.contentEnd).replace(/\r?\n/gu, " ");
        break;
      default:
        out += inlinePlainText(source, node.children);
    }
  }
  return out;
}

function unescapeText(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i] ?? "";
    const next = text[i + 1];
    if (ch === "\\" && next === "\n") {
      // A backslash at the end of a line breaks it.
      out += " ";
      i += 1;
    } else if (ch === "\\" && next !== undefined && kAsciiPunctuation.test(next)) {
      out += next;
      i += 1;
    } else {
      out += ch;
    }
  }
  return out;
}

/** The plain text of a heading's source (the outline): whitespace runs as one space, trimmed. */
export function headingPlainText(source: string): string {
  return inlinePlainText(source).replace(/\s+/gu, " ").trim();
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
