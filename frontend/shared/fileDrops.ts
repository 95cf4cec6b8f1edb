// Files dragged in from other applications. A file manager offers its files
// as "text/uri-list" (file: URIs); the page sees that type but neither files
// nor the URIs, and could not read a file: URI anyway, so the native side lists
// and reads what the drag offered and the page takes the answers as the files
// of an ordinary drop.

import type { DroppedFileEntry, DroppedMarkdownFile } from "../client/generated/commandContract";
import { workspaceCommandClient } from "../client/workspaceCommandClient";

let dragFromPage = false;

/** Notes drags that start in this page, so a link or picture dragged inside it is never taken for a file. */
export function watchPageDrags(target: Window): () => void {
  const start = () => {
    dragFromPage = true;
  };
  const end = () => {
    dragFromPage = false;
  };
  target.addEventListener("dragstart", start, true);
  target.addEventListener("dragend", end, true);
  // After every handler of the drop has seen the flag.
  const dropped = () => setTimeout(end, 0);
  target.addEventListener("drop", dropped);
  return () => {
    target.removeEventListener("dragstart", start, true);
    target.removeEventListener("dragend", end, true);
    target.removeEventListener("drop", dropped);
  };
}

/** Whether a drag carries files: the engine's "Files", or a URI list another application offers. */
export function carriesFiles(transfer: Pick<DataTransfer, "types"> | null): boolean {
  const types = [...(transfer?.types ?? [])];
  return types.includes("Files") || (types.includes("text/uri-list") && !dragFromPage);
}

/**
 * Whether a drop carries another application's files as a URI list: the engine then hands the page
 * no files and keeps their URIs from it, and the native side lists what the drag offered.
 */
export function carriesDroppedUris(transfer: Pick<DataTransfer, "types" | "files"> | null): boolean {
  if (!transfer || (transfer.files?.length ?? 0) > 0 || dragFromPage) return false;
  return [...transfer.types].includes("text/uri-list");
}

/** A file another application dropped, as a file of the drop whose text is read when it is imported. */
export function droppedEntryFile(entry: DroppedFileEntry) {
  return {
    name: entry.fileName,
    type: "",
    text: async () => fileOfDropped(await workspaceCommandClient.readDroppedFile(entry.uri)).text(),
  };
}

/** The native side's answer as a file of the page. */
function fileOfDropped(dropped: DroppedMarkdownFile): File {
  const bytes = Uint8Array.from(atob(dropped.dataBase64), (c) => c.charCodeAt(0));
  return new File([bytes], dropped.fileName, { type: dropped.mediaType });
}
