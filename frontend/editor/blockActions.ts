// Structural gestures on one block, each run as one structural operation of
// the editor's store: a to-do toggled, a kind picked from the slash menu, a
// paragraph inserted below, a block dragged to another place.

import { elementSelection } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { caretAt, type DropPlace, type Landing } from "./heldInput";

/**
 * How far the pointer goes with the button down, across or along (CSS pixels), before a press on
 * a block's handle is a drag rather than a click: the web engine's own distance for an element.
 */
export const kDragDistance = 3;

/** Whether a pointer that went down at `from` and is at `to` now has gone far enough to drag. */
export function movedAsDrag(from: { readonly x: number; readonly y: number }, to: { readonly x: number; readonly y: number }): boolean {
  return Math.abs(to.x - from.x) >= kDragDistance || Math.abs(to.y - from.y) >= kDragDistance;
}

/** The first block whose text differs from what is stored, if any. */
export function unsavedBlock(core: EditorCore): EditorBlock | undefined {
  return core.blocks.find((candidate) => {
    const draft = core.drafts.draft(candidate.id);
    return draft !== undefined && draft.content !== core.drafts.snapshot(candidate.id)?.source;
  });
}

/**
 * A drag of a block begins: while any block holds text not yet stored it does not go on, and that
 * text is saved instead (a move carries no text). Answers whether it goes on.
 */
export function beginBlockDrag(core: EditorCore): boolean {
  const unsaved = unsavedBlock(core);
  if (unsaved) void core.commit(unsaved.id);
  return unsaved === undefined;
}

/**
 * The row a block is dropped before when it is released over the row `place` names: that row above
 * its vertical middle, else the one after it (after a legacy table's run: after the run); null
 * when the row is gone. The one rule of every drop, made at once or landed after a wait.
 */
export function dropPosition(core: EditorCore, place: DropPlace): number | null {
  const index = core.blocks.findIndex((candidate) => candidate.id === place.blockId);
  if (index < 0) return null;
  return place.below ? (core.legacyRuns.get(place.blockId)?.endIndex ?? index + 1) : index;
}

/** A dragged block dropped before the row at `position`: moved unless that is where it already is. */
export function dropBlock(core: EditorCore, blockId: string, position: number): void {
  const target = dropTargetIndex(
    core.blocks.findIndex((candidate) => candidate.id === blockId),
    position,
    core.blocks.length,
  );
  if (target !== null) void core.structural([blockId], new Map(), () => core.callbacks.onMove(blockId, target));
}

/**
 * The index a block at `from` moves to when dropped before the row at
 * `position` (one less past the block itself); null when nothing moves.
 */
export function dropTargetIndex(from: number, position: number, count: number): number | null {
  if (from < 0 || position < 0 || position > count) return null;
  const target = position > from ? position - 1 : position;
  return target === from || target >= count ? null : target;
}

/**
 * Toggles a to-do as a structural operation; focus goes back to the text at its caret, or to the
 * toggle, unless the person has put it somewhere else meanwhile.
 */
export async function toggleTodo(core: EditorCore, block: EditorBlock, toggle: HTMLElement | null = null): Promise<void> {
  const checked = (block.properties as { checked?: boolean } | undefined)?.checked === true;
  const text = core.shown(block.id);
  const element = core.elements.get(block.id);
  const focused = (toggle ?? element)?.ownerDocument.activeElement;
  const caret = element && focused === element ? (elementSelection(element)?.focus ?? null) : null;
  const place: Landing = caret !== null ? caretAt(block.id, caret) : { kind: "toggle", blockId: block.id };
  await core.structural(
    [block.id],
    new Map([[block.id, text]]),
    () => core.callbacks.onSetTodoChecked(block.id, text, !checked, core.drafts.expectedHash(block.id) ?? ""),
    { back: place, landing: place },
  );
}

/**
 * A paragraph converted by a Markdown shortcut or a kind picked from the slash menu: a structural
 * operation whose text goes at once (the block turns into an empty block of that kind); the caret
 * goes to the block's end afterwards.
 */
export function convertKind(core: EditorCore, block: EditorBlock, kind: string): Promise<boolean> {
  return core.structural(
    [block.id],
    new Map([[block.id, ""]]),
    () => core.callbacks.onChangeKind(block.id, kind, "", core.drafts.expectedHash(block.id) ?? ""),
    { landing: caretAt(block.id, "end") },
  );
}

/** Enter: the block splits at the caret, the text after it going into the block the split makes. */
export function splitBlock(core: EditorCore, blockId: string, before: string, after: string): Promise<boolean> {
  return core.structural([blockId], new Map([[blockId, before]]), () =>
    core.callbacks.onSplit(blockId, before, after, core.drafts.expectedHash(blockId) ?? ""),
  );
}

/** Backspace in an empty block: it merges into the block above it. */
export function mergeIntoPrevious(core: EditorCore, blockId: string, previousId: string): Promise<boolean> {
  return core.structural([blockId, previousId], new Map(), () =>
    core.callbacks.onMergeBackward(
      blockId,
      previousId,
      "",
      core.drafts.expectedHash(blockId) ?? "",
      core.drafts.expectedHash(previousId) ?? "",
    ),
  );
}

/** Backspace in an empty block shown as a quote: it turns into a paragraph. */
export function quoteToParagraph(core: EditorCore, blockId: string): Promise<boolean> {
  return core.structural([blockId], new Map([[blockId, ""]]), () =>
    core.callbacks.onChangeKind(blockId, "paragraph", "", core.drafts.expectedHash(blockId) ?? ""),
  );
}

/** Structured Markdown pasted between two halves of a block's text: the blocks it makes replace the block. */
export function pasteInto(core: EditorCore, blockId: string, before: string, markdown: string, after: string): Promise<boolean> {
  return core.structural([blockId], new Map(), () =>
    core.callbacks.onPasteMarkdown(blockId, before, markdown, after, core.drafts.expectedHash(blockId) ?? ""),
  );
}

/**
 * "在下方插入段落" and Ctrl+Enter: an empty paragraph after the block. Text not yet saved is saved
 * with it. For a paragraph or a heading that is a split at the end (one change; the half after a
 * heading is a paragraph); any other kind would continue in its own kind after a split (another
 * list item, to-do, quote or more code), so its text is saved and then the paragraph inserted.
 */
export function insertParagraphBelow(core: EditorCore, block: EditorBlock, source: string): void {
  const splitsIntoParagraph = block.kind === "paragraph" || /^heading[1-6]$/u.test(block.kind);
  if (!core.drafts.draft(block.id) || !splitsIntoParagraph) {
    void core.insertAfter(block.id, () => core.callbacks.onInsert(block.id, "paragraph"));
    return;
  }
  void splitBlock(core, block.id, source, "");
}
