// Selections that run across blocks: normalising the two ends, the range in
// each block, the selection's Markdown and the texts around it.

import { blockMarkdown, ListNesting, type BlockMarkdownProperties } from "./blocks";
import type { LegacyTableRun } from "./legacy";
import { markdownOfRange, widenRange } from "./ranges";

/** What the selection rules need of a block. */
export interface SelectionTarget {
  readonly blockId: string;
  /** The block's source. */
  readonly text: string;
  /** Tables, thematic breaks, images and file references: one unit of length 1. */
  readonly atomic: boolean;
  readonly kind: string;
  readonly properties?: BlockMarkdownProperties;
}

export interface LogicalPosition {
  readonly blockId: string;
  readonly offset: number;
}

export interface LogicalSelection {
  readonly anchor: LogicalPosition;
  readonly focus: LogicalPosition;
}

export type SelectionDirection = "forward" | "backward";

/** The length a position moves through: the source's, or 1 for an atomic block. */
export function targetLength(target: SelectionTarget): number {
  return target.atomic ? 1 : target.text.length;
}

export interface NormalisedSelection {
  readonly start: LogicalPosition & { readonly index: number };
  readonly end: LogicalPosition & { readonly index: number };
  readonly direction: SelectionDirection;
}

function locate(targets: readonly SelectionTarget[], position: LogicalPosition) {
  const index = targets.findIndex((target) => target.blockId === position.blockId);
  const target = targets[index];
  if (!target) return null;
  const offset = Math.min(Math.max(0, position.offset), targetLength(target));
  return { blockId: position.blockId, offset, index };
}

export function normaliseSelection(targets: readonly SelectionTarget[], selection: LogicalSelection): NormalisedSelection | null {
  const anchor = locate(targets, selection.anchor);
  const focus = locate(targets, selection.focus);
  if (!anchor || !focus) return null;
  if (anchor.index === focus.index && anchor.offset === focus.offset) return null;
  const forward = anchor.index < focus.index || (anchor.index === focus.index && anchor.offset < focus.offset);
  return forward ? { start: anchor, end: focus, direction: "forward" } : { start: focus, end: anchor, direction: "backward" };
}

export interface BlockRange {
  readonly blockId: string;
  readonly index: number;
  /** Offsets into the block's source. */
  readonly start: number;
  readonly end: number;
  readonly atomic: boolean;
  /** The block is selected as a whole. */
  readonly whole: boolean;
}

/** The range in each block from the selection's start block to its end block. */
export function blockRanges(targets: readonly SelectionTarget[], selection: NormalisedSelection): BlockRange[] | null {
  const ranges: BlockRange[] = [];
  for (let index = selection.start.index; index <= selection.end.index; index += 1) {
    const target = targets[index];
    if (!target) return null;
    const length = targetLength(target);
    const from = index === selection.start.index ? selection.start.offset : 0;
    const to = index === selection.end.index ? selection.end.offset : length;
    if (target.atomic) {
      const whole = from === 0 && to === 1;
      const at = from === 0 ? 0 : target.text.length;
      ranges.push({ blockId: target.blockId, index, start: whole ? 0 : at, end: whole ? target.text.length : at, atomic: true, whole });
    } else {
      ranges.push({ blockId: target.blockId, index, start: from, end: to, atomic: false, whole: from === 0 && to === length });
    }
  }
  if (ranges.length === 1 && ranges[0]?.start === ranges[0]?.end && !ranges[0]?.whole) return null;
  return ranges;
}

export interface DerivedSelection {
  readonly direction: SelectionDirection;
  /** Every block from the first to the last, empty ranges included. */
  readonly mutationBlocks: readonly BlockRange[];
  /** The selected blocks: empty ranges dropped unless all are empty. */
  readonly blocks: readonly BlockRange[];
  readonly markdown: string;
  /** The first selected block's source before the selection, widened to whole formatting. */
  readonly beforeContent: string;
  /** The last selected block's source after the selection, widened likewise. */
  readonly afterContent: string;
  readonly hasTable: boolean;
}

/** True when the ranges take part of a legacy run, or only part of one of its blocks. */
export function cutsLegacyRun(
  ranges: readonly BlockRange[],
  targets: readonly SelectionTarget[],
  runs: readonly LegacyTableRun[],
): boolean {
  const selected = new Map(ranges.filter((range) => range.end > range.start || range.whole).map((range) => [range.blockId, range]));
  return runs.some((run) => {
    const covered = run.blockIds.filter((id) => selected.has(id));
    if (covered.length === 0) return false;
    if (covered.length !== run.blockIds.length) return true;
    return covered.some((id) => {
      const range = selected.get(id);
      const target = targets.find((t) => t.blockId === id);
      return !range || !target || range.start !== 0 || range.end !== target.text.length;
    });
  });
}

export function deriveSelection(
  targets: readonly SelectionTarget[],
  selection: LogicalSelection,
  runs: readonly LegacyTableRun[] = [],
): DerivedSelection | null {
  const normalised = normaliseSelection(targets, selection);
  if (!normalised) return null;
  const ranges = blockRanges(targets, normalised);
  if (!ranges) return null;
  if (cutsLegacyRun(ranges, targets, runs)) return null;
  const nonEmpty = ranges.filter((range) => range.end > range.start || range.whole);
  const blocks = nonEmpty.length > 0 ? nonEmpty : ranges;
  // Nested list items stand where the import reads them back at their depth.
  const nesting = new ListNesting();
  const markdown = blocks
    .map((range) => {
      const target = targets[range.index];
      if (!target) return "";
      if (range.whole || (range.start === 0 && range.end === target.text.length)) {
        return blockMarkdown({ kind: target.kind, source: target.text, properties: target.properties ?? {} }, nesting);
      }
      nesting.closeAll();
      return markdownOfRange(target.text, range.start, range.end);
    })
    .join("\n\n");
  const first = blocks[0];
  const last = blocks[blocks.length - 1];
  const firstText = (first && targets[first.index]?.text) ?? "";
  const lastText = (last && targets[last.index]?.text) ?? "";
  const beforeContent = first ? firstText.slice(0, widenRange(firstText, first.start, first.end).start) : "";
  const afterContent = last ? lastText.slice(widenRange(lastText, last.start, last.end).end) : "";
  return {
    direction: normalised.direction,
    mutationBlocks: ranges,
    blocks,
    markdown,
    beforeContent,
    afterContent,
    hasTable: blocks.some((range) => targets[range.index]?.kind === "table"),
  };
}
