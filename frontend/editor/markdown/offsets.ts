// Mapping between positions in a rendered block and offsets into its source.
// The element's text nodes, in document order, spell the source, so a source
// offset is the length of the text nodes before a position plus the offset
// inside its own text node. The editor passes the lengths of the element's
// text nodes; nothing here touches the page.

/** The source offset of a position `offset` inside the text node at `index`. */
export function sourceOffsetOf(lengths: readonly number[], index: number, offset: number): number {
  let total = 0;
  for (let i = 0; i < index && i < lengths.length; i += 1) total += lengths[i] ?? 0;
  return total + offset;
}

/** The source offset of a position given as a child index of the element: the text of the children before it. */
export function sourceOffsetOfChildIndex(childTextLengths: readonly number[], childIndex: number): number {
  return sourceOffsetOf(childTextLengths, childIndex, 0);
}

export interface TextNodePosition {
  /** The text node's index, or -1 when there is none (the element's end). */
  readonly index: number;
  readonly offset: number;
}

/**
 * The text node holding a source offset: the first whose cumulative length
 * reaches it. An offset past the end (or an element without text) maps to the
 * element's end, index -1.
 */
export function textNodePositionOf(lengths: readonly number[], sourceOffset: number): TextNodePosition {
  const target = Math.max(0, sourceOffset);
  let total = 0;
  for (let i = 0; i < lengths.length; i += 1) {
    const length = lengths[i] ?? 0;
    if (total + length >= target) return { index: i, offset: target - total };
    total += length;
  }
  return { index: -1, offset: 0 };
}

export interface SourceRange {
  readonly start: number;
  readonly end: number;
}

/** Orders two offsets into a range. */
export function orderedRange(anchor: number, focus: number): SourceRange {
  return anchor <= focus ? { start: anchor, end: focus } : { start: focus, end: anchor };
}

/** Clamps a range to a source of `length` code units and orders it. */
export function clampRange(length: number, start: number, end: number): SourceRange {
  const clamp = (value: number) => Math.min(Math.max(0, value), length);
  return orderedRange(clamp(start), clamp(end));
}
