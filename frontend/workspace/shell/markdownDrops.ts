// Files dragged over the main window: how deep the drag is (the drop hint shows while it is over
// the window) and the Markdown files dropped, imported unless the editor took the drop.

import { useCallback, useEffect, useState } from "react";
import type { WorkspaceStore } from "../workspaceStore";

/** The drag's depth over the window, and a reset (an account transition drops the hint). */
export function useMarkdownDrops(store: WorkspaceStore): readonly [number, () => void] {
  const [dragDepth, setDragDepth] = useState(0);
  useEffect(() => {
    const carriesFiles = (event: DragEvent) => [...(event.dataTransfer?.types ?? [])].includes("Files");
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
    };
    const reset = () => setDragDepth(0);
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("dragover", onOver);
    window.addEventListener("drop", onDrop);
    window.addEventListener("dragend", reset);
    window.addEventListener("blur", reset);
    return () => {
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
