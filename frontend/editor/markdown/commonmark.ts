// The document's own reading of a block's text: the text is one paragraph's
// inline content (each line's indentation left out, leading link reference
// definitions read), parsed by the CommonMark 0.31.2 inline algorithm with
// strikethrough, exactly as the core's parser reads it (core/commonmark/):
// code spans, backslash escapes, autolinks, raw HTML, breaks, the delimiter
// stack of emphasis and strikethrough, links and images. The editor draws
// what this reading finds, so the window never shows a mark the document
// does not hold. Offsets are UTF-16 code units of the block's text.
//
// Character references are recognised where they stand but only numeric ones
// are resolved in the text: a named one keeps its source (the editor shows
// and stores the source as typed). Neither changes where a mark lies.

import { kUnicodePunctuation } from "./unicodePunctuation";

export type ReadKind = "text" | "code" | "html" | "softBreak" | "hardBreak" | "emphasis" | "strong" | "strikethrough" | "link" | "image";

/** A node of the reading, with its range in the block's text (delimiters included). */
export interface ReadNode {
  readonly kind: ReadKind;
  readonly start: number;
  readonly end: number;
  /** The text a reader sees of a leaf: escapes resolved, code content, HTML as written. */
  readonly literal: string;
  readonly children: readonly ReadNode[];
  /** Links and images. */
  readonly destination?: string;
  readonly title?: string;
  /** Links and images: the offset of the "]" that ends the label (an autolink: of its ">"). */
  readonly labelEnd?: number;
  readonly autolink?: boolean;
  /** Code spans: the range of the content between the backtick runs, one padding space left out on each side. */
  readonly contentStart?: number;
  readonly contentEnd?: number;
  /** Emphasis, strong emphasis and strikethrough: the delimiters on each side. */
  readonly delimiterLength?: number;
}

export interface ReadOptions {
  /** Whether link reference definitions open the text (false for a heading's text and table cells). */
  readonly definitions?: boolean;
}

// Emphasis, links and images nested deeper than this are flattened: their
// delimiters become text and their children move up (as in the core).
const kMaxInlineDepth = 32;
const kMaxDestinationParens = 32;
const kMaxLabelLength = 999;

// ---- Character classes.

function isSpaceOrTab(ch: string | undefined): boolean {
  return ch === " " || ch === "\t";
}

function isLineEnd(ch: string | undefined): boolean {
  return ch === "\n" || ch === "\r";
}

export function isAsciiPunctuation(ch: string | undefined): boolean {
  if (ch === undefined || ch.length !== 1) return false;
  const c = ch.charCodeAt(0);
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

function isAsciiAlpha(ch: string | undefined): boolean {
  return ch !== undefined && /^[A-Za-z]$/u.test(ch);
}

function isAsciiDigit(ch: string | undefined): boolean {
  return ch !== undefined && ch >= "0" && ch <= "9" && ch.length === 1;
}

function isAsciiAlnum(ch: string | undefined): boolean {
  return isAsciiAlpha(ch) || isAsciiDigit(ch);
}

/** CommonMark's Unicode whitespace: the space separators (Zs), tab, line feed, form feed, carriage return. */
export function isUnicodeWhitespace(cp: number): boolean {
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0xa0:
    case 0x1680:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

/** CommonMark 0.31.2's punctuation: the Unicode P and S categories (ASCII punctuation among them). */
export function isUnicodePunctuation(cp: number): boolean {
  let low = 0;
  let high = kUnicodePunctuation.length / 2 - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const first = kUnicodePunctuation[middle * 2] ?? 0;
    const last = kUnicodePunctuation[middle * 2 + 1] ?? 0;
    if (cp < first) high = middle - 1;
    else if (cp > last) low = middle + 1;
    else return true;
  }
  return false;
}

/** The code point that ends just before `pos`; a line's start counts as a line feed. */
export function codePointBefore(text: string, pos: number): number {
  if (pos <= 0) return 0x0a;
  const low = text.charCodeAt(pos - 1);
  if (low >= 0xdc00 && low <= 0xdfff && pos >= 2) {
    const high = text.charCodeAt(pos - 2);
    if (high >= 0xd800 && high <= 0xdbff) return text.codePointAt(pos - 2) ?? low;
  }
  return low;
}

/** The code point at `pos`; the text's end counts as a line feed. */
export function codePointAt(text: string, pos: number): number {
  return pos >= text.length ? 0x0a : (text.codePointAt(pos) ?? 0x0a);
}

// ---- Scanners: each looks at a text from a position and answers the length it matches, 0 for none.

function hexValue(ch: string): number {
  return /^[0-9A-Fa-f]$/u.test(ch) ? parseInt(ch, 16) : -1;
}

/** A character reference at text[pos] === "&": its length and, for a numeric one, its text. */
function scanCharacterReference(text: string, pos: number): { length: number; text: string } | null {
  let p = pos + 1;
  if (text[p] === "#") {
    p += 1;
    const hex = text[p] === "x" || text[p] === "X";
    if (hex) p += 1;
    const digitsStart = p;
    const maxDigits = hex ? 6 : 7;
    let value = 0;
    while (p < text.length && p - digitsStart < maxDigits) {
      const ch = text[p] ?? "";
      const digit = hex ? hexValue(ch) : isAsciiDigit(ch) ? ch.charCodeAt(0) - 48 : -1;
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + digit;
      p += 1;
    }
    if (p === digitsStart || text[p] !== ";") return null;
    const valid = value !== 0 && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff);
    return { length: p + 1 - pos, text: valid ? String.fromCodePoint(value) : "\ufffd" };
  }
  const nameStart = p;
  while (p < text.length && p - nameStart < 32 && isAsciiAlnum(text[p])) p += 1;
  if (p === nameStart || text[p] !== ";") return null;
  // A named reference keeps its source (see above).
  return { length: p + 1 - pos, text: text.slice(pos, p + 1) };
}

