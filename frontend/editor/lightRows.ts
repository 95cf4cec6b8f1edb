// Which rows of a long document exist and which are whole. Opening a document
// makes the rows of its first screen whole at once; the blocks whose rows are
// not made lie in gaps, one empty box per run of them with the height the rows
// will have (the average row measured on the first screen), so the document
// has its whole height from the first frame and a scroll to anywhere lands at
// once. Rows are made where the stage shows a gap (and within a margin around
// it) and for what needs a block's row: a focus request, the selection's
// caret, an outline jump; `realize` is the one way to get a block's whole row
// on demand. The rest stays unmade, so the page's cost follows what the person
// has looked at, not the document's length; everything that reads across
// blocks (the selection, copy and cut, Ctrl+A, the outline) reads the blocks,
// not the rows. A made row that is not near the viewport may be a light row
// (its text in the same boxes, nothing editable, no listeners): a whole row
// the stage has left far behind becomes light again, unless the person is in
// it or an operation runs on it, so what a change of the whole editor (it is
// disabled while a command runs, a selection comes or goes) renders again
// stays what lies around the viewport, however much of the document was
// seen. Rows made above what the person looks at would move it by what their
// height differs from the estimate; after each render the row that was first
// in view is put back where it was (`settle`).

import { isQuoteShown } from "./blockSource";
import type { EditorBlock } from "./editorTypes";

/** The rows whole from the start: more than a tall window shows. */
export const kFirstRows = 50;
/** How far above and below the stage a light row becomes whole, in pixels. */
export const kRealizeMargin = 1200;
/** A row's height before any row of the document was measured, in pixels. */
export const kEstimatedRowHeight = 30;
/** The rows measured for the estimate: the first screen's, in one pass. */
const kMeasuredRows = 200;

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
  /** Whether a block's whole row stays whole far from the stage (it has the focus, an operation runs on it). */
  holdsRow?(blockId: string): boolean;
}

/** A run of blocks without rows, as the list renders it: `from` to `to` (exclusive) in the document. */
export interface RowGap {
  readonly from: number;
  readonly to: number;
}

/**
 * The top of a block's row in the viewport (`index`: its place in the document): its own when
 * the row is made, else where the gap that stands for it puts it; null when neither is shown.
 */
export function rowTop(editor: ParentNode, blockId: string, index: number): number | null {
  const row = editor.querySelector(`[data-block-id="${CSS.escape(blockId)}"]`);
  if (row) return row.getBoundingClientRect().top;
  for (const gap of editor.querySelectorAll<HTMLElement>(".row-gap")) {
    const from = Number(gap.dataset.gapFrom);
    const to = Number(gap.dataset.gapTo);
    if (!(index >= from && index < to)) continue;
    const box = gap.getBoundingClientRect();
    return box.top + ((index - from) * box.height) / (to - from);
  }
  return null;
}

export class LightRows {
  /** A row's height with the space after it, in pixels: the average of the rows measured. */
  estimate = kEstimatedRowHeight;
  /**
   * The space between two rows (their collapsed margins): a gap has none of its own and keeps
   * the row before and the row after it that far apart, as rows would be.
   */
  private spacing = 0;
  /** Blocks whose rows exist. */
  private readonly made = new Set<string>();
  /** Blocks whose rows are whole. */
  private readonly whole = new Set<string>();
  /** Blocks whose rows may be light (`mayBeLight`). */
  private lightKinds = new Set<string>();
  private order: string[] = [];
  private indexById = new Map<string, number>();
  private started = false;
  private measured = false;
  /** The editor's element while rows are watched; null: every row is whole. */
  private editor: HTMLElement | null = null;
  private stage: Element | null = null;
  private readonly elements = new Map<Element, string>();
  /** The element first in view before rows were made, with where it stood in the stage's content. */
  private anchor: { readonly element: Element; readonly at: number } | null = null;

  /** Each row's last rendered element with what it was made from (see `keep`). */
  private readonly kept = new Map<string, { readonly inputs: readonly unknown[]; readonly value: unknown }>();

  constructor(private readonly host: RowHost) {}

