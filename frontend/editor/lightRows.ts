// Which rows of a long document exist and which are whole. Opening a document
// makes the rows of its first screen whole at once and the rest in slices
// between frames; a row away from the viewport stays a light row (its text in
// the same boxes, nothing editable, no listeners) until it comes near the
// viewport or something needs it: a focus request, the selection's caret, an
// outline jump. `realize` is the one way to get a block's whole row on demand.

import { isQuoteShown } from "./blockSource";
import type { EditorBlock } from "./editorTypes";

/** The rows whole from the start: more than a tall window shows. */
export const kFirstRows = 80;
/** How far above and below the stage a light row becomes whole, in pixels. */
export const kRealizeMargin = 1200;
/** Rows made per slice to begin with; the slice follows how long the last one took. */
const kFirstSlice = 500;
const kSliceBounds = { min: 200, max: 5000 } as const;
/** The time a slice should take, so that frames stay short while the rest is made. */
const kSliceBudgetMs = 100;

const kLightKinds = new Set([
  "paragraph",
  "heading1",
  "heading2",
  "heading3",
  "heading4",
  "heading5",
  "heading6",
  "unorderedListItem",
  "orderedListItem",
]);

/** Whether a block's row may be light: text shown as it is, no picture, diagram, table or toggle. */
export function mayBeLight(block: EditorBlock): boolean {
  return kLightKinds.has(block.kind) && !isQuoteShown(block);
}

export interface RowHost {
  /** The row of a block renders again. */
  touch(blockId: string): void;
  /** The list renders again. */
  changed(): void;
}

export class LightRows {
  /** How many rows exist, from the first. */
  built = 0;
  /** Blocks whose rows are whole. */
  private readonly whole = new Set<string>();
  private indexById = new Map<string, number>();
  private count = 0;
  private started = false;
  private slice = kFirstSlice;
  private sliceStart = 0;
  /** The editor's element while rows are watched; null: every row is whole. */
  private editor: HTMLElement | null = null;
  private stage: Element | null = null;
  private readonly elements = new Map<Element, string>();

  /** Each row's last rendered element with what it was made from (see `keep`). */
  private readonly kept = new Map<string, { readonly inputs: readonly unknown[]; readonly value: unknown }>();

  constructor(private readonly host: RowHost) {}

  /**
   * The row's element made last time while `inputs` are the same, else made
   * anew: a render of the list (a slice more of a long document) hands React
   * the elements it has, so it passes over the rows made before at once.
   */
  keep<T>(blockId: string, inputs: readonly unknown[], make: () => T): T {
    const kept = this.kept.get(blockId);
    if (kept && kept.inputs.length === inputs.length && kept.inputs.every((value, index) => value === inputs[index]))
      return kept.value as T;
    const value = make();
    this.kept.set(blockId, { inputs, value });
    return value;
  }

  /**
   * A new list of blocks. The first list makes its first rows whole; a few
   * blocks that appear later (a split, an insertion, a short paste) are made
   * whole, since the person works there; a list that grows keeps the rows
   * made so far.
   */
  setBlocks(blocks: readonly EditorBlock[]): void {
    const previous = this.indexById;
    this.indexById = new Map();
    blocks.forEach((block, index) => {
      if (!this.indexById.has(block.id)) this.indexById.set(block.id, index);
    });
    if (!this.started) {
      this.started = true;
      this.built = Math.min(blocks.length, kFirstRows);
      for (const block of blocks.slice(0, kFirstRows)) this.whole.add(block.id);
    } else {
      // A few new blocks are the person's edit; thousands (a long paste) are made like the rest.
      const added = blocks.filter((block) => !previous.has(block.id));
      if (added.length <= kFirstRows) for (const block of added) this.whole.add(block.id);
      this.built = this.built >= this.count ? blocks.length : Math.min(blocks.length, this.built + Math.max(0, blocks.length - this.count));
      for (const id of [...this.whole]) if (!this.indexById.has(id)) this.whole.delete(id);
    }
    this.count = blocks.length;
    for (const id of [...this.kept.keys()]) if (!this.indexById.has(id)) this.kept.delete(id);
  }

  /** Whether the block's row is light now. */
  isLight(block: EditorBlock): boolean {
    return this.editor !== null && !this.whole.has(block.id) && mayBeLight(block);
  }

  /**
   * Makes the block's row exist and whole (the rows before it exist too, so
   * that it stands where it belongs); answers whether anything changed. The
   * rows render again at the next render of the list.
   */
  realize(blockId: string): boolean {
    const index = this.indexById.get(blockId);
    if (index === undefined) return false;
    let changed = false;
    if (index >= this.built) {
      this.built = index + 1;
      changed = true;
    }
    if (!this.whole.has(blockId)) {
      this.whole.add(blockId);
      this.host.touch(blockId);
      changed = true;
    }
    if (changed) this.host.changed();
    return changed;
  }

  /** Whether every row exists. */
  complete(): boolean {
    return this.built >= this.count;
  }

  /** Makes the next slice of rows; its size follows how long the previous slice took. */
  grow(now: number): void {
    if (this.complete()) return;
    if (this.sliceStart > 0) {
      const took = now - this.sliceStart;
      const scaled = took > 0 ? Math.round((this.slice * kSliceBudgetMs) / took) : kSliceBounds.max;
      this.slice = Math.min(kSliceBounds.max, Math.max(kSliceBounds.min, Math.min(scaled, this.slice * 2)));
    }
    this.sliceStart = now;
    this.built = Math.min(this.count, this.built + this.slice);
    this.host.changed();
  }

  /**
   * Watches the rows from the stage that scrolls them: from now on rows away
   * from it are light. Answers how to stop.
   */
  watch(editor: HTMLElement, stage: Element | null): () => void {
    this.editor = editor;
    this.stage = stage;
    let frame = 0;
    const schedule = () => {
      if (!frame)
        frame = requestAnimationFrame(() => {
          frame = 0;
          this.scan();
        });
    };
    const scroller: EventTarget = stage ?? window;
    scroller.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    this.host.changed();
    return () => {
      this.editor = null;
      this.stage = null;
      scroller.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }

  /**
   * Makes whole the light rows within the margin around the stage's visible
   * part: a binary search for the first row there, then the rows down to the
   * margin below, so a frame costs what is near the viewport, not the document.
   */
  scan(): void {
    const editor = this.editor;
    if (!editor) return;
    const rows = editor.children;
    let count = rows.length;
    // The selection's highlight and the link card come after the rows.
    while (count > 0 && !(rows[count - 1] as HTMLElement).dataset?.blockId) count -= 1;
    if (count === 0) return;
    const area = (this.stage ?? editor).getBoundingClientRect();
    const top = Math.max(area.top, 0) - kRealizeMargin;
    const bottom = Math.min(area.bottom, window.innerHeight || area.bottom) + kRealizeMargin;
    let low = 0;
    let high = count;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (rows[middle]!.getBoundingClientRect().bottom < top) low = middle + 1;
      else high = middle;
    }
    let changed = false;
    for (let index = low; index < count; index += 1) {
      const row = rows[index]!;
      if (row.getBoundingClientRect().top > bottom) break;
      const id = this.elements.get(row);
      if (id === undefined || this.whole.has(id)) continue;
      this.whole.add(id);
      this.host.touch(id);
      changed = true;
    }
    if (changed) this.host.changed();
  }

  /** A light row's element came or went. */
  attach(blockId: string, element: Element | null, previous: Element | null): void {
    if (previous) this.elements.delete(previous);
    if (element) this.elements.set(element, blockId);
  }
}