/** Backslash escapes and numeric character references resolved. */
export function unescapeMarkdown(text: string): string {
  let out = "";
  let i = 0;
  while (i < text.length) {
    const ch = text[i] ?? "";
    if (ch === "\\" && isAsciiPunctuation(text[i + 1])) {
      out += text[i + 1];
      i += 2;
    } else if (ch === "&") {
      const reference = scanCharacterReference(text, i);
      if (reference) {
        out += reference.text;
        i += reference.length;
      } else {
        out += ch;
        i += 1;
      }
    } else {
      out += ch;
      i += 1;
    }
  }
  return out;
}

function isWhitespaceByte(ch: string | undefined): boolean {
  return ch === " " || ch === "\t" || ch === "\n" || ch === "\r" || ch === "\f";
}

/** A link label's key: whitespace runs as one space, trimmed, case folded. */
function normalizeLabel(label: string): string {
  let collapsed = "";
  let pendingSpace = false;
  for (const ch of label) {
    if (isWhitespaceByte(ch)) {
      pendingSpace = collapsed !== "";
      continue;
    }
    if (pendingSpace) collapsed += " ";
    pendingSpace = false;
    collapsed += ch;
  }
  // Unicode case folding, as near as the language's own mappings come.
  return collapsed.toUpperCase().toLowerCase();
}

interface ScannedDestination {
  readonly length: number;
  readonly raw: string;
}

function scanLinkDestination(text: string, pos: number): ScannedDestination | null {
  if (text[pos] === "<") {
    let p = pos + 1;
    while (p < text.length) {
      const ch = text[p];
      if (ch === "\\" && isAsciiPunctuation(text[p + 1])) {
        p += 2;
        continue;
      }
      if (ch === ">") return { length: p + 1 - pos, raw: text.slice(pos + 1, p) };
      if (ch === "<" || isLineEnd(ch)) return null;
      p += 1;
    }
    return null;
  }
  let p = pos;
  let depth = 0;
  while (p < text.length) {
    const ch = text[p] ?? "";
    if (ch === "\\" && isAsciiPunctuation(text[p + 1])) {
      p += 2;
      continue;
    }
    if (ch === "(") {
      depth += 1;
      if (depth > kMaxDestinationParens) return null;
    } else if (ch === ")") {
      if (depth === 0) break;
      depth -= 1;
    } else if (ch.charCodeAt(0) <= 0x20 || ch === "\u007f") {
      break;
    }
    p += 1;
  }
  if (depth !== 0) return null;
  return { length: p - pos, raw: text.slice(pos, p) };
}

function scanLinkTitle(text: string, pos: number): number {
  const open = text[pos];
  let close: string;
  if (open === '"' || open === "'") close = open;
  else if (open === "(") close = ")";
  else return 0;
  let p = pos + 1;
  while (p < text.length) {
    const ch = text[p];
    if (ch === "\\" && isAsciiPunctuation(text[p + 1])) {
      p += 2;
      continue;
    }
    if (ch === close) return p + 1 - pos;
    if (open === "(" && ch === "(") return 0;
    // A blank line ends the paragraph, so it cannot occur in a title.
    if (ch === "\n") {
      let q = p + 1;
      while (q < text.length && isSpaceOrTab(text[q])) q += 1;
      if (q < text.length && isLineEnd(text[q])) return 0;
    }
    p += 1;
  }
  return 0;
}

function scanLinkLabel(text: string, pos: number): number {
  if (text[pos] !== "[") return 0;
  let p = pos + 1;
  let hasContent = false;
  while (p < text.length && p - pos - 1 <= kMaxLabelLength) {
    const ch = text[p];
    if (ch === "\\" && isAsciiPunctuation(text[p + 1])) {
      hasContent = true;
      p += 2;
      continue;
    }
    if (ch === "[") return 0;
    if (ch === "]") {
      if (!hasContent || p - pos - 1 > kMaxLabelLength) return 0;
      return p + 1 - pos;
    }
    if (!isWhitespaceByte(ch)) hasContent = true;
    p += 1;
  }
  return 0;
}