  /**
   * The row's element made last time while `inputs` are the same, else made
   * anew: a render of the list (rows more of a long document) hands React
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
   * whole, since the person works there; thousands (a long paste) are made
   * like the rest, as they come into view.
   */
  setBlocks(blocks: readonly EditorBlock[]): void {
    const previous = this.indexById;
    this.order = blocks.map((block) => block.id);
    this.lightKinds = new Set(blocks.filter(mayBeLight).map((block) => block.id));
    this.indexById = new Map();
    this.order.forEach((id, index) => {
      if (!this.indexById.has(id)) this.indexById.set(id, index);
    });
    if (!this.started) {
      this.started = true;
      for (const id of this.order.slice(0, kFirstRows)) this.makeWhole(id);
    } else {
      const added = this.order.filter((id) => !previous.has(id));
      if (added.length <= kFirstRows) for (const id of added) this.makeWhole(id);
      for (const set of [this.made, this.whole]) for (const id of [...set]) if (!this.indexById.has(id)) set.delete(id);
    }
    for (const id of [...this.kept.keys()]) if (!this.indexById.has(id)) this.kept.delete(id);
  }

  /** Whether the block's row exists; else it lies in a gap. */
  isMade(blockId: string): boolean {
    return this.made.has(blockId);
  }

  /** Whether the block's row is light now. */
  isLight(block: EditorBlock): boolean {
    return this.editor !== null && !this.whole.has(block.id) && mayBeLight(block);
  }

  /** The height of a gap's box. */
  gapHeight(gap: RowGap): number {
    return Math.max(0, Math.round((gap.to - gap.from) * this.estimate - this.spacing));
  }

  /**
   * Makes the block's row exist and whole, with the rows around it as far as
   * the margin reaches; answers whether anything changed. The rows render
   * again at the next render of the list.
   */
  realize(blockId: string): boolean {
    const index = this.indexById.get(blockId);
    if (index === undefined) return false;
    const reach = Math.ceil(kRealizeMargin / this.estimate);
    const unmade = this.order.slice(Math.max(0, index - reach), index + reach + 1).filter((id) => !this.made.has(id));
    const touched = !this.whole.has(blockId);
    if (unmade.length === 0 && !touched) return false;
    this.holdAnchor();
    for (const id of unmade) this.made.add(id);
    if (touched) {
      this.whole.add(blockId);
      this.host.touch(blockId);
    }
    this.host.changed();
    return true;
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
      this.anchor = null;
      scroller.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }

  /**
   * Makes whole the rows within the margin around the stage's visible part,
   * light or lying in a gap: a binary search for the first row there, then
   * the rows down to the margin below, so a frame costs what is near the
   * viewport, not the document.
   */
  scan(): void {
    const editor = this.editor;
    if (!editor) return;
    if (this.measure()) return;
    const { children, count } = this.rows();
    if (count === 0) return;
    const area = (this.stage ?? editor).getBoundingClientRect();
    const top = Math.max(area.top, 0) - kRealizeMargin;
    const bottom = Math.min(area.bottom, window.innerHeight || area.bottom) + kRealizeMargin;
    const wanted: string[] = [];
    // The blocks within reach of the stage, by their place in the document.
    let near = { from: Infinity, to: -1 };
    const reached = (from: number, to: number) => (near = { from: Math.min(near.from, from), to: Math.max(near.to, to) });
    for (let index = this.firstBelow(children, count, top); index < count; index += 1) {
      const child = children[index] as HTMLElement;
      const box = child.getBoundingClientRect();
      if (box.top > bottom) break;
      const from = Number(child.dataset.gapFrom);
      if (child.dataset.gapFrom !== undefined && Number.isInteger(from)) {
        // A gap without a box is not shown (a page without layout).
        if (box.bottom <= box.top) continue;
        // The part of the gap in reach, row by row at the estimated height (at least one row).
        const to = Number(child.dataset.gapTo);
        const first = from + Math.max(0, Math.floor((top - box.top) / this.estimate));
        const last = Math.max(first + 1, from + Math.ceil((Math.min(bottom, box.bottom) - box.top) / this.estimate));
        wanted.push(...this.order.slice(Math.min(first, to), Math.min(last, to)));
        reached(Math.min(first, to), Math.min(last, to) - 1);
        continue;
      }
      const id = this.elements.get(child) ?? child.dataset.blockId;
      const at = id !== undefined ? this.indexById.get(id) : undefined;
      if (at !== undefined) reached(at, at);
      if (id !== undefined && this.elements.has(child) && !this.whole.has(id)) wanted.push(id);
    }
    const behind = this.leftBehind(near);
    if (wanted.length === 0 && behind.length === 0) return;
    this.holdAnchor();
    for (const id of wanted) {
      this.made.add(id);
      if (!this.whole.has(id)) {
        this.whole.add(id);
        this.host.touch(id);
      }
    }
    for (const id of behind) {
      this.whole.delete(id);
      this.host.touch(id);
    }
    this.host.changed();
  }

