// The sidebar's manual order and the grouping of the "文档" section.
//
// The order is kept per workspace in local storage; reading and writing both
// go through one sanitiser, so a damaged or hostile stored value can cost no
// more than the caps below.

import { byUpdatedAtDescending, type DocumentSummary, type Notebook } from "./types";

export const kUncategorizedKey = "uncategorized";
export const kSidebarOrderPrefix = "orvo-plen:sidebar-order:v1:";
export const kNotebookCollapsePrefix = "orvo-plen:notebook-collapse:";

export const kMaxIdLength = 160;
export const kMaxNotebookIds = 512;
export const kMaxGroups = 513;
export const kMaxDocumentIds = 10_000;
export const kMaxOrderCharacters = 2_000_000;

export interface DocumentGroupOrder {
  readonly key: string;
  readonly documentIds: readonly string[];
}

export interface SidebarOrder {
  readonly notebookIds: readonly string[];
  readonly documentGroups: readonly DocumentGroupOrder[];
}

export const kEmptySidebarOrder: SidebarOrder = { notebookIds: [], documentGroups: [] };

function isId(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= kMaxIdLength;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * The one sanitiser of a sidebar order: valid ids only, no duplicates, the
 * counts capped, and the serialised length kept within the cap by skipping
 * any entry that would pass it. Groups come out sorted by key.
 */
export function sanitizeSidebarOrder(value: unknown): SidebarOrder {
  if (!isRecord(value)) return kEmptySidebarOrder;
  // Length of {"notebookIds":[],"documentGroups":[]}; every entry adds its own
  // JSON text plus a separating comma.
  let length = JSON.stringify(kEmptySidebarOrder).length;
  const fits = (extra: number) => length + extra <= kMaxOrderCharacters;

  const notebookIds: string[] = [];
  const seenNotebooks = new Set<string>();
  const rawNotebooks = Array.isArray(value.notebookIds) ? value.notebookIds : [];
  for (const id of rawNotebooks) {
    if (notebookIds.length >= kMaxNotebookIds) break;
    if (!isId(id) || seenNotebooks.has(id)) continue;
    const extra = JSON.stringify(id).length + (notebookIds.length > 0 ? 1 : 0);
    if (!fits(extra)) continue;
    length += extra;
    seenNotebooks.add(id);
    notebookIds.push(id);
  }

  const rawGroups = (Array.isArray(value.documentGroups) ? value.documentGroups : []).filter(
    (group): group is Record<string, unknown> => isRecord(group) && isId(group.key),
  );
  rawGroups.sort((a, b) => ((a.key as string) < (b.key as string) ? -1 : (a.key as string) > (b.key as string) ? 1 : 0));
  const documentGroups: DocumentGroupOrder[] = [];
  const seenGroups = new Set<string>();
  const seenDocuments = new Set<string>();
  for (const group of rawGroups) {
    if (documentGroups.length >= kMaxGroups) break;
    const key = group.key as string;
    if (seenGroups.has(key)) continue;
    const groupExtra = `{"key":${JSON.stringify(key)},"documentIds":[]}`.length + (documentGroups.length > 0 ? 1 : 0);
    if (!fits(groupExtra)) continue;
    length += groupExtra;
    seenGroups.add(key);
    const documentIds: string[] = [];
    for (const id of Array.isArray(group.documentIds) ? group.documentIds : []) {
      if (seenDocuments.size >= kMaxDocumentIds) break;
      if (!isId(id) || seenDocuments.has(id)) continue;
      const extra = JSON.stringify(id).length + (documentIds.length > 0 ? 1 : 0);
      if (!fits(extra)) continue;
      length += extra;
      seenDocuments.add(id);
      documentIds.push(id);
    }
    documentGroups.push({ key, documentIds });
  }
  return { notebookIds, documentGroups };
}

/** A stored text: too long or unreadable counts as no order. */
export function parseSidebarOrder(text: string | null): SidebarOrder {
  if (text === null || text.length > kMaxOrderCharacters) return kEmptySidebarOrder;
  try {
    return sanitizeSidebarOrder(JSON.parse(text));
  } catch {
    return kEmptySidebarOrder;
  }
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readSidebarOrder(workspaceId: string): SidebarOrder {
  try {
    return parseSidebarOrder(storage()?.getItem(kSidebarOrderPrefix + workspaceId) ?? null);
  } catch {
    return kEmptySidebarOrder;
  }
}

/** Stores the sanitised order and answers it. Storage failures are ignored. */
export function writeSidebarOrder(workspaceId: string, order: unknown): SidebarOrder {
  const clean = sanitizeSidebarOrder(order);
  try {
    storage()?.setItem(kSidebarOrderPrefix + workspaceId, JSON.stringify(clean));
  } catch {
    // A full or unavailable storage only loses the order.
  }
  return clean;
}

export function parseCollapsedNotebooks(text: string | null): string[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return [...new Set(value.filter(isId))].sort();
  } catch {
    return [];
  }
}

export function readCollapsedNotebooks(workspaceId: string): string[] {
  try {
    return parseCollapsedNotebooks(storage()?.getItem(kNotebookCollapsePrefix + workspaceId) ?? null);
  } catch {
    return [];
  }
}

export function writeCollapsedNotebooks(workspaceId: string, keys: Iterable<string>): void {
  try {
    storage()?.setItem(kNotebookCollapsePrefix + workspaceId, JSON.stringify([...new Set(keys)].filter(isId).sort()));
  } catch {
    // Ignored like every storage failure.
  }
}

const kNameCollator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

function positionIn(list: readonly string[]): (id: string) => number {
  const positions = new Map(list.map((id, index) => [id, index]));
  return (id) => positions.get(id) ?? Number.POSITIVE_INFINITY;
}

function compareListed(a: number, b: number): number {
  if (a === b) return 0;
  return a < b ? -1 : 1;
}

export interface DocumentGroup {
  /** A notebook id, or "uncategorized". */
  readonly key: string;
  readonly notebook: Notebook | null;
  readonly name: string;
  readonly documents: readonly DocumentSummary[];
}

/** Notebooks that are shown, in sidebar order. */
export function orderNotebooks(notebooks: readonly Notebook[], order: SidebarOrder): Notebook[] {
  const position = positionIn(order.notebookIds);
  return notebooks
    .filter((notebook) => notebook.deletedAt === undefined)
    .sort(
      (a, b) =>
        compareListed(position(a.id), position(b.id)) ||
        kNameCollator.compare(a.name, b.name) ||
        (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) ||
        (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
    );
}

/**
 * The groups of the "文档" section: one per shown notebook, then
 * "未分类". Companion documents are listed in their own section.
 */
export function groupDocuments(
  documents: readonly DocumentSummary[],
  notebooks: readonly Notebook[],
  lirraIds: ReadonlySet<string>,
  order: SidebarOrder,
): DocumentGroup[] {
  const shown = orderNotebooks(notebooks, order);
  const shownIds = new Set(shown.map((notebook) => notebook.id));
  const members = new Map<string, DocumentSummary[]>();
  for (const document of documents) {
    if (document.status !== "active" || lirraIds.has(document.id)) continue;
    const key = document.notebookId !== undefined && shownIds.has(document.notebookId) ? document.notebookId : kUncategorizedKey;
    const list = members.get(key) ?? [];
    list.push(document);
    members.set(key, list);
  }
  const orderOf = new Map(order.documentGroups.map((group) => [group.key, positionIn(group.documentIds)]));
  const sortGroup = (key: string) => {
    const position = orderOf.get(key) ?? (() => Number.POSITIVE_INFINITY);
    return [...(members.get(key) ?? [])].sort(
      (a, b) => compareListed(position(a.id), position(b.id)) || byUpdatedAtDescending(a, b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
    );
  };
  const groups: DocumentGroup[] = shown.map((notebook) => ({
    key: notebook.id,
    notebook,
    name: notebook.name,
    documents: sortGroup(notebook.id),
  }));
  groups.push({ key: kUncategorizedKey, notebook: null, name: "未分类", documents: sortGroup(kUncategorizedKey) });
  return groups;
}

export interface SidebarSections {
  readonly favorites: readonly DocumentSummary[];
  readonly lirra: readonly DocumentSummary[];
  readonly archived: readonly DocumentSummary[];
  readonly trash: readonly DocumentSummary[];
}

export function sidebarSections(documents: readonly DocumentSummary[], lirraIds: ReadonlySet<string>): SidebarSections {
  const sorted = [...documents].sort(byUpdatedAtDescending);
  return {
    favorites: sorted.filter((document) => document.status === "active" && document.isFavorite),
    lirra: sorted.filter((document) => document.status === "active" && lirraIds.has(document.id)),
    archived: sorted.filter((document) => document.status === "archived"),
    trash: sorted.filter((document) => document.status === "deleted"),
  };
}

/** The notebook order with `movedId` taken out and put before or after `targetId` (at the end without a target). */
export function reorderNotebooks(
  shownIds: readonly string[],
  movedId: string,
  targetId: string | null,
  placement: "before" | "after",
): string[] {
  const rest = shownIds.filter((id) => id !== movedId);
  if (targetId === null) return [...rest, movedId];
  const index = rest.indexOf(targetId);
  if (index < 0) return [...rest, movedId];
  rest.splice(placement === "before" ? index : index + 1, 0, movedId);
  return rest;
}

/**
 * The order after documents were dropped next to `targetId` in the group
 * `groupKey`: the ids leave every group and are inserted, in their shown
 * order, before or after the target (at the group's end when the target is
 * not listed there).
 */
export function placeDocuments(
  order: SidebarOrder,
  groupKey: string,
  shownGroupIds: readonly string[],
  movedIds: readonly string[],
  targetId: string | null,
  placement: "before" | "after",
): SidebarOrder {
  const moved = new Set(movedIds);
  const groups = order.documentGroups.map((group) => ({
    key: group.key,
    documentIds: group.documentIds.filter((id) => !moved.has(id)),
  }));
  let target = groups.find((group) => group.key === groupKey);
  if (!target) {
    target = { key: groupKey, documentIds: [] };
    groups.push(target);
  }
  // The group's shown order becomes its manual order, so that the drop lands where it was seen.
  const listed = new Set(target.documentIds);
  target.documentIds = [...target.documentIds, ...shownGroupIds.filter((id) => !listed.has(id) && !moved.has(id))];
  const index = targetId === null ? -1 : target.documentIds.indexOf(targetId);
  const at = index < 0 ? target.documentIds.length : placement === "before" ? index : index + 1;
  target.documentIds.splice(at, 0, ...movedIds);
  return sanitizeSidebarOrder({ notebookIds: order.notebookIds, documentGroups: groups });
}