/** Spaces, tabs and at most one line ending. */
function scanSpacingWithOneLineEnd(text: string, pos: number): number {
  let p = pos;
  while (p < text.length && isSpaceOrTab(text[p])) p += 1;
  if (p < text.length && isLineEnd(text[p])) {
    if (text[p] === "\r" && text[p + 1] === "\n") p += 1;
    p += 1;
    while (p < text.length && isSpaceOrTab(text[p])) p += 1;
  }
  return p - pos;
}

function scanUriAutolink(text: string, pos: number): number {
  let p = pos + 1;
  if (!isAsciiAlpha(text[p])) return 0;
  const schemeStart = p;
  p += 1;
  while (p < text.length && (isAsciiAlnum(text[p]) || text[p] === "+" || text[p] === "." || text[p] === "-")) p += 1;
  const schemeLength = p - schemeStart;
  if (schemeLength < 2 || schemeLength > 32 || text[p] !== ":") return 0;
  p += 1;
  while (p < text.length) {
    const c = text.charCodeAt(p);
    if (c === 0x3e) return p + 1 - pos;
    if (c <= 0x20 || c === 0x3c || c === 0x7f) return 0;
    p += 1;
  }
  return 0;
}

const kEmailLocalExtras = ".!#$%&'*+/=?^_`{|}~-";

function scanEmailAutolink(text: string, pos: number): number {
  let p = pos + 1;
  const localStart = p;
  while (p < text.length && (isAsciiAlnum(text[p]) || kEmailLocalExtras.includes(text[p] ?? "\0"))) p += 1;
  if (p === localStart || text[p] !== "@") return 0;
  p += 1;
  for (;;) {
    // One label: alphanumeric at both ends, hyphens inside, at most 63 characters.
    const labelStart = p;
    if (!isAsciiAlnum(text[p])) return 0;
    while (p < text.length && (isAsciiAlnum(text[p]) || text[p] === "-") && p - labelStart < 63) p += 1;
    if (text[p - 1] === "-") return 0;
    const ch = text[p];
    if (ch === ">") return p + 1 - pos;
    if (ch !== ".") return 0;
    p += 1;
  }
}

function skipTagWhitespace(text: string, pos: number): number {
  let p = pos;
  while (p < text.length && (isSpaceOrTab(text[p]) || isLineEnd(text[p]))) p += 1;
  return p;
}

function scanTagName(text: string, pos: number): number {
  if (!isAsciiAlpha(text[pos])) return 0;
  let end = pos + 1;
  while (end < text.length && (isAsciiAlnum(text[end]) || text[end] === "-")) end += 1;
  return end - pos;
}

function scanOpenTag(text: string, pos: number): number {
  let p = pos + 1;
  const name = scanTagName(text, p);
  if (name === 0) return 0;
  p += name;
  for (;;) {
    const afterSpace = skipTagWhitespace(text, p);
    const ch = text[afterSpace];
    if (ch === ">") return afterSpace + 1 - pos;
    if (ch === "/") return text[afterSpace + 1] === ">" ? afterSpace + 2 - pos : 0;
    if (afterSpace === p) return 0; // attributes need whitespace before them
    p = afterSpace;
    if (!(isAsciiAlpha(ch) || ch === "_" || ch === ":")) return 0;
    p += 1;
    while (p < text.length && (isAsciiAlnum(text[p]) || "_.:-".includes(text[p] ?? "\0"))) p += 1;
    const beforeEquals = skipTagWhitespace(text, p);
    if (text[beforeEquals] !== "=") continue;
    p = skipTagWhitespace(text, beforeEquals + 1);
    const quote = text[p];
    if (quote === '"' || quote === "'") {
      const close = text.indexOf(quote, p + 1);
      if (close < 0) return 0;
      p = close + 1;
    } else {
      const start = p;
      while (p < text.length && !isWhitespaceByte(text[p]) && !"\"'=<>`".includes(text[p] ?? "\0")) p += 1;
      if (p === start) return 0;
    }
  }
}

function scanClosingTag(text: string, pos: number): number {
  let p = pos + 2;
  const name = scanTagName(text, p);
  if (name === 0) return 0;
  p = skipTagWhitespace(text, p + name);
  return text[p] === ">" ? p + 1 - pos : 0;
}

interface HtmlScanMemo {
  noCommentEnd: boolean;
  noProcessingEnd: boolean;
  noDeclarationEnd: boolean;
  noCdataEnd: boolean;
}

function findEnd(text: string, pos: number, from: number, needle: string, memo: HtmlScanMemo, flag: keyof HtmlScanMemo): number {
  if (memo[flag]) return 0;
  const found = text.indexOf(needle, from);
  if (found < 0) {
    memo[flag] = true;
    return 0;
  }
  return found + needle.length - pos;
}

