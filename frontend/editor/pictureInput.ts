// Pictures pasted into a block or dropped on the document: each becomes an
// image block after the block, in the order given. Those another application
// dropped as file: URIs or put on the clipboard are read by the native side
// first and then take the same path.

import { droppedFileUris, fileNameOfUri } from "../shared/fileDrops";
import { isPictureFile, pictureFiles } from "./documentImages";
import type { EditorCore } from "./editorCore";

/** Inserts `files` after `afterBlockId`; answers whether every one was stored. */
export async function insertPictures(core: EditorCore, afterBlockId: string, files: readonly File[]): Promise<boolean> {
  const insert = core.callbacks.onInsertImageFile?.bind(core.callbacks);
  if (!insert || files.length === 0) return false;
  let all = true;
  // Each goes right after the block, so the last is inserted first.
  for (const file of [...files].reverse()) {
    const ok = await core.structural([afterBlockId], new Map(), () => insert(afterBlockId, file));
    all &&= ok;
    if (!ok) break;
  }
  return all;
}

/** Inserts the pictures another application dropped, read by their file: URIs, after `afterBlockId`. */
export async function insertDroppedPictures(core: EditorCore, afterBlockId: string, uris: readonly string[]): Promise<boolean> {
  const read = core.callbacks.onReadDroppedFile?.bind(core.callbacks);
  if (!read) return false;
  const files: File[] = [];
  for (const uri of uris) {
    const file = await read(uri);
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
 * A drop on the document: its pictures (the engine's files, or the file: URIs another application
 * dropped) go after `afterBlockId`. Answers whether the drop carried pictures, so the window does
 * not take it too; a disabled editor takes it and inserts nothing.
 */
export function takePictureDrop(core: EditorCore, transfer: DataTransfer, afterBlockId: string | undefined, disabled: boolean): boolean {
  const pictures = pictureFiles(transfer);
  const uris =
    pictures.length === 0 ? droppedFileUris(transfer).filter((uri) => isPictureFile({ name: fileNameOfUri(uri), type: "" })) : [];
  if (pictures.length === 0 && uris.length === 0) return false;
  if (disabled || !afterBlockId) return true;
  if (pictures.length > 0) void insertPictures(core, afterBlockId, pictures);
  else void insertDroppedPictures(core, afterBlockId, uris);
  return true;
}
