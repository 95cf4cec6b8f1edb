// The sidebar's drag and drop: documents onto a row (before or after it), a
// notebook group or the trash, and notebooks onto another notebook; a drop
// into another notebook moves the documents first, then the manual order
// takes them. One move at a time; a move of another workspace is no longer
// awaited.

import { useEffect, useRef, useState, type DragEvent } from "react";
import type { Selection } from "./sidebarSelection";
import { placeDocuments, reorderNotebooks, type DocumentGroup, type SidebarOrder } from "./sidebarOrder";
import type { DocumentSummary, Notebook } from "./types";
import type { WorkspaceStore } from "./workspaceStore";

export const kDocumentsType = "application/x-orvo-plen-documents";
export const kNotebookType = "application/x-orvo-plen-notebook";
const kMaxMoved = 1000;

function parseIds(text: string): string[] | null {
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value) || !value.every((id) => typeof id === "string")) return null;
    return value as string[];
  } catch {
    return null;
  }
}

const hasType = (event: DragEvent, type: string) => [...event.dataTransfer.types].includes(type);

/** The group that shows document `id`. */
export function groupOf(groups: readonly DocumentGroup[], id: string): DocumentGroup | undefined {
  return groups.find((group) => group.documents.some((document) => document.id === id));
}

/** The notebooks' keys in the order shown. */
export function shownNotebookIds(groups: readonly DocumentGroup[]): string[] {
  return groups.filter((group) => group.notebook !== null).map((group) => group.key);
}

/** What the sidebar's drags and menus both act on: its groups, their order and the selection. */
export interface SidebarListContext {
  readonly store: WorkspaceStore;
  readonly groups: readonly DocumentGroup[];
  readonly order: SidebarOrder;
  readonly saveOrder: (next: SidebarOrder) => void;
  readonly selection: Selection;
  readonly setSelection: (selection: Selection) => void;
}

export interface SidebarDragContext extends SidebarListContext {
  readonly workspaceId: string;
  readonly onRequestDelete: (ids: readonly string[], trigger: HTMLElement | null) => void;
}

export interface SidebarDrag {
  /** The group (or "trash") documents are dragged over, and how many. */
  readonly dropHint: { key: string; count: number } | null;
  /** The row documents would be dropped before or after. */
  readonly rowDrop: { id: string; placement: "before" | "after" } | null;
  readonly clearRowDrop: () => void;
  readonly dropDocuments: (
    ids: readonly string[],
    group: DocumentGroup,
    targetId: string | null,
    placement: "before" | "after",
  ) => Promise<void>;
  readonly startDocumentDrag: (event: DragEvent, document: DocumentSummary) => void;
  readonly startNotebookDrag: (event: DragEvent, notebook: Notebook | null) => void;
  readonly endDrag: () => void;
  readonly onRowDragOver: (event: DragEvent, document: DocumentSummary) => void;
  readonly onRowDrop: (event: DragEvent, document: DocumentSummary, group: DocumentGroup) => void;
  readonly onGroupDragOver: (event: DragEvent, group: DocumentGroup) => void;
  readonly onGroupDrop: (event: DragEvent, group: DocumentGroup) => void;
  readonly onTrashDragOver: (event: DragEvent) => void;
  // A drag that leaves a drop target (a notebook group, the trash) for
  // somewhere outside it takes the target's hint with it.
  readonly onDropTargetLeave: (event: DragEvent) => void;
  readonly onTrashDrop: (event: DragEvent) => void;
}

