// Files dragged over the main window: how deep the drag is (the drop hint shows while it is over
// the window) and the Markdown files dropped, imported unless the editor took the drop. Another
// application's files are listed by the native side, and the one imported is read by it.

import { useCallback, useEffect, useState } from "react";
import { commandErrorMessage } from "../../client/commandError";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import { carriesDroppedUris, carriesFiles as transferCarriesFiles, droppedEntryFile, watchPageDrags } from "../../shared/fileDrops";
import type { WorkspaceStore } from "../workspaceStore";

/** Imports what another application's drag dropped on the window (the Markdown-only refusal for anything else). */
async function importDroppedEntries(store: WorkspaceStore): Promise<void> {
  try {
    const entries = await client.listDroppedFiles();
    if (entries.length > 0) await store.importDroppedFiles(entries.map(droppedEntryFile));
  } catch (error) {
    store.showError(commandErrorMessage(error, "无法读取拖入的文件。"));
  }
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
      event.preventDefault();
      const files = [...(event.dataTransfer?.files ?? [])];
      if (files.length > 0) void store.importDroppedFiles(files);
      else if (carriesDroppedUris(event.dataTransfer)) void importDroppedEntries(store);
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