function scanInlineHtml(text: string, pos: number, memo: HtmlScanMemo): number {
  const ch = text[pos + 1];
  if (isAsciiAlpha(ch)) return scanOpenTag(text, pos);
  if (ch === "/") return scanClosingTag(text, pos);
  if (ch === "?") return findEnd(text, pos, pos + 2, "?>", memo, "noProcessingEnd");
  if (ch !== "!") return 0;
  if (text.startsWith("<!--", pos)) {
    if (text.startsWith("<!-->", pos)) return 5;
    if (text.startsWith("<!--->", pos)) return 6;
    return findEnd(text, pos, pos + 4, "-->", memo, "noCommentEnd");
  }
  if (text.startsWith("<![CDATA[", pos)) return findEnd(text, pos, pos + 9, "]]>", memo, "noCdataEnd");
  if (isAsciiAlpha(text[pos + 2])) return findEnd(text, pos, pos + 3, ">", memo, "noDeclarationEnd");
  return 0;
}

// ---- The content of a block's text and where its offsets lie in the text.

interface Segment {
  content: number;
  source: number;
}

class ContentMap {
  segments: Segment[] = [];

  toSource(offset: number): number {
    let low = 0;
    let high = this.segments.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if ((this.segments[middle]?.content ?? 0) <= offset) low = middle;
      else high = middle - 1;
    }
    const segment = this.segments[low] ?? { content: 0, source: 0 };
    return segment.source + (offset - segment.content);
  }

  dropBefore(offset: number): void {
    const kept: Segment[] = [];
    this.segments.forEach((segment, i) => {
      const next = this.segments[i + 1];
      if (next !== undefined && next.content <= offset) return;
      kept.push(
        segment.content < offset
          ? { content: 0, source: segment.source + offset - segment.content }
          : { content: segment.content - offset, source: segment.source },
      );
    });
    this.segments = kept;
  }
}

// ---- The tree while it is built: nodes in sibling lists.

class Node {
  parent: Node | null = null;
  prev: Node | null = null;
  next: Node | null = null;
  first: Node | null = null;
  last: Node | null = null;
  destination = "";
  title = "";
  labelEnd = 0;
  autolink = false;
  contentStart = 0;
  contentEnd = 0;
  delimiterLength = 0;

  constructor(
    public kind: ReadKind | "paragraph",
    public start: number,
    public end: number,
    public literal = "",
  ) {}

  appendChild(child: Node): void {
    child.parent = this;
    child.next = null;
    child.prev = this.last;
    if (this.last) this.last.next = child;
    else this.first = child;
    this.last = child;
  }

  insertAfter(child: Node): void {
    child.parent = this.parent;
    child.prev = this;
    child.next = this.next;
    if (this.next) this.next.prev = child;
    else if (this.parent) this.parent.last = child;
    this.next = child;
  }

  insertBefore(child: Node): void {
    child.parent = this.parent;
    child.next = this;
    child.prev = this.prev;
    if (this.prev) this.prev.next = child;
    else if (this.parent) this.parent.first = child;
    this.prev = child;
  }

  unlink(): void {
    if (this.prev) this.prev.next = this.next;
    else if (this.parent) this.parent.first = this.next;
    if (this.next) this.next.prev = this.prev;
    else if (this.parent) this.parent.last = this.prev;
    this.parent = this.prev = this.next = null;
  }

  /** Moves the siblings strictly between this node and `last` into `container`. */
  moveBetweenInto(last: Node | null, container: Node): void {
    let current = this.next;
    while (current && current !== last) {
      const following: Node | null = current.next;
      current.unlink();
      container.appendChild(current);
      current = following;
    }
  }
}

function isContainer(kind: Node["kind"]): boolean {
  return kind === "emphasis" || kind === "strong" || kind === "strikethrough" || kind === "link" || kind === "image";
}

// ---- The inline parser.

interface Delimiter {
  node: Node;
  ch: string;
  count: number;
  original: number;
  canOpen: boolean;
  canClose: boolean;
  prev: number;
  next: number;
}

interface Bracket {
  node: Node;
  /** Content offset just after the bracket. */
  position: number;
  previousDelimiter: number;
  image: boolean;
  active: boolean;
  bracketAfter: boolean;
  /** The nearest "[" opener under this one on the stack, -1 when none. */
  linkBelow: number;
}

interface LinkReference {
  readonly destination: string;
  readonly title: string;
}

const kSpecial = new Set(["\n", "\\", "`", "&", "<", "*", "_", "[", "]", "!", "~"]);

class InlineParser {
  private pos = 0;
  private readonly delimiters: Delimiter[] = [];
  private lastDelimiter = -1;
  private readonly brackets: Bracket[] = [];
  private scannedBackticks = false;
  private readonly backtickEnds: number[] = [];
  private readonly htmlMemo: HtmlScanMemo = { noCommentEnd: false, noProcessingEnd: false, noDeclarationEnd: false, noCdataEnd: false };

  constructor(
    private readonly parent: Node,
    private readonly s: string,
    private readonly map: ContentMap,
    private readonly references: ReadonlyMap<string, LinkReference>,
  ) {}

  run(): void {
    while (this.pos < this.s.length) this.parseOne();
    this.processEmphasis(-1);
  }

  private append(kind: ReadKind, start: number, end: number, literal = ""): Node {
    const node = new Node(kind, this.map.toSource(start), this.map.toSource(end), literal);
    this.parent.appendChild(node);
    return node;
  }

