// Files dragged in from other applications. A file manager offers its files
// as "text/uri-list" (file: URIs), which the page sees without any "Files";
// the page cannot read a file: URI itself, so the native side reads what the
// drop named and the page takes the answers as the files of an ordinary drop.

import type { ExternalFile } from "../client/generated/commandContract";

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

/** The local file: URIs of a "text/uri-list" (comments and other schemes and hosts left out). */
export function localFileUris(uriList: string): string[] {
  const uris: string[] = [];
  for (const line of uriList.split(/\r?\n/u)) {
    const uri = line.trim();
    if (uri === "" || uri.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(uri);
    } catch {
      continue;
    }
    if (url.protocol === "file:" && (url.hostname === "" || url.hostname === "localhost")) uris.push(uri);
  }
  return uris;
}

/** The local file: URIs a drop carries when it carries no "Files" of the engine's own. */
export function droppedFileUris(transfer: Pick<DataTransfer, "types" | "files" | "getData"> | null): string[] {
  if (!transfer || (transfer.files?.length ?? 0) > 0 || dragFromPage) return [];
  if (![...transfer.types].includes("text/uri-list")) return [];
  return localFileUris(transfer.getData("text/uri-list"));
}

/** The file name a file: URI ends with. */
export function fileNameOfUri(uri: string): string {
  const path = new URL(uri).pathname;
  const last = path.slice(path.lastIndexOf("/") + 1);
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

/** The native side's answer as a file of the page. */
export function fileOfExternal(external: ExternalFile): File {
  const bytes = Uint8Array.from(atob(external.dataBase64), (c) => c.charCodeAt(0));
  return new File([bytes], external.fileName, { type: external.mediaType });
}
