// Files dragged over the main window: whether the drag carries files at all (a web link's drag
// carries none and shows nothing), what the drop will do with them (the hint over the window) and
// the Markdown files dropped, imported unless the editor took the drop. Another application's files
// are listed by the native side, which has them from the drag before the page sees it enter, and the
// one imported is read by it.

import { useCallback, useEffect, useRef, useState } from "react";
import { commandErrorMessage } from "../../client/commandError";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import {
  carriesDroppedUris,
  carriesFiles as transferCarriesFiles,
  droppedEntryFile,
  offerOf,
  offerOfItems,
  watchPageDrags,
  type FileOffer,
} from "../../shared/fileDrops";
import type { WorkspaceStore } from "../workspaceStore";

/** Where a drag of files is: over the open document's text (pictures go in there), elsewhere, or with no document to take pictures. */
export type DragPlace = "document" | "elsewhere" | "no-document";

export interface DropHint {
  readonly title: string;
  readonly detail: string;
}

const kMarkdownTitle = "拖入 Markdown";
const kMarkdownDetail = "将按标题、段落、列表、待办、引用和代码块解析";

/** What the window says while files are dragged over it: what happens to the Markdown, and to the pictures. */
export function dropHint(offer: FileOffer, place: DragPlace): DropHint {
  if (!offer.pictures) return { title: kMarkdownTitle, detail: kMarkdownDetail };
  if (!offer.others) {
    if (place === "document") return { title: "插入图片", detail: "松开后，图片插入到所指段落之后" };
    if (place === "elsewhere") return { title: "插入图片", detail: "拖到文档正文中松开，图片插入到所指段落之后" };
    return { title: "插入图片", detail: "请先打开一篇可编辑的文档，再把图片拖到正文中" };
  }
  if (place === "document") return { title: "插入图片并导入 Markdown", detail: "图片插入到所指段落之后，Markdown 文件导入为新文档" };
  if (place === "elsewhere") return { title: kMarkdownTitle, detail: "Markdown 文件导入为新文档；图片需拖到文档正文中才会插入" };
  return { title: kMarkdownTitle, detail: "Markdown 文件导入为新文档；打开一篇可编辑的文档后才能拖入图片" };
}

/** Where a drag is: the editor's rows, or the stage below the last one, take pictures. */
function placeOf(event: DragEvent, editable: boolean): DragPlace {
  if (!editable) return "no-document";
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(".block-editor")) return "document";
  const editor = target?.closest(".document-stage")?.querySelector(".block-editor");
  return editor && event.clientY >= editor.getBoundingClientRect().bottom ? "document" : "elsewhere";
}

/** Imports what another application's drag dropped on the window (the Markdown-only refusal for anything else). */
async function importDroppedEntries(store: WorkspaceStore): Promise<void> {
  try {
    const entries = await client.listDroppedFiles();
    if (entries.length > 0) await store.importDroppedFiles(entries.map(droppedEntryFile));
  } catch (error) {
    store.showError(commandErrorMessage(error, "无法读取拖入的文件。"));
  }
}

interface DragState {
  /** Unknown while the native side is asked; null for a drag without files. */
  readonly offer: FileOffer | null | undefined;
  readonly place: DragPlace;
}

/**
 * The hint to show while files are dragged over the window (null: none), and a reset (an account
 * transition drops it). `editable` says whether an open document can take pictures.
 */
export function useFileDrags(store: WorkspaceStore, editable: boolean): readonly [DropHint | null, () => void] {
  // Null while no drag of files is over the window.
  const [drag, setDrag] = useState<DragState | null>(null);
  // How deep the drag is (entered minus left), and a count bumped by every new drag and every
  // reset: a late answer about an earlier drag changes nothing.
  const depth = useRef(0);
  const generation = useRef(0);
  const editableNow = useRef(editable);
  useEffect(() => {
    editableNow.current = editable;
  }, [editable]);
  const reset = useCallback(() => {
    depth.current = 0;
    generation.current += 1;
    setDrag(null);
  }, []);
  useEffect(() => {
    const unwatch = watchPageDrags(window);
    const carriesFiles = (event: DragEvent) => transferCarriesFiles(event.dataTransfer);
    const learnOffer = (event: DragEvent): FileOffer | null | undefined => {
      const current = generation.current;
      const transfer = event.dataTransfer;
      if ([...(transfer?.types ?? [])].includes("Files")) return offerOfItems(transfer);
      // Another application's URI list: only the native side knows whether it names files.
      const settle = (offer: FileOffer | null) => {
        if (generation.current === current) setDrag((state) => (state ? { ...state, offer } : state));
      };
      client.listDroppedFiles().then(
        (entries) => settle(offerOf(entries.map((entry) => ({ name: entry.fileName, type: "" })))),
        () => settle(null),
      );
      return undefined;
    };
    const onEnter = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      const place = placeOf(event, editableNow.current);
      if (depth.current++ === 0) {
        generation.current += 1;
        setDrag({ offer: learnOffer(event), place });
      } else setDrag((state) => (state && state.place !== place ? { ...state, place } : state));
    };
    const onLeave = (event: DragEvent) => {
      if (!carriesFiles(event) || depth.current === 0) return;
      if (--depth.current === 0) reset();
    };
    const onOver = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      const place = placeOf(event, editableNow.current);
      setDrag((state) => (state && state.place !== place ? { ...state, place } : state));
    };
    const onDrop = (event: DragEvent) => {
      reset();
      // A drop the editor took (pictures on the document) imports nothing.
      if (!carriesFiles(event) || event.defaultPrevented) return;
      event.preventDefault();
      const files = [...(event.dataTransfer?.files ?? [])];
      if (files.length > 0) void store.importDroppedFiles(files);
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

  const hint = drag?.offer ? dropHint(drag.offer, drag.place) : null;
  return [hint, reset] as const;
}