  private appendVerbatim(start: number, end: number): Node {
    return this.append("text", start, end, this.s.slice(start, end));
  }

  private parseOne(): void {
    const s = this.s;
    const ch = s[this.pos];
    switch (ch) {
      case "\n":
        return this.handleNewline();
      case "\\":
        return this.handleBackslash();
      case "`":
        return this.handleBackticks();
      case "&":
        return this.handleEntity();
      case "<":
        return this.handlePointyBrace();
      case "*":
      case "_":
      case "~":
        return this.handleDelimiter(ch);
      case "[":
        this.pushBracket(this.appendVerbatim(this.pos, this.pos + 1), this.pos + 1, false);
        this.pos += 1;
        return;
      case "!":
        if (s[this.pos + 1] === "[") {
          this.pushBracket(this.appendVerbatim(this.pos, this.pos + 2), this.pos + 2, true);
          this.pos += 2;
        } else {
          this.appendVerbatim(this.pos, this.pos + 1);
          this.pos += 1;
        }
        return;
      case "]":
        return this.handleCloseBracket();
      default:
        break;
    }
    // A run of ordinary text.
    let end = this.pos + 1;
    while (end < s.length && !kSpecial.has(s[end] ?? "")) end += 1;
    let textEnd = end;
    if (s[end] === "\n") {
      // Spacing before a line ending belongs to the break.
      while (textEnd > this.pos && isSpaceOrTab(s[textEnd - 1])) textEnd -= 1;
    }
    if (textEnd > this.pos) this.appendVerbatim(this.pos, textEnd);
    this.pos = end;
  }

  private handleNewline(): void {
    const s = this.s;
    const newline = this.pos;
    let start = newline;
    while (start > 0 && isSpaceOrTab(s[start - 1])) start -= 1;
    const hard = newline >= 2 && s[newline - 1] === " " && s[newline - 2] === " ";
    this.append(hard ? "hardBreak" : "softBreak", start, newline + 1, "\n");
    this.pos += 1;
    while (this.pos < s.length && isSpaceOrTab(s[this.pos])) this.pos += 1;
  }

  private handleBackslash(): void {
    const s = this.s;
    const start = this.pos;
    this.pos += 1;
    if (isAsciiPunctuation(s[this.pos])) {
      this.append("text", start, this.pos + 1, s[this.pos]);
      this.pos += 1;
    } else if (s[this.pos] === "\n") {
      this.append("hardBreak", start, this.pos + 1, "\n");
      this.pos += 1;
      while (this.pos < s.length && isSpaceOrTab(s[this.pos])) this.pos += 1;
    } else {
      this.appendVerbatim(start, start + 1);
    }
  }

  /** The offset just after a closing run of exactly `length` backticks from the current position, or 0. */
  private scanClosingBackticks(length: number): number {
    const s = this.s;
    if (this.scannedBackticks && (length >= this.backtickEnds.length || (this.backtickEnds[length] ?? 0) <= this.pos)) return 0;
    let p = this.pos;
    for (;;) {
      while (p < s.length && s[p] !== "`") p += 1;
      if (p >= s.length) break;
      const runStart = p;
      while (p < s.length && s[p] === "`") p += 1;
      const run = p - runStart;
      while (this.backtickEnds.length <= run) this.backtickEnds.push(0);
      this.backtickEnds[run] = Math.max(this.backtickEnds[run] ?? 0, runStart);
      if (run === length) return p;
    }
    this.scannedBackticks = true;
    return 0;
  }

  private handleBackticks(): void {
    const s = this.s;
    const start = this.pos;
    while (this.pos < s.length && s[this.pos] === "`") this.pos += 1;
    const length = this.pos - start;
    const end = this.scanClosingBackticks(length);
    if (end === 0) {
      this.appendVerbatim(start, this.pos);
      return;
    }
    let contentStart = this.pos;
    let contentEnd = end - length;
    let code = s.slice(contentStart, contentEnd).replace(/\n/gu, " ");
    if (code.length >= 2 && code.startsWith(" ") && code.endsWith(" ") && /[^ ]/u.test(code)) {
      code = code.slice(1, -1);
      contentStart += 1;
      contentEnd -= 1;
    }
    const node = this.append("code", start, end, code);
    node.contentStart = this.map.toSource(contentStart);
    node.contentEnd = this.map.toSource(contentEnd);
    this.pos = end;
  }

  private handleEntity(): void {
    const reference = scanCharacterReference(this.s, this.pos);
    if (reference) {
      this.append("text", this.pos, this.pos + reference.length, reference.text);
      this.pos += reference.length;
      return;
    }
    this.appendVerbatim(this.pos, this.pos + 1);
    this.pos += 1;
  }

