// Files dragged in from other applications. A file manager offers its files
// as "text/uri-list" (file: URIs); the page sees that type but neither files
// nor the URIs, and could not read a file: URI anyway, so the native side lists
// and reads what the drag offered and the page takes the answers as the files
// of an ordinary drop.

import type { DroppedFileEntry, ExternalFile } from "../client/generated/commandContract";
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

/** A picture file: by its type, or by its name when the type is not given. */
export function isPictureFile(file: { readonly type: string; readonly name: string }): boolean {
  if (file.type !== "") return file.type.startsWith("image/");
  return /\.(?:png|jpe?g)$/iu.test(file.name);
}

/** What a drag of files carries, as far as the page can tell before the drop: pictures, other files. */
export interface FileOffer {
  readonly pictures: boolean;
  readonly others: boolean;
}

/** The offer of files known by name and type; null when there are none (a web link's drag). */
export function offerOf(files: readonly { readonly type: string; readonly name: string }[]): FileOffer | null {
  if (files.length === 0) return null;
  const pictures = files.filter(isPictureFile).length;
  return { pictures: pictures > 0, others: pictures < files.length };
}

/**
 * The engine's own files while they are dragged: only their kinds and types are shown, never their
 * names, so a file without a type counts as another file.
 */
export function offerOfItems(transfer: Pick<DataTransfer, "items"> | null): FileOffer | null {
  const items = [...(transfer?.items ?? [])].filter((item) => item.kind === "file");
  // An engine that shows no items still says "Files": its files are of unknown kinds.
  if (items.length === 0) return { pictures: false, others: true };
  return offerOf(items.map((item) => ({ type: item.type, name: "" })));
}

/** A file another application dropped, as a file of the drop whose text is read when it is imported. */
export function droppedEntryFile(entry: DroppedFileEntry) {
  return {
    name: entry.fileName,
    type: "",
    text: async () => fileOfExternal(await workspaceCommandClient.readDroppedFile(entry.uri)).text(),
  };
}

/** The native side's answer as a file of the page. */
export function fileOfExternal(external: ExternalFile): File {
  const bytes = Uint8Array.from(atob(external.dataBase64), (c) => c.charCodeAt(0));
  return new File([bytes], external.fileName, { type: external.mediaType });
}
