// Pictures pasted into a block or dropped on the document: each becomes an
// image block after the block, in the order given, and the first of them is
// brought into view. Those another application dropped (as file: URIs the page
// never sees) or put on the clipboard are read and stored by the native side
// itself: their bytes never pass through the page. The files of a drop that
// are no pictures go on to the window, which imports Markdown.

import { carriesDroppedUris, isPictureFile } from "../shared/fileDrops";
import { pictureFiles } from "./documentImages";
import type { EditorCore } from "./editorCore";

/** Stores one picture after the block; answers the new block's id, or null when nothing was stored. */
type PictureInsert = (afterBlockId: string) => Promise<string | null>;

/**
 * Inserts the pictures after `afterBlockId`, one after another; the first failure stops the rest.
 * Answers whether every one was stored.
 */
async function insertEach(core: EditorCore, afterBlockId: string, inserts: readonly PictureInsert[]): Promise<boolean> {
  let first: string | null = null;
  let all = true;
  // Each goes right after the block, so the last is inserted first.
  for (const insert of [...inserts].reverse()) {
    let inserted: string | null = null;
    // The block's unsaved text is saved first: the picture goes after it and the text stays.
    const ok = await core.insertAfter(afterBlockId, async () => (inserted = await insert(afterBlockId)) !== null);
    if (!ok) {
      all = false;
      break;
    }
    first = inserted;
  }
  if (first !== null) core.showInserted(first);
  return all;
}

/** Inserts `files` the page holds after `afterBlockId`; answers whether every one was stored. */
export async function insertPictures(core: EditorCore, afterBlockId: string, files: readonly File[]): Promise<boolean> {
  const insert = core.callbacks.onInsertImageFile?.bind(core.callbacks);
  if (!insert || files.length === 0) return false;
  return insertEach(
    core,
    afterBlockId,
    files.map((file) => (after: string) => insert(after, file)),
  );
}

/**
 * Another application's drop on the document: its pictures go after `afterBlockId`, stored by the
 * native side from the files the drag offered (with no block to take them, null, they are left);
 * the other files then go to the window.
 */
export async function insertDroppedFiles(core: EditorCore, afterBlockId: string | null): Promise<boolean> {
  const { onListDroppedFiles, onInsertDroppedImage } = core.callbacks;
  if (!onListDroppedFiles || !onInsertDroppedImage) return false;
  const entries = await onListDroppedFiles.call(core.callbacks);
  const isPicture = (entry: { readonly fileName: string }) => isPictureFile({ name: entry.fileName, type: "" });
  const pictures = afterBlockId === null ? [] : entries.filter(isPicture);
  const others = entries.filter((entry) => !isPicture(entry));
  const stored =
    afterBlockId !== null &&
    (await insertEach(
      core,
      afterBlockId,
      pictures.map((entry) => (after: string) => onInsertDroppedImage.call(core.callbacks, after, entry.uri)),
    ));
  // After a refused picture the person reads why; the rest is not taken on top of it.
  if (others.length > 0 && (stored || pictures.length === 0)) core.callbacks.onImportDroppedFiles?.(others);
  return stored;
}

/** A paste the engine handed over empty: the clipboard's picture, when it holds one, goes after the block. */
export function pasteClipboardPicture(core: EditorCore, blockId: string): Promise<boolean> {
  const insert = core.callbacks.onInsertClipboardImage?.bind(core.callbacks);
  return insert ? insertEach(core, blockId, [insert]) : Promise.resolve(false);
}

/**
 * A drop on the document: the engine's picture files, or whatever another application dropped (its
 * pictures; the rest goes on to the window), go after `afterBlockId`; the engine's other files go
 * on to the window once the pictures are stored. Answers whether the editor took the drop, so the
 * window does not take it too. A disabled editor takes it and inserts no picture; the other files
 * still go to the window.
 */
export function takeFileDrop(core: EditorCore, transfer: DataTransfer, afterBlockId: string | undefined, disabled: boolean): boolean {
  const pictures = pictureFiles(transfer);
  const external = pictures.length === 0 && carriesDroppedUris(transfer);
  if (pictures.length === 0 && !external) return false;
  const target = disabled || !afterBlockId ? null : afterBlockId;
  if (external) {
    void insertDroppedFiles(core, target);
    return true;
  }
  const others = [...(transfer.files ?? [])].filter((file) => !isPictureFile(file));
  const stored = target === null ? Promise.resolve(true) : insertPictures(core, target, pictures);
  void stored.then((all) => {
    if (all && others.length > 0) core.callbacks.onImportDroppedFiles?.(others);
  });
  return true;
}
