// The items of the sidebar's menus: a document's (or the selected ones'),
// "移动到" with the notebooks shown, and a notebook's. Each item runs a store
// operation or opens one of the sidebar's editors and dialogs.

import { groupOf, shownNotebookIds, type SidebarListContext } from "./sidebarDrag";
import type { MenuItem, OpenMenu } from "./sidebarMenus";
import { reorderNotebooks, type DocumentGroup } from "./sidebarOrder";
import { titleOf } from "./NotebookDialogs";
import type { DocumentSummary, Notebook } from "./types";

export interface SidebarMenuContext extends SidebarListContext {
  /** The documents a menu of `document` acts on: the selection holding it, or it alone. */
  readonly selectedOf: (document: DocumentSummary) => string[];
  readonly involvesLirra: (ids: readonly string[]) => boolean;
  readonly openMenu: (next: Omit<OpenMenu, "trigger">, trigger: HTMLElement) => void;
  readonly showMenu: (menu: OpenMenu) => void;
  readonly dropDocuments: (
    ids: readonly string[],
    group: DocumentGroup,
    targetId: string | null,
    placement: "before" | "after",
  ) => Promise<void>;
  readonly addDocumentsTo: (notebook: Notebook) => void;
  readonly renameNotebook: (notebook: Notebook) => void;
  readonly deleteNotebook: (notebook: Notebook) => void;
  readonly onRequestDelete: (ids: readonly string[], trigger: HTMLElement | null) => void;
  readonly onRequestPurge: (ids: readonly string[]) => void;
  readonly onCloseCompact: () => void;
}

export interface SidebarMenuItems {
  readonly moveItems: (ids: readonly string[], currentNotebook: string | undefined) => MenuItem[];
  readonly documentMenu: (document: DocumentSummary, trigger: HTMLElement) => void;
  readonly notebookMenu: (notebook: Notebook, trigger: HTMLElement) => void;
}

export function sidebarMenuItems(context: SidebarMenuContext): SidebarMenuItems {
  const { store, groups, order, saveOrder, selection } = context;

  const moveItems = (ids: readonly string[], currentNotebook: string | undefined): MenuItem[] => {
    const shown = groups.filter((group) => group.notebook !== null).map((group) => group.notebook!);
    const all = (target: string | undefined) => ids.every((id) => store.summary(id)?.notebookId === target);
    return [
      ...shown.map((notebook) => ({
        label: notebook.name,
        checked: currentNotebook === notebook.id,
        disabled: all(notebook.id),
        onSelect: () => void store.moveDocumentsToNotebook(ids, notebook.id),
      })),
      {
        label: "未分类",
        checked: currentNotebook === undefined,
        disabled: all(undefined),
        onSelect: () => void store.moveDocumentsToNotebook(ids, null),
      },
    ];
  };

  const stepDocument = (id: string, step: -1 | 1) => {
    const group = groupOf(groups, id);
    if (!group) return;
    const index = group.documents.findIndex((document) => document.id === id);
    const neighbour = group.documents[index + step];
    if (!neighbour) return;
    void context.dropDocuments([id], group, neighbour.id, step < 0 ? "before" : "after");
  };

  const documentMenu = (document: DocumentSummary, trigger: HTMLElement) => {
    if (!selection.ids.includes(document.id)) context.setSelection({ ids: [document.id], status: document.status, anchor: document.id });
    const ids = context.selectedOf(document);
    const many = ids.length > 1;
    const label = many ? `${ids.length} 篇文档的批量操作` : `“${titleOf(document)}”的文档操作`;
    const items: MenuItem[] = [];
    if (document.status === "active") {
      if (!many)
        items.push({
          label: document.isFavorite ? "取消收藏" : "收藏文档",
          onSelect: () => void store.setFavorite(document.id, !document.isFavorite),
        });
      if (!context.involvesLirra(ids))
        items.push({
          label: "移动到",
          onSelect: () =>
            context.showMenu({
              key: `move:${document.id}`,
              kind: "document",
              label: "选择笔记本",
              trigger,
              items: moveItems(ids, many ? undefined : document.notebookId),
            }),
        });
      const group = many ? undefined : groupOf(groups, document.id);
      if (group) {
        const index = group.documents.findIndex((entry) => entry.id === document.id);
        items.push({ label: "上移一位", disabled: index <= 0, onSelect: () => stepDocument(document.id, -1) });
        items.push({ label: "下移一位", disabled: index >= group.documents.length - 1, onSelect: () => stepDocument(document.id, 1) });
      }
      items.push({
        label: "归档文档",
        separatorBefore: true,
        onSelect: () => void (many ? store.archiveDocuments(ids) : store.archiveDocument(document.id)),
      });
      items.push({ label: "移到废纸篓", onSelect: () => context.onRequestDelete(ids, trigger) });
    } else if (document.status === "archived") {
      items.push({ label: "恢复文档", onSelect: () => void (many ? store.restoreDocuments(ids) : store.restoreDocument(document.id)) });
      items.push({ label: "移到废纸篓", onSelect: () => context.onRequestDelete(ids, trigger) });
    } else {
      items.push({ label: "恢复文档", onSelect: () => void (many ? store.restoreDocuments(ids) : store.restoreDocument(document.id)) });
      items.push({ label: many ? `永久删除 ${ids.length} 项` : "永久删除", onSelect: () => context.onRequestPurge(ids) });
    }
    context.openMenu({ key: `document:${document.id}`, kind: "document", label, items }, trigger);
  };

  const notebookMenu = (notebook: Notebook, trigger: HTMLElement) => {
    const ids = shownNotebookIds(groups);
    const index = ids.indexOf(notebook.id);
    context.openMenu(
      {
        key: `notebook:${notebook.id}`,
        kind: "notebook",
        label: `“${notebook.name}”的笔记本操作`,
        items: [
          { label: "新建文档", onSelect: () => void store.createDocument(notebook.id).then(context.onCloseCompact) },
          { label: "添加文档…", onSelect: () => context.addDocumentsTo(notebook) },
          {
            label: "上移一位",
            disabled: index <= 0,
            onSelect: () => saveOrder({ ...order, notebookIds: reorderNotebooks(ids, notebook.id, ids[index - 1]!, "before") }),
          },
          {
            label: "下移一位",
            disabled: index >= ids.length - 1,
            onSelect: () => saveOrder({ ...order, notebookIds: reorderNotebooks(ids, notebook.id, ids[index + 1]!, "after") }),
          },
          { label: "重命名", onSelect: () => context.renameNotebook(notebook) },
          { label: "删除笔记本", separatorBefore: true, onSelect: () => context.deleteNotebook(notebook) },
        ],
      },
      trigger,
    );
  };

  return { moveItems, documentMenu, notebookMenu };
}
