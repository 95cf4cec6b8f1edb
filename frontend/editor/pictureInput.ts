// Pictures pasted into a block or dropped on the document: each becomes an
// image block after the block, in the order given. Those another application
// dropped (as file: URIs the page never sees) or put on the clipboard are
// read by the native side first and then take the same path.

import { carriesDroppedUris } from "../shared/fileDrops";
import { isPictureFile, pictureFiles } from "./documentImages";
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

/**
 * Another application's drop on the document: its pictures go after `afterBlockId`; a drop without
 * pictures goes to the window, which imports Markdown (or refuses the files).
 */
export async function insertDroppedFiles(core: EditorCore, afterBlockId: string): Promise<boolean> {
  const { onListDroppedFiles, onReadDroppedFile } = core.callbacks;
  if (!onListDroppedFiles || !onReadDroppedFile) return false;
  const entries = await onListDroppedFiles.call(core.callbacks);
  const pictures = entries.filter((entry) => isPictureFile({ name: entry.fileName, type: "" }));
  if (pictures.length === 0) {
    if (entries.length > 0) core.callbacks.onImportDroppedFiles?.(entries);
    return false;
  }
  const files: File[] = [];
  for (const entry of pictures) {
    const file = await onReadDroppedFile.call(core.callbacks, entry.uri);
    if (!file) return false;
    files.push(file);
  }
  return insertPictures(core, afterBlockId, files);
}

/** A paste the engine handed over empty: the clipboard's picture, when it holds one, goes after the block. */
export async function pasteClipboardPicture(core: EditorCore, blockId: string): Promise<boolean> {
  const read = core.callbacks.onReadClipboardImage?.bind(core.callbacks);
  const file = read ? await read() : null;
  return file ? insertPictures(core, blockId, [file]) : false;
}

/**
 * A drop on the document: the engine's picture files, or whatever another application dropped (its
 * pictures; the rest goes on to the window), go after `afterBlockId`. Answers whether the editor
 * took the drop, so the window does not take it too; a disabled editor takes it and inserts nothing.
 */
export function takeFileDrop(core: EditorCore, transfer: DataTransfer, afterBlockId: string | undefined, disabled: boolean): boolean {
  const pictures = pictureFiles(transfer);
  const external = pictures.length === 0 && carriesDroppedUris(transfer);
  if (pictures.length === 0 && !external) return false;
  if (disabled || !afterBlockId) return true;
  if (pictures.length > 0) void insertPictures(core, afterBlockId, pictures);
  else void insertDroppedFiles(core, afterBlockId);
  return true;
}
