// Files dragged over the main window: while a drag of files is over it the window says how a Markdown
// file is taken (a web link's drag carries no file and shows nothing), and the first Markdown file
// of a drop is imported; a drop without one is refused in the banner. Another application's files
// are listed by the native side, which has them from the drag before the page sees it enter, and
// the one imported is read by it.

import { useCallback, useEffect, useRef, useState } from "react";
import { commandErrorMessage } from "../../client/commandError";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import { carriesDroppedUris, carriesFiles as transferCarriesFiles, droppedEntryFile, watchPageDrags } from "../../shared/fileDrops";
import type { WorkspaceStore } from "../workspaceStore";

export interface DropHint {
  readonly title: string;
  readonly detail: string;
}

/** What the window says while files are dragged over it, whatever they are. */
const kMarkdownDropHint: DropHint = { title: "拖入 Markdown", detail: "将按标题、段落、列表、待办、引用和代码块解析" };

/** Imports what another application's drag dropped on the window (the Markdown-only refusal for anything else). */
async function importDroppedEntries(store: WorkspaceStore): Promise<void> {
  try {
    const entries = await client.listDroppedFiles();
    if (entries.length > 0) await store.importDroppedFiles(entries.map(droppedEntryFile));
  } catch (error) {
    store.showError(commandErrorMessage(error, "无法读取拖入的文件。"));
  }
}

/**
 * The hint to show while files are dragged over the window (null: none), and a reset (an account
 * transition drops it).
 */
export function useFileDrags(store: WorkspaceStore): readonly [DropHint | null, () => void] {
  // Whether the drag over the window carries files: unknown while the native side is asked about
  // another application's URI list; null while no such drag is over the window.
  const [files, setFiles] = useState<boolean | undefined | null>(null);
  // How deep the drag is (entered minus left), and a count bumped by every new drag and every
  // reset: a late answer about an earlier drag changes nothing.
  const depth = useRef(0);
  const generation = useRef(0);
  const reset = useCallback(() => {
    depth.current = 0;
    generation.current += 1;
    setFiles(null);
  }, []);
  useEffect(() => {
    const unwatch = watchPageDrags(window);
    const carriesFiles = (event: DragEvent) => transferCarriesFiles(event.dataTransfer);
    const learnFiles = (event: DragEvent): boolean | undefined => {
      if ([...(event.dataTransfer?.types ?? [])].includes("Files")) return true;
      // Another application's URI list: only the native side knows whether it names files.
      const current = generation.current;
      const settle = (carried: boolean) => {
        if (generation.current === current) setFiles((state) => (state === undefined ? carried : state));
      };
      client.listDroppedFiles().then(
        (entries) => settle(entries.length > 0),
        () => settle(false),
      );
      return undefined;
    };
    const onEnter = (event: DragEvent) => {
      if (!carriesFiles(event) || depth.current++ > 0) return;
      generation.current += 1;
      setFiles(learnFiles(event));
    };
    const onLeave = (event: DragEvent) => {
      if (!carriesFiles(event) || depth.current === 0) return;
      if (--depth.current === 0) reset();
    };
    const onOver = (event: DragEvent) => {
      if (carriesFiles(event)) event.preventDefault();
    };
    const onDrop = (event: DragEvent) => {
      reset();
      if (!carriesFiles(event) || event.defaultPrevented) return;
      event.preventDefault();
      const dropped = [...(event.dataTransfer?.files ?? [])];
      if (dropped.length > 0) void store.importDroppedFiles(dropped);
      else if (carriesDroppedUris(event.dataTransfer)) void importDroppedEntries(store);
    };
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
  }, [store, reset]);

  return [files ? kMarkdownDropHint : null, reset] as const;
}