  private handlePointyBrace(): void {
    const s = this.s;
    const start = this.pos;
    let length = scanUriAutolink(s, start);
    let email = false;
    if (length === 0) {
      length = scanEmailAutolink(s, start);
      email = length !== 0;
    }
    if (length !== 0) {
      const address = s.slice(start + 1, start + length - 1);
      const link = this.append("link", start, start + length);
      link.destination = (email ? "mailto:" : "") + address;
      link.autolink = true;
      link.labelEnd = this.map.toSource(start + length - 1);
      link.appendChild(new Node("text", this.map.toSource(start + 1), this.map.toSource(start + length - 1), address));
      this.pos = start + length;
      return;
    }
    length = scanInlineHtml(s, start, this.htmlMemo);
    if (length !== 0) {
      this.append("html", start, start + length, s.slice(start, start + length));
      this.pos = start + length;
      return;
    }
    this.appendVerbatim(start, start + 1);
    this.pos += 1;
  }

  // ---- Emphasis and strikethrough.

  private handleDelimiter(ch: string): void {
    const s = this.s;
    const start = this.pos;
    while (this.pos < s.length && s[this.pos] === ch) this.pos += 1;
    const count = this.pos - start;
    const before = codePointBefore(s, start);
    const after = codePointAt(s, this.pos);
    const beforeSpace = isUnicodeWhitespace(before);
    const afterSpace = isUnicodeWhitespace(after);
    const beforePunct = isUnicodePunctuation(before);
    const afterPunct = isUnicodePunctuation(after);
    const left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
    const right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
    let canOpen = left;
    let canClose = right;
    if (ch === "_") {
      canOpen = left && (!right || beforePunct);
      canClose = right && (!left || afterPunct);
    } else if (ch === "~" && count > 2) {
      canOpen = canClose = false;
    }
    const node = this.appendVerbatim(start, this.pos);
    if (!canOpen && !canClose) return;
    this.delimiters.push({ node, ch, count, original: count, canOpen, canClose, prev: this.lastDelimiter, next: -1 });
    const index = this.delimiters.length - 1;
    if (this.lastDelimiter >= 0) this.delim(this.lastDelimiter).next = index;
    this.lastDelimiter = index;
  }

  private delim(index: number): Delimiter {
    const d = this.delimiters[index];
    if (!d) throw new Error("no such delimiter");
    return d;
  }

  private removeDelimiter(index: number): void {
    const d = this.delim(index);
    if (d.prev >= 0) this.delim(d.prev).next = d.next;
    if (d.next >= 0) this.delim(d.next).prev = d.prev;
    else this.lastDelimiter = d.prev;
    d.prev = d.next = -1;
  }

  private static bottomSlot(closer: Delimiter): number {
    const kind = closer.ch === "*" ? 0 : closer.ch === "_" ? 1 : 2;
    return kind * 6 + (closer.canOpen ? 3 : 0) + (closer.original % 3);
  }

  /** Resolves emphasis among the delimiters above `stackBottom` (an index, or -1 for the whole stack), then removes them. */
  private processEmphasis(stackBottom: number): void {
    const openersBottom = new Array<number>(18).fill(stackBottom);
    let closer = this.firstDelimiterAbove(stackBottom);
    while (closer >= 0) {
      const c = this.delim(closer);
      if (!c.canClose) {
        closer = c.next;
        continue;
      }
      const slot = InlineParser.bottomSlot(c);
      let opener = c.prev;
      let found = false;
      while (opener >= 0 && opener > stackBottom && opener > (openersBottom[slot] ?? -1)) {
        const o = this.delim(opener);
        if (o.canOpen && o.ch === c.ch) {
          if (c.ch === "~") {
            if (o.original === c.original) {
              found = true;
              break;
            }
          } else {
            const oddMatch =
              (c.canOpen || o.canClose) && (o.original + c.original) % 3 === 0 && !(o.original % 3 === 0 && c.original % 3 === 0);
            if (!oddMatch) {
              found = true;
              break;
            }
          }
        }
        opener = o.prev;
      }
      const oldCloser = closer;
      if (found) {
        closer = this.insertEmphasis(opener, closer);
      } else {
        closer = c.next;
        openersBottom[slot] = this.delim(oldCloser).prev;
        if (!this.delim(oldCloser).canOpen) this.removeDelimiter(oldCloser);
      }
    }
    // Whatever is left above the bottom is plain text.
    while (this.lastDelimiter > stackBottom && this.lastDelimiter >= 0) this.removeDelimiter(this.lastDelimiter);
  }

  private firstDelimiterAbove(stackBottom: number): number {
    let d = this.lastDelimiter;
    if (d <= stackBottom) return -1;
    while (this.delim(d).prev > stackBottom) d = this.delim(d).prev;
    return d;
  }

