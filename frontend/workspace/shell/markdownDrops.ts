// Files dragged over the main window: how deep the drag is (the drop hint shows while it is over
// the window) and the Markdown files dropped, imported unless the editor took the drop. Another
// application's files arrive as file: URIs, read by the native side only once one is imported.

import { useCallback, useEffect, useState } from "react";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import {
  carriesFiles as transferCarriesFiles,
  droppedFileUris,
  fileNameOfUri,
  fileOfExternal,
  watchPageDrags,
} from "../../shared/fileDrops";
import type { WorkspaceStore } from "../workspaceStore";

/** A dropped file: URI as a file of the drop, its text read when the import asks for it. */
function uriFile(uri: string) {
  return {
    name: fileNameOfUri(uri),
    type: "",
    text: async () => fileOfExternal(await client.readDroppedFile(uri)).text(),
  };
}

/** The drag's depth over the window, and a reset (an account transition drops the hint). */
export function useMarkdownDrops(store: WorkspaceStore): readonly [number, () => void] {
  const [dragDepth, setDragDepth] = useState(0);
  useEffect(() => {
    const unwatch = watchPageDrags(window);
    const carriesFiles = (event: DragEvent) => transferCarriesFiles(event.dataTransfer);
    const onEnter = (event: DragEvent) => {
      if (carriesFiles(event)) setDragDepth((depth) => depth + 1);
    };
    const onLeave = (event: DragEvent) => {
      if (carriesFiles(event)) setDragDepth((depth) => Math.max(0, depth - 1));
    };
    const onOver = (event: DragEvent) => {
      if (carriesFiles(event)) event.preventDefault();
    };
    const onDrop = (event: DragEvent) => {
      setDragDepth(0);
      // A drop the editor took (pictures on the document) imports nothing.
      if (!carriesFiles(event) || event.defaultPrevented) return;
      const files = [...(event.dataTransfer?.files ?? [])];
      const uris = files.length === 0 ? droppedFileUris(event.dataTransfer) : [];
      // A URI list that names no local file (a web link) is no file drop.
      if (files.length === 0 && uris.length === 0 && !event.dataTransfer?.types.includes("Files")) return;
      event.preventDefault();
      if (files.length > 0) void store.importDroppedFiles(files);
      else if (uris.length > 0) void store.importDroppedFiles(uris.map(uriFile));
    };
    const reset = () => setDragDepth(0);
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("dragover", onOver);
    window.addEventListener("drop", onDrop);
    window.addEventListener("dragend", reset);
    window.addEventListener("blur", reset);
    return () => {
      unwatch();
      window.removeEventListener("dragenter", onEnter);
      window.removeEventListener("dragleave", onLeave);
      window.removeEventListener("dragover", onOver);
      window.removeEventListener("drop", onDrop);
      window.removeEventListener("dragend", reset);
      window.removeEventListener("blur", reset);
    };
  }, [store]);

  const reset = useCallback(() => setDragDepth(0), []);
  return [dragDepth, reset] as const;
}
