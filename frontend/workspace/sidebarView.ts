// What the sidebar reads from the workspace store, as two selections: the
// lists it groups, read from the list part (they change when a document, a
// notebook or the companion's set changes) and the marks of its rows (open,
// busy, shared, unread), which come from several parts. The store changes its
// document list and some sets in place, so each selection copies them;
// `shallowEqual` then keeps a reading whose items are the same.

import type { DocumentListStore } from "./documentList";
import type { WorkspaceStore } from "./workspaceStore";
import type { DocumentSummary, Notebook } from "./types";

export interface SidebarLists {
  readonly workspaceId: string | null;
  readonly documents: readonly DocumentSummary[];
  readonly notebooks: readonly Notebook[];
  readonly lirraIds: ReadonlySet<string>;
}

export interface SidebarMarks {
  readonly openId: string | null;
  readonly busyIds: readonly string[];
  readonly sharedIds: readonly string[];
  readonly unreadLirraIds: readonly string[];
  readonly batchBusy: boolean;
}

export function selectSidebarLists(store: Pick<DocumentListStore, "workspaceId" | "documents" | "notebooks" | "lirraIds">): SidebarLists {
  return { workspaceId: store.workspaceId, documents: [...store.documents], notebooks: store.notebooks, lirraIds: store.lirraIds };
}

export function selectSidebarMarks(store: WorkspaceStore): SidebarMarks {
  return {
    openId: store.openId,
    busyIds: [...store.busy],
    sharedIds: store.sharedIds,
    unreadLirraIds: [...store.unreadLirraIds],
    batchBusy: store.batchBusy,
  };
}