  private insertEmphasis(openerIndex: number, closerIndex: number): number {
    const o = this.delim(openerIndex);
    const c = this.delim(closerIndex);
    let use = c.count >= 2 && o.count >= 2 ? 2 : 1;
    if (c.ch === "~") use = c.count;
    const openerNode = o.node;
    const closerNode = c.node;
    o.count -= use;
    c.count -= use;
    openerNode.literal = openerNode.literal.slice(0, openerNode.literal.length - use);
    openerNode.end -= use;
    closerNode.literal = closerNode.literal.slice(use);
    closerNode.start += use;
    const kind: ReadKind = c.ch === "~" ? "strikethrough" : use === 2 ? "strong" : "emphasis";
    const emphasis = new Node(kind, openerNode.end, closerNode.start);
    emphasis.delimiterLength = use;
    openerNode.insertAfter(emphasis);
    emphasis.moveBetweenInto(closerNode, emphasis);
    // Delimiters between opener and closer are now inside: plain text.
    let d = c.prev;
    while (d >= 0 && d !== openerIndex) {
      const prev = this.delim(d).prev;
      this.removeDelimiter(d);
      d = prev;
    }
    if (o.count === 0) {
      openerNode.unlink();
      this.removeDelimiter(openerIndex);
    }
    if (c.count === 0) {
      const next = c.next;
      closerNode.unlink();
      this.removeDelimiter(closerIndex);
      return next;
    }
    return closerIndex;
  }

  // ---- Links and images.

  private topLinkOpener(): number {
    const top = this.brackets[this.brackets.length - 1];
    if (!top) return -1;
    return top.image ? top.linkBelow : this.brackets.length - 1;
  }

  private pushBracket(node: Node, position: number, image: boolean): void {
    const linkBelow = this.topLinkOpener();
    const top = this.brackets[this.brackets.length - 1];
    if (top) top.bracketAfter = true;
    this.brackets.push({ node, position, previousDelimiter: this.lastDelimiter, image, active: true, bracketAfter: false, linkBelow });
  }

  /** An inline link's "(destination "title")" at `pos`: its target and the content offset after it. */
  private parseInlineTarget(pos: number): { destination: string; title: string; end: number } | null {
    const s = this.s;
    if (s[pos] !== "(") return null;
    let p = pos + 1;
    p += scanSpacingWithOneLineEnd(s, p);
    const destination = scanLinkDestination(s, p);
    if (!destination) return null;
    const afterDestination = p + destination.length;
    const spacing = scanSpacingWithOneLineEnd(s, afterDestination);
    let titleLength = 0;
    if (spacing > 0 && destination.length > 0) titleLength = scanLinkTitle(s, afterDestination + spacing);
    let end = titleLength > 0 ? afterDestination + spacing + titleLength : afterDestination;
    end += scanSpacingWithOneLineEnd(s, end);
    if (end >= s.length || s[end] !== ")") return null;
    const title =
      titleLength > 0 ? unescapeMarkdown(s.slice(afterDestination + spacing + 1, afterDestination + spacing + titleLength - 1)) : "";
    return { destination: unescapeMarkdown(destination.raw), title, end: end + 1 };
  }

  private lookup(label: string): LinkReference | undefined {
    if (label.length > kMaxLabelLength) return undefined;
    return this.references.get(normalizeLabel(label));
  }

  private handleCloseBracket(): void {
    const s = this.s;
    const close = this.pos;
    this.pos += 1;
    const opener = this.brackets[this.brackets.length - 1];
    if (!opener) {
      this.appendVerbatim(close, close + 1);
      return;
    }
    if (!opener.active) {
      this.brackets.pop();
      this.appendVerbatim(close, close + 1);
      return;
    }
    let target: { destination: string; title: string; end: number } | null = this.parseInlineTarget(this.pos);
    if (!target) {
      // A reference: full "[label]", collapsed "[]" or shortcut.
      const collapsed = s.startsWith("[]", this.pos);
      const labelLength = collapsed ? 2 : scanLinkLabel(s, this.pos);
      let reference: LinkReference | undefined;
      let end = this.pos;
      if (labelLength > 2) {
        reference = this.lookup(s.slice(this.pos + 1, this.pos + labelLength - 1));
        end = this.pos + labelLength;
      } else if (!opener.bracketAfter) {
        reference = this.lookup(s.slice(opener.position, close));
        if (labelLength === 2) end = this.pos + 2;
      }
      if (reference) target = { destination: reference.destination, title: reference.title, end };
    }
    if (!target) {
      this.brackets.pop();
      this.appendVerbatim(close, close + 1);
      return;
    }
    const link = new Node(opener.image ? "image" : "link", opener.node.start, this.map.toSource(target.end));
    link.destination = target.destination;
    link.title = target.title;
    link.labelEnd = this.map.toSource(close);
    opener.node.insertBefore(link);
    opener.node.moveBetweenInto(null, link);
    opener.node.unlink();
    this.pos = target.end;
    this.processEmphasis(opener.previousDelimiter);
    this.brackets.pop();
    if (!opener.image) {
      // Links may not contain links: earlier "[" openers can no longer open one.
      for (let i = this.topLinkOpener(); i >= 0 && this.brackets[i]?.active === true;) {
        const linkOpener = this.brackets[i];
        if (!linkOpener) break;
        linkOpener.active = false;
        i = linkOpener.linkBelow;
      }
    }
  }
}

// ---- Link reference definitions at the start of the content.

