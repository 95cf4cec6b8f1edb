// The number an ordered list item shows: the one a Markdown reader gives it.
// Each item stores its own "ordinal" (a new or split item stores 1 or its
// neighbour's), but a reader numbers a list by its first item and counts up
// from there, so "1. a", "1. b", "1. c" reads 1, 2, 3. The window, the PDF
// and the Word file all show these numbers; the stored ordinals and the
// Markdown export stay as they are.
//
// A run is the ordered items of one level (the property "indent") that
// follow each other; items of a deeper level between them (a nested list) do
// not break it, while any other block does: a block that is no list item,
// or a list item of the same or a shallower level that is not ordered (a
// shallower ordered item ends the deeper runs and goes on with its own).

export interface NumberedBlock {
  readonly id: string;
  readonly kind: string;
  readonly properties?: Readonly<Record<string, unknown>> | null;
}

const kListKinds = new Set(["orderedListItem", "unorderedListItem", "todo"]);

function nonNegativeInteger(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null;
}

/** The first number of a run that begins with `block`: its ordinal, 1 when it has none. */
export function storedOrdinal(block: NumberedBlock): number {
  return nonNegativeInteger(block.properties?.["ordinal"]) ?? 1;
}

/** The number each ordered list item of `blocks` (in document order) shows, by block id. */
export function listNumbers(blocks: readonly NumberedBlock[]): Map<string, number> {
  const numbers = new Map<string, number>();
  // The next number of the run open at each level; a level without one has no run.
  const next: Array<number | undefined> = [];
  for (const block of blocks) {
    if (!kListKinds.has(block.kind)) {
      next.length = 0;
      continue;
    }
    const level = nonNegativeInteger(block.properties?.["indent"]) ?? 0;
    if (next.length > level + 1) next.length = level + 1;
    if (block.kind !== "orderedListItem") {
      next[level] = undefined;
      continue;
    }
    const number = next[level] ?? storedOrdinal(block);
    numbers.set(block.id, number);
    next[level] = number + 1;
  }
  return numbers;
}
