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
 * Toggles a to-do as a structural operation. The editor is disabled while it
 * runs, which takes focus from the toggle or the text; afterwards focus goes
 * back to where it was (the text at its caret), unless the person has put it
 * somewhere else meanwhile.
 */
export async function toggleTodo(core: EditorCore, block: EditorBlock, toggle: HTMLElement | null = null): Promise<void> {
  const checked = (block.properties as { checked?: boolean } | undefined)?.checked === true;
  const text = core.shown(block.id);
  const doc = toggle?.ownerDocument ?? document;
  const element = core.elements.get(block.id);
  const focused = doc.activeElement;
  const caret = element && focused === element ? elementSelection(element) : null;
  const returnTo: "toggle" | number = caret ? caret.focus : "toggle";
  await core.structural([block.id], new Map([[block.id, text]]), () =>
    core.callbacks.onSetTodoChecked(block.id, text, !checked, core.drafts.expectedHash(block.id) ?? ""),
  );
  const now = doc.activeElement;
  const row = (toggle ?? element)?.closest("[data-block-id]");
  const moved = now !== null && now !== doc.body && now !== focused && !(row?.isConnected && row.contains(now));
  if (moved) return;
  core.focusRequest = { blockId: block.id, position: returnTo };
  core.changed();
}

/** A kind picked from the slash menu: converted as a shortcut is, so what is typed right after it stays. */
export async function convertKind(core: EditorCore, block: EditorBlock, kind: string): Promise<void> {
  const element = core.elements.get(block.id);
  const focused = element !== undefined && element.ownerDocument.activeElement === element;
  await core.convertByShortcut(block.id, kind, core.shown(block.id));
  if (focused) return;
  core.focusRequest = { blockId: block.id, position: "end" };
  core.changed();
}

/**
 * "在下方插入段落" and Ctrl+Enter: an empty paragraph after the block. Text not
 * yet saved is saved with it: a split at the end for text, and for code (a
 * split would add more code) a save of the code and then the paragraph.
 */
export function insertParagraphBelow(
  core: EditorCore,
  block: EditorBlock,
  source: string,
  code: boolean = block.kind === "codeBlock",
): void {
  if (!core.drafts.draft(block.id)) {
    void core.structural([block.id], new Map(), () => core.callbacks.onInsert(block.id, "paragraph"));
    return;
  }
  if (code) {
    void core.structural(
      [block.id],
      new Map([[block.id, source]]),
      async () => (await core.commit(block.id)) && core.callbacks.onInsert(block.id, "paragraph"),
    );
    return;
  }
  void core.structural([block.id], new Map([[block.id, source]]), () =>
    core.callbacks.onSplit(block.id, source, "", core.drafts.expectedHash(block.id) ?? ""),
  );
}