export function useSidebarDrag(context: SidebarDragContext): SidebarDrag {
  const { store, workspaceId, groups, order, saveOrder, selection, setSelection } = context;
  const [dropHint, setDropHint] = useState<{ key: string; count: number } | null>(null);
  const [rowDrop, setRowDrop] = useState<{ id: string; placement: "before" | "after" } | null>(null);
  const dragging = useRef<{ kind: "documents"; ids: string[] } | { kind: "notebook"; id: string } | null>(null);
  const moveToken = useRef(0);
  const moving = useRef<number | null>(null);

  // A move of the last workspace is no longer awaited.
  useEffect(() => {
    moveToken.current += 1;
    moving.current = null;
  }, [workspaceId]);

  const dropDocuments = async (rawIds: readonly string[], group: DocumentGroup, targetId: string | null, placement: "before" | "after") => {
    if (moving.current !== null) return;
    const shown = new Set(groups.flatMap((entry) => entry.documents.map((document) => document.id)));
    const ids = [...new Set(rawIds)].filter((id) => shown.has(id));
    if (ids.length === 0 || ids.length > kMaxMoved || (targetId !== null && ids.includes(targetId))) return;
    const token = ++moveToken.current;
    moving.current = token;
    try {
      const groupNotebook = group.notebook?.id;
      const elsewhere = ids.some((id) => groupOf(groups, id)?.key !== group.key);
      const workspaceAtStart = store.workspaceId;
      if (elsewhere) {
        const moved = await store.moveDocumentsToNotebook(ids, groupNotebook ?? null);
        if (!moved || store.workspaceId !== workspaceAtStart || token !== moveToken.current) return;
      }
      const shownOrder = groups.flatMap((entry) => entry.documents.map((document) => document.id)).filter((id) => ids.includes(id));
      saveOrder(
        placeDocuments(
          order,
          group.key,
          group.documents.map((document) => document.id),
          shownOrder,
          targetId,
          placement,
        ),
      );
    } finally {
      if (moving.current === token) moving.current = null;
    }
  };

  const startDocumentDrag = (event: DragEvent, document: DocumentSummary) => {
    const ids = selection.ids.includes(document.id) && selection.status === "active" ? [...selection.ids] : [document.id];
    const draggable = ids.every((id) => store.summary(id)?.status === "active" && !store.lirraIds.has(id) && !store.busy.has(id));
    if (!draggable || moving.current !== null) {
      event.preventDefault();
      return;
    }
    if (!selection.ids.includes(document.id)) setSelection({ ids: [document.id], status: "active", anchor: document.id });
    dragging.current = { kind: "documents", ids };
    event.dataTransfer.setData(kDocumentsType, JSON.stringify(ids));
    event.dataTransfer.setData("text/plain", `${ids.length} 篇文档`);
    event.dataTransfer.effectAllowed = "move";
  };

  const startNotebookDrag = (event: DragEvent, notebook: Notebook | null) => {
    if (!notebook || moving.current !== null) {
      event.preventDefault();
      return;
    }
    dragging.current = { kind: "notebook", id: notebook.id };
    event.dataTransfer.setData(kNotebookType, notebook.id);
    event.dataTransfer.setData("text/plain", "笔记本");
  };

  const endDrag = () => {
    dragging.current = null;
    setDropHint(null);
    setRowDrop(null);
  };

  const onRowDragOver = (event: DragEvent, document: DocumentSummary) => {
    if (!hasType(event, kDocumentsType)) return;
    const drag = dragging.current;
    if (drag?.kind === "documents" && drag.ids.includes(document.id)) return;
    event.preventDefault();
    event.stopPropagation();
    const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
    setRowDrop({ id: document.id, placement: event.clientY < rect.top + rect.height / 2 ? "before" : "after" });
  };

  const onRowDrop = (event: DragEvent, document: DocumentSummary, group: DocumentGroup) => {
    const ids = parseIds(event.dataTransfer.getData(kDocumentsType));
    event.preventDefault();
    event.stopPropagation();
    const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const placement = event.clientY < rect.top + rect.height / 2 ? "before" : "after";
    endDrag();
    if (ids) void dropDocuments(ids, group, document.id, placement);
  };

  const onGroupDragOver = (event: DragEvent, group: DocumentGroup) => {
    if (hasType(event, kDocumentsType)) {
      event.preventDefault();
      const count = dragging.current?.kind === "documents" ? dragging.current.ids.length : 0;
      setDropHint({ key: group.key, count });
    } else if (hasType(event, kNotebookType) && moving.current === null) {
      event.preventDefault();
    }
  };

  const onGroupDrop = (event: DragEvent, group: DocumentGroup) => {
    event.preventDefault();
    if (hasType(event, kNotebookType)) {
      const moved = event.dataTransfer.getData(kNotebookType);
      endDrag();
      if (!moved || moved === group.key) return;
      const ids = shownNotebookIds(groups);
      if (group.notebook === null) {
        saveOrder({ ...order, notebookIds: reorderNotebooks(ids, moved, null, "after") });
        return;
      }
      const header = (event.currentTarget as HTMLElement).querySelector(".notebook-toggle");
      const rect = (header ?? event.currentTarget).getBoundingClientRect();
      const placement = event.clientY < rect.top + rect.height / 2 ? "before" : "after";
      saveOrder({ ...order, notebookIds: reorderNotebooks(ids, moved, group.key, placement) });
      return;
    }
    const ids = parseIds(event.dataTransfer.getData(kDocumentsType));
    endDrag();
    if (ids) void dropDocuments(ids, group, null, "after");
  };

  const onTrashDragOver = (event: DragEvent) => {
    if (!hasType(event, kDocumentsType)) return;
    event.preventDefault();
    setDropHint({ key: "trash", count: dragging.current?.kind === "documents" ? dragging.current.ids.length : 0 });
  };

  const onTrashDrop = (event: DragEvent) => {
    event.preventDefault();
    const ids = parseIds(event.dataTransfer.getData(kDocumentsType));
    endDrag();
    if (ids && ids.length > 0) context.onRequestDelete(ids, null);
  };

  const onDropTargetLeave = (event: DragEvent) => {
    if (!(event.currentTarget as HTMLElement).contains(event.relatedTarget as Node | null)) setDropHint(null);
  };

  return {
    dropHint,
    rowDrop,
    clearRowDrop: () => setRowDrop(null),
    dropDocuments,
    startDocumentDrag,
    startNotebookDrag,
    endDrag,
    onRowDragOver,
    onRowDrop,
    onGroupDragOver,
    onGroupDrop,
    onTrashDragOver,
    onDropTargetLeave,
    onTrashDrop,
  };
}