function parseOneDefinition(s: string, pos: number, references: Map<string, LinkReference>): number {
  const labelLength = scanLinkLabel(s, pos);
  if (labelLength === 0) return 0;
  let p = pos + labelLength;
  if (s[p] !== ":") return 0;
  p += 1;
  p += scanSpacingWithOneLineEnd(s, p);
  const destination = scanLinkDestination(s, p);
  if (!destination || destination.length === 0) return 0;
  const afterDestination = p + destination.length;
  const lineRestBlank = (from: number): number | null => {
    let q = from;
    while (q < s.length && isSpaceOrTab(s[q])) q += 1;
    if (q >= s.length) return q;
    if (s[q] === "\n") return q + 1;
    return null;
  };
  let titleRaw = "";
  let end: number | null = null;
  const spacing = scanSpacingWithOneLineEnd(s, afterDestination);
  if (spacing > 0) {
    const titleLength = scanLinkTitle(s, afterDestination + spacing);
    if (titleLength > 0) {
      end = lineRestBlank(afterDestination + spacing + titleLength);
      if (end !== null) titleRaw = s.slice(afterDestination + spacing + 1, afterDestination + spacing + titleLength - 1);
    }
  }
  if (end === null) {
    end = lineRestBlank(afterDestination);
    if (end === null) return 0;
  }
  const key = normalizeLabel(s.slice(pos + 1, pos + labelLength - 1));
  if (key === "") return 0;
  if (!references.has(key)) references.set(key, { destination: unescapeMarkdown(destination.raw), title: unescapeMarkdown(titleRaw) });
  return end - pos;
}

function parseReferenceDefinitions(content: string, references: Map<string, LinkReference>): number {
  let pos = 0;
  while (pos < content.length && content[pos] === "[") {
    const consumed = parseOneDefinition(content, pos, references);
    if (consumed === 0) break;
    pos += consumed;
  }
  return pos;
}

// ---- Nesting too deep to keep.

function limitInlineDepth(block: Node, source: string): void {
  const stack: Array<{ next: Node | null; depth: number }> = [{ next: block.first, depth: 1 }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1]!;
    const node = top.next;
    if (!node) {
      stack.pop();
      continue;
    }
    top.next = node.next;
    if (!isContainer(node.kind)) continue;
    if (top.depth <= kMaxInlineDepth) {
      stack.push({ next: node.first, depth: top.depth + 1 });
      continue;
    }
    // Too deep: the delimiters become text and the children move up a level.
    const first = node.first;
    const last = node.last;
    const openEnd = first ? first.start : node.end;
    const openText = new Node("text", node.start, openEnd, unescapeMarkdown(source.slice(node.start, openEnd)));
    node.insertBefore(openText);
    let cursor = openText;
    for (let child = first; child;) {
      const following: Node | null = child.next;
      child.unlink();
      cursor.insertAfter(child);
      cursor = child;
      child = following;
    }
    if (last && last.end < node.end)
      cursor.insertAfter(new Node("text", last.end, node.end, unescapeMarkdown(source.slice(last.end, node.end))));
    node.unlink();
    top.next = openText.next;
  }
}

function frozen(node: Node): ReadNode {
  const children: ReadNode[] = [];
  for (let child = node.first; child; child = child.next) children.push(frozen(child));
  const kind = node.kind === "paragraph" ? "text" : node.kind;
  const read: ReadNode = { kind, start: node.start, end: node.end, literal: node.literal, children };
  if (kind === "link" || kind === "image") {
    return { ...read, destination: node.destination, title: node.title, labelEnd: node.labelEnd, autolink: node.autolink };
  }
  if (kind === "code") return { ...read, contentStart: node.contentStart, contentEnd: node.contentEnd };
  if (kind === "emphasis" || kind === "strong" || kind === "strikethrough") return { ...read, delimiterLength: node.delimiterLength };
  return read;
}

/** The document's reading of a block's text: the top-level nodes, in text order. */
export function readInlineMarkdown(source: string, options: ReadOptions = {}): ReadNode[] {
  let content = "";
  const map = new ContentMap();
  for (let pos = 0; pos < source.length;) {
    let end = pos;
    while (end < source.length && !isLineEnd(source[end])) end += 1;
    let first = pos;
    while (first < end && isSpaceOrTab(source[first])) first += 1;
    if (map.segments.length > 0 || first < end) {
      if (map.segments.length > 0) content += "\n";
      map.segments.push({ content: content.length, source: first });
      content += source.slice(first, end);
    }
    if (end < source.length) end += source[end] === "\r" && source[end + 1] === "\n" ? 2 : 1;
    pos = end;
  }
  const references = new Map<string, LinkReference>();
  // Definitions, and the empty lines between and after them, open the text
  // as paragraphs of their own would open a document.
  while (options.definitions !== false) {
    let consumed = parseReferenceDefinitions(content, references);
    if (consumed === 0) break;
    while (consumed < content.length && content[consumed] === "\n") consumed += 1;
    content = content.slice(consumed);
    map.dropBefore(consumed);
  }
  content = content.replace(/[ \t\n]+$/u, "");
  if (content === "") return [];
  const paragraph = new Node("paragraph", map.toSource(0), map.toSource(content.length));
  new InlineParser(paragraph, content, map, references).run();
  limitInlineDepth(paragraph, source);
  return frozen(paragraph).children as ReadNode[];
}