  /**
   * The whole rows that may be light and lie farther from the blocks `near` the stage than the
   * margin again (so a row does not come and go at the margin's edge), unless held.
   */
  private leftBehind(near: { readonly from: number; readonly to: number }): string[] {
    if (near.to < near.from) return [];
    const reach = Math.ceil(kRealizeMargin / this.estimate);
    const behind: string[] = [];
    for (const id of this.whole) {
      const index = this.indexById.get(id);
      if (index === undefined || (index >= near.from - reach && index <= near.to + reach)) continue;
      if (this.lightKinds.has(id) && !this.host.holdsRow?.(id)) behind.push(id);
    }
    return behind;
  }

  /**
   * After a render: the element first in view before rows were made stands
   * where it stood, so rows made above it do not move what the person sees.
   */
  settle(): void {
    const anchor = this.anchor;
    this.anchor = null;
    const stage = this.stage;
    if (!anchor || !stage || !anchor.element.isConnected) return;
    const shift = this.contentOffset(anchor.element, stage) - anchor.at;
    if (Math.abs(shift) >= 1) stage.scrollTop += shift;
  }

  /** A light row's element came or went. */
  attach(blockId: string, element: Element | null, previous: Element | null): void {
    if (previous) this.elements.delete(previous);
    if (element) this.elements.set(element, blockId);
  }

  private makeWhole(id: string): void {
    this.made.add(id);
    this.whole.add(id);
  }

  /** The editor's rows and gaps: the selection's highlight and the link card come after them. */
  private rows(): { children: HTMLCollection; count: number } {
    const children = this.editor!.children;
    let count = children.length;
    const isRow = (element: HTMLElement) => element.dataset?.blockId !== undefined || element.dataset?.gapFrom !== undefined;
    while (count > 0 && !isRow(children[count - 1] as HTMLElement)) count -= 1;
    return { children, count };
  }

  /** The first of the editor's children whose bottom is below `top`, by binary search. */
  private firstBelow(children: HTMLCollection, count: number, top: number): number {
    let low = 0;
    let high = count;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (children[middle]!.getBoundingClientRect().bottom < top) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  private contentOffset(element: Element, stage: Element): number {
    return element.getBoundingClientRect().top - stage.getBoundingClientRect().top + stage.scrollTop;
  }

  /**
   * Remembers, once before the rows change, the first row in view (a gap when
   * no row is): rows made in a gap above it move it, rows made in a gap in
   * view take the place the gap held there.
   */
  private holdAnchor(): void {
    const stage = this.stage;
    if (this.anchor || !stage || !this.editor) return;
    const { children, count } = this.rows();
    const area = stage.getBoundingClientRect();
    const first = this.firstBelow(children, count, Math.max(area.top, 0));
    if (first >= count) return;
    let element = children[first]!;
    for (let index = first; index < count; index += 1) {
      const child = children[index] as HTMLElement;
      if (child.getBoundingClientRect().top >= area.bottom) break;
      if (child.dataset.blockId !== undefined) {
        element = child;
        break;
      }
    }
    this.anchor = { element, at: this.contentOffset(element, stage) };
  }

  /**
   * The estimate from the first rows, once they are laid out; answers whether
   * it changed (the gaps then take their new height at the next render).
   */
  private measure(): boolean {
    if (this.measured) return false;
    const { children, count } = this.rows();
    let rows = 0;
    while (rows < Math.min(count, kMeasuredRows) && (children[rows] as HTMLElement).dataset.blockId !== undefined) rows += 1;
    if (rows < Math.min(kFirstRows, this.order.length)) return false;
    this.measured = true;
    if (rows < 2) return false;
    const [first, second, last] = [children[0]!, children[1]!, children[rows - 1]!].map((row) => row.getBoundingClientRect());
    const pitch = (last!.top - first!.top) / (rows - 1);
    // Boxes without a layout (nothing shown yet) keep the first estimate.
    if (!(pitch > 4)) return false;
    const spacing = Math.max(0, Math.min(second!.top - first!.bottom, pitch / 2));
    if (Math.abs(pitch - this.estimate) < 0.01 && spacing === this.spacing) return false;
    this.holdAnchor();
    this.estimate = pitch;
    this.spacing = spacing;
    this.host.changed();
    return true;
  }
}
