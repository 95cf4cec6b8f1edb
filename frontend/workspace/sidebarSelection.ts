// The sidebar's selection of documents: a click selects one (and opens it when active), Ctrl or ⌘
// adds or removes one, Shift selects the shown rows between the anchor and the clicked one. A
// selection holds documents of one status only, and only while each still has it.

import type { DocumentGroup, SidebarSections } from "./sidebarOrder";
import type { DocumentStatus } from "./types";

export interface Selection {
  readonly ids: readonly string[];
  readonly status: DocumentStatus | null;
  /** Where a Shift click extends from. */
  readonly anchor: string | null;
}

export const kNoSelection: Selection = { ids: [], status: null, anchor: null };

/** The sidebar's sections and groups as shown: which are expanded and which notebooks folded. */
export interface ShownRows {
  readonly sections: SidebarSections;
  readonly groups: readonly DocumentGroup[];
  readonly collapsedGroups: ReadonlySet<string>;
  readonly expanded: { readonly documents: boolean; readonly lirra: boolean; readonly archived: boolean; readonly trash: boolean };
}

/** The ids of the rows shown for documents of `status`, top to bottom (a document may show twice). */
export function visibleRows(status: DocumentStatus, shown: ShownRows): string[] {
  const { sections, groups, collapsedGroups, expanded } = shown;
  const rows: string[] = [];
  if (status === "active") {
    for (const document of sections.favorites) rows.push(document.id);
    if (expanded.documents)
      for (const group of groups) if (!collapsedGroups.has(group.key)) for (const document of group.documents) rows.push(document.id);
    if (expanded.lirra) for (const document of sections.lirra) rows.push(document.id);
  } else if (status === "archived" && expanded.archived) {
    for (const document of sections.archived) rows.push(document.id);
  } else if (status === "deleted" && expanded.trash) {
    for (const document of sections.trash) rows.push(document.id);
  }
  return rows;
}

export interface RowClick {
  readonly id: string;
  readonly status: DocumentStatus;
  readonly shift: boolean;
  /** Ctrl, or ⌘ on a Mac. */
  readonly toggle: boolean;
}

/** The selection after a click on a row, and whether the click opens the document. */
export function selectionAfterClick(
  selection: Selection,
  click: RowClick,
  rowsOf: (status: DocumentStatus) => readonly string[],
): { readonly selection: Selection; readonly open: boolean } {
  if (click.shift && selection.anchor !== null && selection.status === click.status) {
    const rows = rowsOf(click.status);
    const from = rows.indexOf(selection.anchor);
    const to = rows.indexOf(click.id);
    if (from >= 0 && to >= 0) {
      const [low, high] = from < to ? [from, to] : [to, from];
      return { selection: { ids: [...new Set(rows.slice(low, high + 1))], status: click.status, anchor: selection.anchor }, open: false };
    }
  }
  if (click.toggle && (selection.ids.length === 0 || selection.status === click.status)) {
    const has = selection.ids.includes(click.id);
    const ids = has ? selection.ids.filter((id) => id !== click.id) : [...selection.ids, click.id];
    return { selection: { ids, status: ids.length > 0 ? click.status : null, anchor: click.id }, open: false };
  }
  return { selection: { ids: [click.id], status: click.status, anchor: click.id }, open: click.status === "active" };
}

/** The documents an action on a row applies to: the whole selection when the row is part of it. */
export function selectedWith(selection: Selection, id: string, status: DocumentStatus): string[] {
  return selection.ids.length > 1 && selection.ids.includes(id) && selection.status === status ? [...selection.ids] : [id];
}

/** Whether every selected document still exists with the selection's status. */
export function selectionHolds(selection: Selection, statusOf: (id: string) => DocumentStatus | undefined): boolean {
  return selection.ids.every((id) => statusOf(id) === selection.status);
}
