// The formatting toggle: applies or removes strong, emphasis, strikethrough or
// inline code over a selection of a source, merging with formatting already
// there, and keeps the same text selected afterwards. What it writes is read
// by the document (CommonMark with strikethrough) with the mark over the
// selected text: where a delimiter cannot open or close beside punctuation
// (a closing "**" between "：" and a letter closes nothing), the punctuation
// at that edge stays outside the delimiters, and a bracket pair around the
// selection goes outside with it; a code span or an autolink is marked whole
// or not at all; a rewrite that would read otherwise in any other way
// (literal delimiters, another mark moved) is never written.

import { codePointAt, codePointBefore, isAsciiPunctuation, isUnicodePunctuation, isUnicodeWhitespace } from "./commonmark";
import { isWhitespace, parseInline, type InlineKind, type InlineNode } from "./inline";
import type { EditResult } from "./links";
import { hasMark, markedCharacters, type MarkedCharacter } from "./marks";
import { clampRange, type SourceRange } from "./offsets";
import { inlineCodeFences } from "./ranges";

export type FormatKind = "strong" | "emphasis" | "strikethrough" | "inlineCode" | "link" | "image";
export type FormatMode = "toggle" | "apply" | "remove";
type MarkKind = "strong" | "emphasis" | "strikethrough" | "inlineCode";

const kDelimiters: Record<MarkKind, string> = {
  strong: "**",
  emphasis: "*",
  strikethrough: "~~",
  inlineCode: "`",
};

/** The mark of a kind as `markedCharacters` names it. */
function markOf(kind: MarkKind): string {
  return kind === "inlineCode" ? "code" : kind;
}

interface Analysis {
  readonly hasContent: boolean;
  readonly hasFormatted: boolean;
  readonly hasUnformatted: boolean;
}

// Content is what a reader sees of the range other than whitespace; it is
// formatted where the document holds the mark over it.
function analyse(source: string, range: SourceRange, kind: MarkKind): Analysis {
  let hasFormatted = false;
  let hasUnformatted = false;
  for (const character of markedCharacters(source)) {
    if (character.at < range.start || character.at >= range.end || isWhitespace(character.ch)) continue;
    if (hasMark(character.marks, markOf(kind))) hasFormatted = true;
    else hasUnformatted = true;
  }
  return { hasContent: hasFormatted || hasUnformatted, hasFormatted, hasUnformatted };
}

function collectNodes(nodes: readonly InlineNode[]): InlineNode[] {
  return nodes.flatMap((node) => [node, ...collectNodes(node.children)]);
}

// A code span and an autolink (a link whose label is not written in brackets)
// are read as one unit that no delimiter can enter: a mark other than code
// takes them whole or not at all.
function isAtom(source: string, node: InlineNode): boolean {
  return node.kind === "inlineCode" || (node.kind === "link" && source[node.start] !== "[");
}

function atomsOf(source: string, kind: MarkKind): InlineNode[] {
  return kind === "inlineCode" ? [] : collectNodes(parseInline(source)).filter((node) => isAtom(source, node));
}

/** The selection grown over every code span or autolink it reaches into: the mark goes over them whole, and the selection with it. */
function markedRange(atoms: readonly InlineNode[], range: SourceRange): SourceRange {
  let { start, end } = range;
  for (const atom of atoms) {
    if (atom.start < range.end && atom.end > range.start) {
      start = Math.min(start, atom.start);
      end = Math.max(end, atom.end);
    }
  }
  return { start, end };
}

/** Whether `source[start, end)` is entirely formatted with `kind` (multi-block formatting). */
export function isRangeFormatted(source: string, start: number, end: number, kind: MarkKind): boolean {
  const analysis = analyse(source, markedRange(atomsOf(source, kind), clampRange(source.length, start, end)), kind);
  return analysis.hasContent && !analysis.hasUnformatted;
}

