// Pictures pasted into a block or dropped on the document: each becomes an
// image block after the block, in the order given.

import type { EditorCore } from "./editorCore";

/** Inserts `files` after `afterBlockId`; answers whether every one was stored. */
export async function insertPictures(core: EditorCore, afterBlockId: string, files: readonly File[]): Promise<boolean> {
  const insert = core.callbacks.onInsertImageFile?.bind(core.callbacks);
  if (!insert || files.length === 0) return false;
  let all = true;
  // Each goes right after the block, so the last is inserted first.
  for (const file of [...files].reverse()) {
    // The block's unsaved text is saved first: the picture goes after it and the text stays.
    const ok = await core.insertAfter(afterBlockId, () => insert(afterBlockId, file));
    all &&= ok;
    if (!ok) break;
  }
  return all;
}
