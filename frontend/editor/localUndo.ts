// Local undo inside one block (or one table cell): snapshots of the text and
// its selection, one kept before each input, bounded in number. Once the
// block's text is stored, the steps that led to it are the document's to
// undo: they are forgotten, and the steps typed after it stay.

import type { SourceRange } from "./markdown";

export interface UndoSnapshot {
  readonly source: string;
  readonly selection: SourceRange;
}

/** At most this many snapshots per block, and per table cell. */
export const kBlockUndoLimit = 200;
export const kCellUndoLimit = 100;

function sameSnapshot(a: UndoSnapshot | undefined, b: UndoSnapshot): boolean {
  return a !== undefined && a.source === b.source && a.selection.start === b.selection.start && a.selection.end === b.selection.end;
}

export class LocalUndo {
  private readonly undoStack: UndoSnapshot[] = [];
  private readonly redoStack: UndoSnapshot[] = [];
  /** When each entry of the undo stack was kept, counted in snapshots kept so far. */
  private readonly keptAt: number[] = [];
  private kept = 0;

  constructor(private readonly limit: number = kBlockUndoLimit) {}

  /** Before an edit: keeps the state unless it equals the last kept one; a new edit clears redo. */
  record(snapshot: UndoSnapshot): void {
    if (sameSnapshot(this.undoStack[this.undoStack.length - 1], snapshot)) return;
    this.undoStack.push(snapshot);
    this.keptAt.push(this.kept++);
    if (this.undoStack.length > this.limit) {
      this.undoStack.splice(0, this.undoStack.length - this.limit);
      this.keptAt.splice(0, this.keptAt.length - this.limit);
    }
    this.redoStack.length = 0;
  }

  /** This moment in the block's history, for `forgetBefore`. */
  mark(): number {
    return this.kept;
  }

  /** The text as it was at `mark` is stored: the steps kept before it are forgotten, and redo with them. */
  forgetBefore(mark: number): void {
    let drop = 0;
    while (drop < this.keptAt.length && this.keptAt[drop]! < mark) drop += 1;
    this.undoStack.splice(0, drop);
    this.keptAt.splice(0, drop);
    this.redoStack.length = 0;
  }

  /** The state to restore, or null when nothing is undone locally. */
  undo(current: UndoSnapshot): UndoSnapshot | null {
    let previous = this.pop();
    while (previous && previous.source === current.source && this.undoStack.length > 0) previous = this.pop();
    if (!previous || previous.source === current.source) return null;
    this.redoStack.push(current);
    return previous;
  }

  redo(current: UndoSnapshot): UndoSnapshot | null {
    const next = this.redoStack.pop();
    if (!next) return null;
    this.undoStack.push(current);
    this.keptAt.push(this.kept++);
    return next;
  }

  private pop(): UndoSnapshot | undefined {
    this.keptAt.pop();
    return this.undoStack.pop();
  }

  get canUndo(): boolean {
    return this.undoStack.length > 0;
  }

  get canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  get size(): number {
    return this.undoStack.length;
  }

  clear(): void {
    this.undoStack.length = 0;
    this.keptAt.length = 0;
    this.redoStack.length = 0;
  }
}