// The rewrite works on pieces: source text (formatted or not), code content to
// be re-fenced, parts of the source whose delimiters are dropped, and the two
// selection marks. Pieces come out in source order and cover it exactly.
// Text pieces that spell another node's delimiters (or a whole node) are
// syntax: they never move out of a formatted run, unless they are parts of an
// atom (a code span or an autolink, named by where it starts), which moves
// out whole.
type Piece =
  | {
      readonly type: "text";
      readonly text: string;
      readonly formatted: boolean;
      readonly from: number;
      readonly to: number;
      readonly syntax?: boolean;
      readonly atom?: number;
    }
  | {
      readonly type: "code";
      readonly text: string;
      readonly formatted: boolean;
      readonly from: number;
      readonly to: number;
      readonly atom?: number;
    }
  | { readonly type: "dropped"; readonly from: number; readonly to: number }
  | { readonly type: "mark"; readonly mark: string };

function rewritePieces(source: string, range: SourceRange, kind: MarkKind, applying: boolean, wholeNodesMove: boolean): Piece[] {
  const pieces: Piece[] = [];
  const push = (type: "text" | "code", from: number, to: number, formatted: boolean, syntax = false, atom?: number) => {
    if (to <= from) return;
    const text = source.slice(from, to);
    pieces.push(type === "text" ? { type, text, formatted, from, to, syntax, atom } : { type, text, formatted, from, to, atom });
  };
  const drop = (from: number, to: number) => {
    if (to > from) pieces.push({ type: "dropped", from, to });
  };
  // Splits [from, to) at the selection's edges: the selected part takes the
  // applied flag, the rest keeps `outside`.
  const split = (type: "text" | "code", from: number, to: number, outside: boolean, atom?: number) => {
    const a = Math.min(Math.max(range.start, from), to);
    const b = Math.min(Math.max(range.end, from), to);
    push(type, from, a, outside, false, atom);
    push(type, a, b, applying, false, atom);
    push(type, b, to, outside, false, atom);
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
        split("code", node.contentStart, node.contentEnd, insideKind, node.start);
        drop(node.contentEnd, node.end);
      } else if (kind !== "inlineCode" && isAtom(source, node)) {
        // The range holds an autolink whole or not at all.
        push("text", node.start, node.end, overlaps ? applying : insideKind, true, node.start);
      } else if (!overlaps) {
        push("text", node.start, node.end, insideKind, true);
      } else {
        // A node wholly inside the selection moves with it; one that is cut by
        // the selection keeps its delimiters as boundaries of any formatted run.
        const whole = range.start <= node.start && node.end <= range.end;
        const delimiterFlag = whole && wholeNodesMove ? applying : false;
        push("text", node.start, node.contentStart, delimiterFlag, true);
        visit(node.children, insideKind);
        push("text", node.contentEnd, node.end, delimiterFlag, true);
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

function isPunctuationAt(text: string, index: number): boolean {
  return isUnicodePunctuation(codePointAt(text, index));
}

// Whether a run of "*" or "~" opens (left-flanking) or closes
// (right-flanking) between the code points `before` and `after`: CommonMark's
// rule, Unicode whitespace and punctuation included.
function leftFlanking(before: number, after: number): boolean {
  return !isUnicodeWhitespace(after) && (!isUnicodePunctuation(after) || isUnicodeWhitespace(before) || isUnicodePunctuation(before));
}

function rightFlanking(before: number, after: number): boolean {
  return !isUnicodeWhitespace(before) && (!isUnicodePunctuation(before) || isUnicodeWhitespace(after) || isUnicodePunctuation(after));
}

// The closing bracket or quotation mark of each opening one.
const kBracketPairs: ReadonlyMap<string, string> = new Map(
  [
    "()",
    "[]",
    "{}",
    '""',
    "''",
    "（）",
    "［］",
    "｛｝",
    "《》",
    "〈〉",
    "「」",
    "『』",
    "【】",
    "〔〕",
    "〖〗",
    "〘〙",
    "〚〛",
    "｢｣",
    "“”",
    "‘’",
    "«»",
    "‹›",
    "〝〞",
    "⟨⟩",
    "＂＂",
    "＇＇",
  ].map((pair) => [pair[0] ?? "", pair[1] ?? ""]),
);

/**
 * Wraps a run of formatted pieces once. Whitespace at its edges stays outside
 * the delimiters; a selection mark next to the core stays inside them, so the
 * selected word remains selected without its delimiters. `before` is what the
 * rewrite wrote before the run, `after` what follows it. Where the opening
 * delimiter would stand between a letter and punctuation of the run's text
 * (or the closing one between such punctuation and a letter), it could not
 * open (close): that punctuation moves outside the delimiters, a code span or
 * an autolink there moves out whole, and a run left without text stays bare.
 * A bracket pair around the run's core moves out together: where one of its
 * brackets cannot stay inside, the other does not either, so the pair is
 * treated alike at a text's edge and between letters.
 */
function wrapRun(run: readonly Piece[], kind: MarkKind, marks: readonly [string, string], before: string, after: string): string {
  const isMark = (ch: string | undefined) => ch === marks[0] || ch === marks[1];
  let text = "";
  const movable: boolean[] = [];
  const atoms: number[] = [];
  for (const piece of run) {
    const markdown = pieceMarkdown(piece);
    text += markdown;
    const atom = piece.type === "text" || piece.type === "code" ? (piece.atom ?? -1) : -1;
    for (let i = 0; i < markdown.length; i += 1) {
      movable.push(piece.type === "text" && piece.syntax !== true);
      atoms.push(atom);
    }
  }
  let lead = 0;
  while (lead < text.length && (isWhitespace(text[lead]) || isMark(text[lead]))) lead += 1;
  let trail = text.length;
  while (trail > lead && (isWhitespace(text[trail - 1]) || isMark(text[trail - 1]))) trail -= 1;
  if (lead === trail) return text;
  // The opener goes after the last whitespace before the core, the closer before the first after it.
  let openAt = lead;
  while (openAt > 0 && !isWhitespace(text[openAt - 1])) openAt -= 1;
  let closeAt = trail;
  while (closeAt < text.length && !isWhitespace(text[closeAt])) closeAt += 1;
  let coreStart = lead;
  let coreEnd = trail;
  let opening = kDelimiters[kind];
  let closing = opening;
  if (kind === "inlineCode") {
    // The fence is chosen for the code without the marks; the marks keep their places inside it.
    const core = text.slice(lead, trail);
    const bare = core.split(marks[0]).join("").split(marks[1]).join("");
    ({ opening, closing } = inlineCodeFences(bare));
  } else {
    // The code point before the opener (marks are not written).
    const pointBefore = (at: number): number => {
      let i = at;
      while (i > 0 && isMark(text[i - 1])) i -= 1;
      if (i > 0) return codePointBefore(text, i);
      let j = before.length;
      while (j > 0 && isMark(before[j - 1])) j -= 1;
      return codePointBefore(before, j);
    };
    const pointAfter = (at: number): number => {
      let i = at;
      while (i < text.length && isMark(text[i])) i += 1;
      if (i < text.length) return codePointAt(text, i);
      let j = 0;
      while (j < after.length && isMark(after[j])) j += 1;
      return codePointAt(after, j);
    };
    const escapeAt = (at: number) => text[at] === "\\" && isAsciiPunctuation(text[at + 1]);
    // Where the unit that begins at `at` ends (an atom whole, punctuation of the run's own text:
    // an escape with its backslash, a surrogate pair whole); null when it cannot move.
    const unitFrom = (at: number): number | null => {
      const atom = atoms[at] ?? -1;
      if (atom >= 0) return atoms.lastIndexOf(atom) + 1;
      if (movable[at] !== true || !isPunctuationAt(text, at)) return null;
      return at + (escapeAt(at) ? 2 : codePointAt(text, at) > 0xffff ? 2 : 1);
    };
    // Where the unit that ends at `at` begins; null when it cannot move.
    const unitTo = (at: number): number | null => {
      const atom = atoms[at - 1] ?? -1;
      if (atom >= 0) return atoms.indexOf(atom);
      if (movable[at - 1] !== true || !isUnicodePunctuation(codePointBefore(text, at))) return null;
      if (at >= 2 && escapeAt(at - 2)) return at - 2;
      return at - (codePointBefore(text, at) > 0xffff ? 2 : 1);
    };
    const blank = (at: number) => isWhitespace(text[at]) || isMark(text[at]);
    // The unit (and whitespace after it) goes before the opener; marks right before the text stay inside.
    const moveStart = (to: number) => {
      coreStart = to;
      while (coreStart < coreEnd && blank(coreStart)) coreStart += 1;
      openAt = coreStart;
      while (openAt > 0 && isMark(text[openAt - 1])) openAt -= 1;
    };
    const moveEnd = (to: number) => {
      coreEnd = to;
      while (coreEnd > coreStart && blank(coreEnd - 1)) coreEnd -= 1;
      closeAt = coreEnd;
      while (closeAt < text.length && isMark(text[closeAt])) closeAt += 1;
    };
    // The brackets (or quotation marks) of a pair that opens and closes the core: where each of them ends and begins.
    const pairAround = (): [number, number] | null => {
      const first = unitFrom(coreStart);
      const last = unitTo(coreEnd);
      if (first === null || last === null || first > last || atoms[coreStart] !== -1 || atoms[coreEnd - 1] !== -1) return null;
      const opener = text[escapeAt(coreStart) ? coreStart + 1 : coreStart];
      return kBracketPairs.get(opener ?? "") === text[coreEnd - 1] ? [first, last] : null;
    };
    while (coreStart < coreEnd) {
      const opens = leftFlanking(pointBefore(openAt), codePointAt(text, coreStart));
      const closes = rightFlanking(codePointBefore(text, coreEnd), pointAfter(closeAt));
      if (opens && closes) break;
      const pair = pairAround();
      const from = opens ? null : unitFrom(coreStart);
      const to = closes ? null : unitTo(coreEnd);
      if (pair !== null) {
        moveEnd(pair[1]);
        moveStart(pair[0]);
      } else if (from !== null) {
        moveStart(from);
      } else if (to !== null) {
        moveEnd(to);
      } else {
        break;
      }
    }
    if (coreStart >= coreEnd) return text;
  }
  return text.slice(0, openAt) + opening + text.slice(openAt, closeAt) + closing + text.slice(closeAt);
}

function isFormatted(piece: Piece | undefined): boolean {
  return piece !== undefined && piece.type !== "mark" && piece.type !== "dropped" && piece.formatted;
}

function neutral(piece: Piece | undefined): boolean {
  return piece?.type === "mark";
}

function assemble(pieces: readonly Piece[], kind: MarkKind, marks: readonly [string, string]): string {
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
      // What follows a run is never formatted: its first characters are written as they are.
      let following = "";
      for (let k = j; k < pieces.length && following.length < 4; k += 1)
        following += pieceMarkdown(pieces[k] ?? { type: "mark", mark: "" });
      out += wrapRun(pieces.slice(i, j), kind, marks, out, following);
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

/** Toggles (or applies, or removes) a format over a selection of a source. */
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
  const atoms = atomsOf(source, kind);
  const marked = markedRange(atoms, range);
  const analysis = analyse(source, marked, kind);
  const removing = mode === "remove" || (mode === "toggle" && analysis.hasContent && !analysis.hasUnformatted);
  const unchanged = { source, selection: range, changed: false };
  if ((removing && !analysis.hasFormatted) || (!removing && !analysis.hasUnformatted)) return unchanged;
  let result = rewriteMarks(source, marked, atoms, kind, removing);
  if (!removing && mode === "toggle" && result === null && analysis.hasFormatted) {
    // No text of the selection can take the mark beyond what holds it already
    // (punctuation beside letters outside it): the toggle takes it off instead.
    result = rewriteMarks(source, marked, atoms, kind, true);
  }
  return result ?? unchanged;
}

interface Expected {
  readonly ch: string;
  readonly marks: ReadonlySet<string>;
  /** Whitespace, punctuation and the text of a code span or autolink may go without the mark where none can hold it. */
  readonly mayLack: boolean;
}

// How far a rewrite's reading is from the one intended: null when it reads
// other text, or another mark anywhere, or the mark where it was not asked
// for; else the number of characters that go without the mark where it was
// asked for (they could not hold it).
function deviations(expected: readonly Expected[], read: readonly MarkedCharacter[], mark: string): number | null {
  if (expected.length !== read.length) return null;
  let count = 0;
  for (let i = 0; i < read.length; i += 1) {
    const want = expected[i];
    const got = read[i];
    if (want === undefined || got === undefined || want.ch !== got.ch) return null;
    const marks = new Set(got.marks === "" ? [] : got.marks.split("|"));
    const same = marks.size === want.marks.size && [...marks].every((m) => want.marks.has(m));
    if (same) continue;
    const lacking = want.marks.has(mark) && !marks.has(mark) && marks.size === want.marks.size - 1;
    if (!lacking || !want.mayLack) return null;
    count += 1;
  }
  return count;
}

/**
 * Rewrites a source with `kind` applied to (or removed from) a range; null
 * when no rewrite reads as intended, or applying gives no character the mark.
 * Moving a whole node into the formatted run reads best ("**[a](u)**"), but
 * next to delimiters of the same character, or beside punctuation that cannot
 * carry a delimiter, it can read otherwise; then the node keeps its
 * delimiters outside the run. Of the rewrites that read as intended, the one
 * that leaves the fewest characters without the mark is written. `atoms`
 * are the source's code spans and autolinks, which may go without the mark.
 */
function rewriteMarks(
  source: string,
  range: SourceRange,
  atoms: readonly InlineNode[],
  kind: MarkKind,
  removing: boolean,
): (EditResult & { readonly changed: boolean }) | null {
  const mark = markOf(kind);
  const before = markedCharacters(source);
  const expected = before.map((character) => {
    const marks = new Set(character.marks === "" ? [] : character.marks.split("|"));
    if (character.at >= range.start && character.at < range.end) {
      if (removing) marks.delete(mark);
      else marks.add(mark);
    }
    const code = character.ch.codePointAt(0) ?? 0;
    const inAtom = atoms.some((atom) => character.at >= atom.start && character.at < atom.end);
    return { ch: character.ch, marks, mayLack: inAtom || isUnicodeWhitespace(code) || isUnicodePunctuation(code) };
  });
  const marks = freeMarks(source);
  let best: { result: EditResult; deviations: number } | null = null;
  for (const wholeNodesMove of [true, false]) {
    const pieces = rewritePieces(source, range, kind, !removing, wholeNodesMove);
    const result = extractMarks(assemble(joinCode(insertMarks(pieces, range, marks), marks), kind, marks), marks);
    const count = deviations(expected, markedCharacters(result.source), mark);
    if (count !== null && (best === null || count < best.deviations)) best = { result, deviations: count };
  }
  if (best === null) return null;
  if (!removing) {
    const read = markedCharacters(best.result.source);
    const gained = read.some((character, i) => hasMark(character.marks, mark) && !hasMark(before[i]?.marks ?? "", mark));
    if (!gained) return null;
  }
  return { ...best.result, changed: best.result.source !== source };
}

export interface BlockFormatRange {
  readonly source: string;
  readonly start: number;
  readonly end: number;
}

/**
 * Formats a selection across blocks: a link is wrapped around each block's
 * selected text; another format is removed when every block's selected part
 * is entirely formatted with it (or applying it would change no block), else
 * applied to every block. Blocks with an empty part are left as they are.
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
  const each = (mode: FormatMode) =>
    parts.map((part) =>
      part.start === part.end
        ? { source: part.source, selection: { start: part.start, end: part.end }, changed: false }
        : toggleFormat(part.source, part, kind, mode),
    );
  if (selected.length > 0 && selected.every((part) => isRangeFormatted(part.source, part.start, part.end, kind))) return each("remove");
  const applied = each("apply");
  // Where no selected text can take the mark beyond what holds it already
  // (punctuation beside letters outside it), the mark is taken off instead.
  return applied.some((result) => result.changed) ? applied : each("remove");
}
