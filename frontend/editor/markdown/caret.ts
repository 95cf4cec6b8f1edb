// Where the focus of a selection goes for a movement across blocks: by
// character, by word, to a block's or the document's edges, or to the block
// above or below. A move that cannot happen answers null.

import type { LegacyTableRun } from "./legacy";
import { targetLength, type LogicalPosition, type SelectionTarget } from "./selection";

export type Direction = "backward" | "forward";

function indexOf(targets: readonly SelectionTarget[], position: LogicalPosition): number {
  return targets.findIndex((target) => target.blockId === position.blockId);
}

function at(target: SelectionTarget | undefined, offset: number): LogicalPosition | null {
  return target ? { blockId: target.blockId, offset } : null;
}

function isHigh(code: number | undefined): boolean {
  return code !== undefined && code >= 0xd800 && code <= 0xdbff;
}

function isLow(code: number | undefined): boolean {
  return code !== undefined && code >= 0xdc00 && code <= 0xdfff;
}

/** The width in code units of the code point ending at `offset`. */
export function widthBefore(text: string, offset: number): number {
  return offset >= 2 && isLow(text.charCodeAt(offset - 1)) && isHigh(text.charCodeAt(offset - 2)) ? 2 : 1;
}

/** The width in code units of the code point starting at `offset`. */
export function widthAfter(text: string, offset: number): number {
  return isHigh(text.charCodeAt(offset)) && isLow(text.charCodeAt(offset + 1)) ? 2 : 1;
}

export function moveByCharacter(
  targets: readonly SelectionTarget[],
  position: LogicalPosition,
  direction: Direction,
): LogicalPosition | null {
  const index = indexOf(targets, position);
  const target = targets[index];
  if (!target) return null;
  const length = targetLength(target);
  const offset = Math.min(Math.max(0, position.offset), length);
  if (direction === "backward") {
    if (offset > 0) return at(target, target.atomic ? 0 : offset - widthBefore(target.text, offset));
    const previous = targets[index - 1];
    return previous ? at(previous, targetLength(previous)) : null;
  }
  if (offset < length) return at(target, target.atomic ? 1 : offset + widthAfter(target.text, offset));
  return at(targets[index + 1], 0);
}

type CharClass = "space" | "cjk" | "word" | "punctuation";

function classOf(ch: string): CharClass {
  const cp = ch.codePointAt(0) ?? 0;
  if (/\s/u.test(ch)) return "space";
  if ((cp >= 0x2e80 && cp <= 0x9fff) || (cp >= 0xac00 && cp <= 0xd7af) || (cp >= 0x3040 && cp <= 0x30ff)) return "cjk";
  if (/[\p{L}\p{N}_]/u.test(ch)) return "word";
  return "punctuation";
}

/** The start of the word before `offset` in `text`, or null when only whitespace lies before it. */
export function previousWordStart(text: string, offset: number): number | null {
  let i = offset;
  while (i > 0 && classOf(text.slice(i - widthBefore(text, i), i)) === "space") i -= widthBefore(text, i);
  if (i === 0) return null;
  const cls = classOf(text.slice(i - widthBefore(text, i), i));
  if (cls === "cjk") return i - widthBefore(text, i);
  while (i > 0 && classOf(text.slice(i - widthBefore(text, i), i)) === cls) i -= widthBefore(text, i);
  return i;
}

/** The end of the word after `offset` in `text`, or null when only whitespace lies after it. */
export function nextWordEnd(text: string, offset: number): number | null {
  let i = offset;
  while (i < text.length && classOf(text.slice(i, i + widthAfter(text, i))) === "space") i += widthAfter(text, i);
  if (i >= text.length) return null;
  const cls = classOf(text.slice(i, i + widthAfter(text, i)));
  if (cls === "cjk") return i + widthAfter(text, i);
  while (i < text.length && classOf(text.slice(i, i + widthAfter(text, i))) === cls) i += widthAfter(text, i);
  return i;
}

export function moveByWord(targets: readonly SelectionTarget[], position: LogicalPosition, direction: Direction): LogicalPosition | null {
  const index = indexOf(targets, position);
  const target = targets[index];
  if (!target) return null;
  if (target.atomic) return moveByCharacter(targets, position, direction);
  const offset = Math.min(Math.max(0, position.offset), target.text.length);
  const inside = direction === "backward" ? previousWordStart(target.text, offset) : nextWordEnd(target.text, offset);
  if (inside !== null) return at(target, inside);
  const neighbour = targets[direction === "backward" ? index - 1 : index + 1];
  if (!neighbour) return null;
  if (neighbour.atomic) return at(neighbour, direction === "backward" ? 1 : 0);
  if (direction === "backward") {
    return at(neighbour, previousWordStart(neighbour.text, neighbour.text.length) ?? neighbour.text.length);
  }
  return at(neighbour, nextWordEnd(neighbour.text, 0) ?? 0);
}

export function blockEdge(targets: readonly SelectionTarget[], position: LogicalPosition, edge: "start" | "end"): LogicalPosition | null {
  const target = targets[indexOf(targets, position)];
  if (!target) return null;
  return at(target, edge === "start" ? 0 : targetLength(target));
}

export function documentEdge(targets: readonly SelectionTarget[], edge: "start" | "end"): LogicalPosition | null {
  if (edge === "start") return at(targets[0], 0);
  const last = targets[targets.length - 1];
  return last ? at(last, targetLength(last)) : null;
}

/** The same offset in the block above or below, clamped to its length. */
export function moveToNeighbourBlock(
  targets: readonly SelectionTarget[],
  position: LogicalPosition,
  direction: Direction,
): LogicalPosition | null {
  const index = indexOf(targets, position);
  if (index < 0) return null;
  const neighbour = targets[direction === "backward" ? index - 1 : index + 1];
  if (!neighbour) return null;
  if (neighbour.atomic) return at(neighbour, direction === "backward" ? 0 : 1);
  return at(neighbour, Math.min(Math.max(0, position.offset), neighbour.text.length));
}

/**
 * Moves a focus that lands inside a legacy table run so that the selection
 * takes the whole run or none of it.
 */
export function keepLegacyRunsWhole(
  targets: readonly SelectionTarget[],
  runs: readonly LegacyTableRun[],
  anchor: LogicalPosition,
  focus: LogicalPosition,
  direction: Direction,
): LogicalPosition {
  const focusIndex = indexOf(targets, focus);
  const anchorIndex = indexOf(targets, anchor);
  const run = runs.find((r) => focusIndex >= r.startIndex && focusIndex < r.endIndex);
  if (!run) return focus;
  const first = targets[run.startIndex];
  const last = targets[run.endIndex - 1];
  if (direction === "backward") {
    if (anchorIndex < run.startIndex) {
      const before = targets[run.startIndex - 1];
      if (before) return { blockId: before.blockId, offset: targetLength(before) };
    }
    return first ? { blockId: first.blockId, offset: 0 } : focus;
  }
  if (anchorIndex >= run.endIndex) {
    const after = targets[run.endIndex];
    if (after) return { blockId: after.blockId, offset: 0 };
  }
  return last ? { blockId: last.blockId, offset: targetLength(last) } : focus;
}
