// Structural gestures on one block, each run as one structural operation of
// the editor's store: a to-do toggled, a kind picked from the slash menu, a
// paragraph inserted below, a block dragged to another place.

import { elementSelection } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";

/** The drag data a block's handle carries: the block's id. */
export const kBlockDragType = "application/x-orvo-block-id";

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
 * Runs a structural operation started from a block's text or its to-do toggle (`from`). The editor
 * is disabled while it runs, which takes focus from there; afterwards focus goes back to `place`
 * (given the caret the text had), unless the person has put it somewhere else meanwhile.
 */
async function focusingBack(
  core: EditorCore,
  block: EditorBlock,
  from: HTMLElement | null,
  operation: () => Promise<boolean>,
  place: (caret: number | null) => "toggle" | "end" | number,
): Promise<boolean> {
  const doc = from?.ownerDocument ?? document;
  const element = core.elements.get(block.id);
  const focused = doc.activeElement;
  const caret = element && focused === element ? (elementSelection(element)?.focus ?? null) : null;
  const ok = await operation();
  const now = doc.activeElement;
  const row = (from ?? element)?.closest("[data-block-id]");
  const moved = now !== null && now !== doc.body && now !== focused && !(row?.isConnected && row.contains(now));
  if (!moved) {
    core.focusRequest = { blockId: block.id, position: place(caret) };
    core.changed();
  }
  return ok;
}

/** Toggles a to-do as a structural operation; focus goes back to the text at its caret, or to the toggle. */
export async function toggleTodo(core: EditorCore, block: EditorBlock, toggle: HTMLElement | null = null): Promise<void> {
  const checked = (block.properties as { checked?: boolean } | undefined)?.checked === true;
  const text = core.shown(block.id);
  await focusingBack(
    core,
    block,
    toggle,
    () =>
      core.structural([block.id], new Map([[block.id, text]]), () =>
        core.callbacks.onSetTodoChecked(block.id, text, !checked, core.drafts.expectedHash(block.id) ?? ""),
      ),
    (caret) => caret ?? "toggle",
  );
}

/**
 * A paragraph converted by a Markdown shortcut or a kind picked from the slash menu: a structural
 * operation whose text goes at once (the block turns into an empty block of that kind); the caret
 * goes to the block's end afterwards.
 */
export function convertKind(core: EditorCore, block: EditorBlock, kind: string): Promise<boolean> {
  return focusingBack(
    core,
    block,
    null,
    () =>
      core.structural([block.id], new Map([[block.id, ""]]), () =>
        core.callbacks.onChangeKind(block.id, kind, "", core.drafts.expectedHash(block.id) ?? ""),
      ),
    () => "end",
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
  void core.structural([block.id], new Map([[block.id, source]]), () =>
    core.callbacks.onSplit(block.id, source, "", core.drafts.expectedHash(block.id) ?? ""),
  );
}
