// The sidebar's manual order and folded notebooks of one workspace, kept
// across starts: read when the workspace changes, written on each change.

import { useCallback, useState } from "react";
import { useKeyChanged } from "../shared/keyChange";
import { readCollapsedNotebooks, readSidebarOrder, writeCollapsedNotebooks, writeSidebarOrder, type SidebarOrder } from "./sidebarOrder";

export interface SidebarOrderState {
  readonly order: SidebarOrder;
  readonly saveOrder: (next: SidebarOrder) => void;
  readonly collapsedGroups: ReadonlySet<string>;
  readonly toggleGroup: (key: string) => void;
}

/** The order and folded notebooks of `workspaceId`; `onWorkspaceChange` runs while rendering when it changes. */
export function useSidebarOrder(workspaceId: string, onWorkspaceChange: () => void): SidebarOrderState {
  const [order, setOrder] = useState<SidebarOrder>(() => readSidebarOrder(workspaceId));
  const [collapsedGroups, setCollapsedGroups] = useState<Set<string>>(() => new Set(readCollapsedNotebooks(workspaceId)));

  // Another workspace has its own order and folded notebooks.
  if (useKeyChanged(workspaceId)) {
    setOrder(readSidebarOrder(workspaceId));
    setCollapsedGroups(new Set(readCollapsedNotebooks(workspaceId)));
    onWorkspaceChange();
  }

  const saveOrder = useCallback(
    (next: SidebarOrder) => {
      setOrder(writeSidebarOrder(workspaceId, next));
    },
    [workspaceId],
  );

  const toggleGroup = (key: string) => {
    const next = new Set(collapsedGroups);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setCollapsedGroups(next);
    writeCollapsedNotebooks(workspaceId, next);
  };

  return { order, saveOrder, collapsedGroups, toggleGroup };
}
