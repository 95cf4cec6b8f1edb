// What the sidebar reads from the workspace store, as two selections: the
// lists it groups, read from the list part (they change when a document, a
// notebook or the companion's set changes) and the marks of its rows (open,
// busy, shared, unread), each read from the part that holds it. The store changes its
// document list and some sets in place, so each selection copies them;
// `shallowEqual` then keeps a reading whose items are the same.

import { shallowEqual, useStoreSelector } from "../shared/storeSelector";
import type { DocumentListStore } from "./documentList";
import type { EditorSessionStore } from "./editorSession";
import type { ShareStateStore } from "./shareState";
import type { WorkspaceActivityStore } from "./workspaceActivity";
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

export function selectOpenId(editing: Pick<EditorSessionStore, "openId">): string | null {
  return editing.openId;
}

export function selectBusyMarks(activity: Pick<WorkspaceActivityStore, "busy" | "batchBusy">): Pick<SidebarMarks, "busyIds" | "batchBusy"> {
  return { busyIds: [...activity.busy], batchBusy: activity.batchBusy };
}

export function selectSharedIds(shares: Pick<ShareStateStore, "sharedIds">): readonly string[] {
  return shares.sharedIds;
}

export function selectUnreadLirraIds(list: Pick<DocumentListStore, "unreadLirraIds">): readonly string[] {
  return [...list.unreadLirraIds];
}

export function selectSidebarMarks(store: WorkspaceStore): SidebarMarks {
  return {
    openId: selectOpenId(store),
    ...selectBusyMarks(store),
    sharedIds: selectSharedIds(store),
    unreadLirraIds: selectUnreadLirraIds(store),
  };
}

/** The marks of the rows, each read from the part that holds it: an edit or a banner reads none of them again. */
export function useSidebarMarks(store: WorkspaceStore): SidebarMarks {
  const openId = useStoreSelector(store.editing, selectOpenId);
  const busy = useStoreSelector(store.activity, selectBusyMarks, shallowEqual);
  const sharedIds = useStoreSelector(store.shares, selectSharedIds, shallowEqual);
  const unreadLirraIds = useStoreSelector(store.list, selectUnreadLirraIds, shallowEqual);
  return { openId, ...busy, sharedIds, unreadLirraIds };
}
