// The main window's navigation column: new document, search, the document
// sections with their notebooks, selection, menus, the inline notebook editor,
// the notebook dialogs and the manual order with drag and drop.

import { shortcutLabel } from "../client/shortcutLabels";
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { LirraInstallCard, LirraSyncButton } from "./LirraCompanion";
import type { LirraSidebarSync } from "./lirraSidebarSync";
import { OverflowingLabel } from "./OverflowingLabel";
import { PopupMenu, type MenuItem, type OpenMenu } from "./sidebarMenus";
import {
  groupDocuments,
  placeDocuments,
  readCollapsedNotebooks,
  readSidebarOrder,
  reorderNotebooks,
  sidebarSections,
  writeCollapsedNotebooks,
  writeSidebarOrder,
  type DocumentGroup,
  type SidebarOrder,
} from "./sidebarOrder";
import type { DocumentSummary, Notebook } from "./types";
import { AddDocumentsDialog, DeleteNotebookDialog, NotebookEditor, titleOf } from "./NotebookDialogs";
import { kNoSelection, selectedWith, selectionAfterClick, selectionHolds, visibleRows, type Selection } from "./sidebarSelection";
import type { WorkspaceStore } from "./workspaceStore";
import { useKeyChanged } from "../shared/keyChange";
import { shallowEqual, useStoreSelector } from "../shared/storeSelector";
import { selectSidebarLists, selectSidebarMarks } from "./sidebarView";

export const kDocumentsType = "application/x-orvo-plen-documents";
export const kNotebookType = "application/x-orvo-plen-notebook";
const kMaxMoved = 1000;

export interface SidebarProps {
  readonly store: WorkspaceStore;
  readonly compact: boolean;
  readonly searchOpen: boolean;
  readonly onToggleSearch: () => void;
  /** The source library's toggle: open state and number of library sources. */
  readonly libraryOpen?: boolean;
  readonly libraryCount?: number;
  readonly onToggleLibrary?: () => void;
  /** The local-agent grants: open state and the toggle. */
  readonly localAgentsOpen?: boolean;
  readonly onToggleLocalAgents?: () => void;
  readonly onAskAgent: () => void;
  /** Set while the workspace agent is unavailable: why. */
  readonly agentTooltip: string | null;
  readonly onCloseCompact: () => void;
  readonly onRequestDelete: (ids: readonly string[], trigger: HTMLElement | null) => void;
  readonly onRequestPurge: (ids: readonly string[]) => void;
  readonly resizeHandle: React.ReactNode;
  /** The account zone at the sidebar's foot (the update button). */
  readonly accountZone?: React.ReactNode;
  /** The companion section's sync button and install card; left out without it. */
  readonly lirraSync?: LirraSidebarSync;
  /** The install card's state text, or null for its connect button. */
  readonly lirraInstallState?: string | null;
}

function parseIds(text: string): string[] | null {
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value) || !value.every((id) => typeof id === "string")) return null;
    return value as string[];
  } catch {
    return null;
  }
}

function Count(props: { readonly value: number }) {
  return props.value > 0 ? <span className="sidebar-count">{props.value}</span> : null;
}

export function WorkspaceSidebar(props: SidebarProps) {
  const { store } = props;
  // Render-time reads go through these selections; event handlers read the store itself.
  const lists = useStoreSelector(store.list, selectSidebarLists, shallowEqual);
  const marks = useStoreSelector(store, selectSidebarMarks, shallowEqual);
  const workspaceId = lists.workspaceId ?? "";
  const [order, setOrder] = useState<SidebarOrder>(() => readSidebarOrder(workspaceId));
  const [collapsedGroups, setCollapsedGroups] = useState<Set<string>>(() => new Set(readCollapsedNotebooks(workspaceId)));
  const [expanded, setExpanded] = useState({ documents: true, lirra: true, archived: false, trash: false });
  const [selection, setSelection] = useState<Selection>(kNoSelection);
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [editor, setEditor] = useState<{ mode: "create" } | { mode: "rename"; notebookId: string } | null>(null);
  const [deleteNotebook, setDeleteNotebook] = useState<Notebook | null>(null);
  const [addTo, setAddTo] = useState<Notebook | null>(null);
  const [dropHint, setDropHint] = useState<{ key: string; count: number } | null>(null);
  const [rowDrop, setRowDrop] = useState<{ id: string; placement: "before" | "after" } | null>(null);
  const dragging = useRef<{ kind: "documents"; ids: string[] } | { kind: "notebook"; id: string } | null>(null);
  const moveToken = useRef(0);
  const moving = useRef<number | null>(null);
  const sectionMore = useRef<HTMLButtonElement>(null);
  const documentsToggle = useRef<HTMLButtonElement>(null);

  // Another workspace has its own order and folded notebooks, and nothing selected; a move of the
  // last one is no longer awaited.
  if (useKeyChanged(workspaceId)) {
    setOrder(readSidebarOrder(workspaceId));
    setCollapsedGroups(new Set(readCollapsedNotebooks(workspaceId)));
    setSelection(kNoSelection);
  }
  useEffect(() => {
    moveToken.current += 1;
    moving.current = null;
  }, [workspaceId]);

  const saveOrder = useCallback(
    (next: SidebarOrder) => {
      setOrder(writeSidebarOrder(workspaceId, next));
    },
    [workspaceId],
  );

  const groups = useMemo(() => groupDocuments(lists.documents, lists.notebooks, lists.lirraIds, order), [lists, order]);
  const sections = useMemo(() => sidebarSections(lists.documents, lists.lirraIds), [lists]);
  const statusOf = (id: string) => lists.documents.find((document) => document.id === id)?.status;

  // Selection holds only while every selected document still exists with its status.
  if (selection.ids.length > 0 && !selectionHolds(selection, statusOf)) setSelection(kNoSelection);

  const onRowClick = (event: ReactMouseEvent, document: DocumentSummary) => {
    const shown = { sections, groups, collapsedGroups, expanded };
    const click = { id: document.id, status: document.status, shift: event.shiftKey, toggle: event.ctrlKey || event.metaKey };
    const next = selectionAfterClick(selection, click, (status) => visibleRows(status, shown));
    setSelection(next.selection);
    if (next.open) {
      void store.openWorkspaceDocument(document.id);
      props.onCloseCompact();
    }
  };

  const openMenu = (next: Omit<OpenMenu, "trigger">, trigger: HTMLElement) => {
    setMenu((current) => (current?.key === next.key ? null : { ...next, trigger }));
  };

  const selectedOf = (document: DocumentSummary): string[] => selectedWith(selection, document.id, document.status);

  const involvesLirra = (ids: readonly string[]) => ids.some((id) => lists.lirraIds.has(id));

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

  const groupOf = (id: string): DocumentGroup | undefined => groups.find((group) => group.documents.some((document) => document.id === id));

  const stepDocument = (id: string, step: -1 | 1) => {
    const group = groupOf(id);
    if (!group) return;
    const index = group.documents.findIndex((document) => document.id === id);
    const neighbour = group.documents[index + step];
    if (!neighbour) return;
    void dropDocuments([id], group, neighbour.id, step < 0 ? "before" : "after");
  };

  const documentMenu = (document: DocumentSummary, trigger: HTMLElement) => {
    if (!selection.ids.includes(document.id)) setSelection({ ids: [document.id], status: document.status, anchor: document.id });
    const ids = selectedOf(document);
    const many = ids.length > 1;
    const label = many ? `${ids.length} 篇文档的批量操作` : `“${titleOf(document)}”的文档操作`;
    const items: MenuItem[] = [];
    if (document.status === "active") {
      if (!many)
        items.push({
          label: document.isFavorite ? "取消收藏" : "收藏文档",
          onSelect: () => void store.setFavorite(document.id, !document.isFavorite),
        });
      if (!involvesLirra(ids))
        items.push({
          label: "移动到",
          onSelect: () =>
            setMenu({
              key: `move:${document.id}`,
              kind: "document",
              label: "选择笔记本",
              trigger,
              items: moveItems(ids, many ? undefined : document.notebookId),
            }),
        });
      const group = many ? undefined : groupOf(document.id);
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
      items.push({ label: "移到废纸篓", onSelect: () => props.onRequestDelete(ids, trigger) });
    } else if (document.status === "archived") {
      items.push({ label: "恢复文档", onSelect: () => void (many ? store.restoreDocuments(ids) : store.restoreDocument(document.id)) });
      items.push({ label: "移到废纸篓", onSelect: () => props.onRequestDelete(ids, trigger) });
    } else {
      items.push({ label: "恢复文档", onSelect: () => void (many ? store.restoreDocuments(ids) : store.restoreDocument(document.id)) });
      items.push({ label: many ? `永久删除 ${ids.length} 项` : "永久删除", onSelect: () => props.onRequestPurge(ids) });
    }
    openMenu({ key: `document:${document.id}`, kind: "document", label, items }, trigger);
  };

  const shownNotebookIds = () => groups.filter((group) => group.notebook !== null).map((group) => group.key);

  const notebookMenu = (notebook: Notebook, trigger: HTMLElement) => {
    const ids = shownNotebookIds();
    const index = ids.indexOf(notebook.id);
    openMenu(
      {
        key: `notebook:${notebook.id}`,
        kind: "notebook",
        label: `“${notebook.name}”的笔记本操作`,
        items: [
          { label: "新建文档", onSelect: () => void store.createDocument(notebook.id).then(props.onCloseCompact) },
          { label: "添加文档…", onSelect: () => setAddTo(notebook) },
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
          { label: "重命名", onSelect: () => setEditor({ mode: "rename", notebookId: notebook.id }) },
          { label: "删除笔记本", separatorBefore: true, onSelect: () => setDeleteNotebook(notebook) },
        ],
      },
      trigger,
    );
  };

  const toggleGroup = (key: string) => {
    const next = new Set(collapsedGroups);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setCollapsedGroups(next);
    writeCollapsedNotebooks(workspaceId, next);
  };

  // ---- Moves and drops.

  const dropDocuments = async (rawIds: readonly string[], group: DocumentGroup, targetId: string | null, placement: "before" | "after") => {
    if (moving.current !== null) return;
    const shown = new Set(groups.flatMap((entry) => entry.documents.map((document) => document.id)));
    const ids = [...new Set(rawIds)].filter((id) => shown.has(id));
    if (ids.length === 0 || ids.length > kMaxMoved || (targetId !== null && ids.includes(targetId))) return;
    const token = ++moveToken.current;
    moving.current = token;
    try {
      const groupNotebook = group.notebook?.id;
      const elsewhere = ids.some((id) => groupOf(id)?.key !== group.key);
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

  const endDrag = () => {
    dragging.current = null;
    setDropHint(null);
    setRowDrop(null);
  };

  const hasType = (event: DragEvent, type: string) => [...event.dataTransfer.types].includes(type);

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
      const ids = shownNotebookIds();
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

  const onTrashDrop = (event: DragEvent) => {
    event.preventDefault();
    const ids = parseIds(event.dataTransfer.getData(kDocumentsType));
    endDrag();
    if (ids && ids.length > 0) props.onRequestDelete(ids, null);
  };

  // ---- Rows.

  const row = (document: DocumentSummary, options: { favorites?: boolean; group?: DocumentGroup } = {}) => {
    const title = titleOf(document);
    const open = marks.openId === document.id;
    const selected = selection.ids.includes(document.id);
    const busy = marks.busyIds.includes(document.id);
    const shared = marks.sharedIds.includes(document.id);
    const inactiveLabel =
      document.status === "archived"
        ? `${title}，已归档，请先从操作菜单恢复`
        : document.status === "deleted"
          ? `${title}，在废纸篓，请先从操作菜单恢复`
          : undefined;
    const group = options.group;
    const className = ["sidebar-row", open ? "is-open" : "", selected ? "is-selected" : "", busy ? "is-busy" : ""]
      .concat(rowDrop?.id === document.id ? [`drop-${rowDrop.placement}`] : [])
      .join(" ")
      .trim();
    return (
      <li
        key={document.id}
        className={className}
        data-document-id={document.id}
        draggable={document.status === "active" && !lists.lirraIds.has(document.id) ? true : undefined}
        onDragStart={(event) => startDocumentDrag(event, document)}
        onDragEnd={endDrag}
        onDragOver={group ? (event) => onRowDragOver(event, document) : undefined}
        onDragLeave={() => setRowDrop(null)}
        onDrop={group ? (event) => onRowDrop(event, document, group) : undefined}
        onContextMenu={(event) => {
          event.preventDefault();
          const more = (event.currentTarget as HTMLElement).querySelector<HTMLElement>(".sidebar-row-more");
          if (more) documentMenu(document, more);
        }}
      >
        <button
          type="button"
          className="sidebar-row-main"
          aria-current={open ? "page" : undefined}
          aria-selected={selected}
          aria-label={inactiveLabel}
          onClick={(event) => onRowClick(event, document)}
        >
          <span className="sidebar-row-icon" aria-hidden="true">
            {options.favorites ? "★" : "▤"}
          </span>
          <OverflowingLabel text={title} disabled={open} />
          {marks.unreadLirraIds.includes(document.id) ? <span className="sidebar-unread">未读</span> : null}
          {document.isFavorite && !options.favorites ? (
            <span className="sidebar-star" aria-label="已收藏">
              ★
            </span>
          ) : null}
        </button>
        {shared ? (
          <button
            type="button"
            className="sidebar-share"
            aria-label={`“${title}”正在共享，打开共享操作`}
            title="正在共享，点击可取消共享"
            onClick={(event) =>
              openMenu(
                {
                  key: `share:${document.id}`,
                  kind: "share",
                  label: `“${title}”的共享操作`,
                  items: [
                    { label: busy ? "正在取消共享" : "取消共享", disabled: busy, onSelect: () => void store.revokeShare(document.id) },
                  ],
                },
                event.currentTarget,
              )
            }
          >
            ⤴
          </button>
        ) : null}
        <button
          type="button"
          className="sidebar-row-more"
          aria-label={`打开“${title}”的文档操作`}
          aria-busy={busy || undefined}
          onClick={(event) => documentMenu(document, event.currentTarget)}
        >
          {busy ? <span className="spinner" aria-hidden="true" /> : "⋯"}
        </button>
      </li>
    );
  };

  const sectionHeader = (
    key: keyof typeof expanded,
    label: string,
    count: number,
    extra?: React.ReactNode,
    ref?: React.Ref<HTMLButtonElement>,
  ) => (
    <div className="sidebar-section-header">
      <button
        ref={ref}
        type="button"
        className="sidebar-section-toggle"
        aria-expanded={expanded[key]}
        onClick={() => setExpanded({ ...expanded, [key]: !expanded[key] })}
      >
        <span>{label}</span>
        <Count value={count} />
      </button>
      {extra}
    </div>
  );

  const activeNonLirra = groups.reduce((sum, group) => sum + group.documents.length, 0);
  const selectedCount = selection.ids.length;
  const selectedStatus = selection.status;

  return (
    <>
      <div className="sidebar-titlebar" data-drag-region="true" />
      <div className="sidebar-brand">
        <span className="sidebar-brand-name">Orvo Plen</span>
        {props.compact ? (
          <button type="button" className="icon-button" aria-label="关闭工作区导航" onClick={props.onCloseCompact}>
            ×
          </button>
        ) : null}
      </div>
      {props.resizeHandle}
      <div className="sidebar-actions">
        <button
          type="button"
          className="sidebar-action"
          onClick={() => {
            props.onCloseCompact();
            void store.createDocument();
          }}
        >
          新建文档
        </button>
        <button type="button" className="sidebar-action" aria-pressed={props.searchOpen} onClick={props.onToggleSearch}>
          <span>搜索</span>
          <span className="sidebar-hint">{shortcutLabel("search")}</span>
        </button>
        {props.onToggleLibrary ? (
          <button
            id="workspace-knowledge-trigger"
            type="button"
            className="sidebar-action"
            aria-pressed={props.libraryOpen === true}
            aria-controls="workspace-knowledge"
            onClick={() => {
              props.onCloseCompact();
              props.onToggleLibrary?.();
            }}
          >
            <span>资料库</span>
            <span className="sidebar-hint">{props.libraryCount ?? 0}</span>
          </button>
        ) : null}
        {props.onToggleLocalAgents ? (
          <button
            type="button"
            className="sidebar-action"
            aria-pressed={props.localAgentsOpen === true}
            onClick={() => {
              props.onCloseCompact();
              props.onToggleLocalAgents?.();
            }}
          >
            <span>本地 Agent</span>
          </button>
        ) : null}
        <button
          type="button"
          className={props.agentTooltip ? "sidebar-action is-unavailable" : "sidebar-action"}
          title={props.agentTooltip ?? undefined}
          onClick={props.onAskAgent}
        >
          <span>询问工作区</span>
          <span className="sidebar-hint">{shortcutLabel("askWorkspace")}</span>
        </button>
      </div>
      <div className="sidebar-scroll">
        {selectedCount >= 2 ? (
          <div className="batch-toolbar" role="toolbar" aria-label={`已选择 ${selectedCount} 篇文档`}>
            <span className="batch-count">{selectedCount} 项</span>
            {selectedStatus === "active" ? (
              <>
                {!involvesLirra(selection.ids) ? (
                  <button
                    type="button"
                    onClick={(event) =>
                      openMenu(
                        { key: "batch-move", kind: "document", label: "批量移动到笔记本", items: moveItems(selection.ids, undefined) },
                        event.currentTarget,
                      )
                    }
                  >
                    移动
                  </button>
                ) : null}
                <button type="button" disabled={marks.batchBusy} onClick={() => void store.archiveDocuments(selection.ids)}>
                  归档
                </button>
                <button
                  type="button"
                  disabled={marks.batchBusy}
                  onClick={(event) => props.onRequestDelete(selection.ids, event.currentTarget)}
                >
                  删除
                </button>
              </>
            ) : selectedStatus === "archived" ? (
              <>
                <button type="button" disabled={marks.batchBusy} onClick={() => void store.restoreDocuments(selection.ids)}>
                  恢复
                </button>
                <button
                  type="button"
                  disabled={marks.batchBusy}
                  onClick={(event) => props.onRequestDelete(selection.ids, event.currentTarget)}
                >
                  删除
                </button>
              </>
            ) : (
              <>
                <button type="button" disabled={marks.batchBusy} onClick={() => void store.restoreDocuments(selection.ids)}>
                  恢复
                </button>
                <button type="button" disabled={marks.batchBusy} onClick={() => props.onRequestPurge(selection.ids)}>
                  永久删除
                </button>
              </>
            )}
            <button type="button" aria-label="清除多选" onClick={() => setSelection(kNoSelection)}>
              ×
            </button>
          </div>
        ) : null}

        {sections.favorites.length > 0 ? (
          <section className="sidebar-section">
            <h2 className="sidebar-section-title">收藏</h2>
            <ul aria-label="收藏文档">{sections.favorites.map((document) => row(document, { favorites: true }))}</ul>
          </section>
        ) : null}

        <section className="sidebar-section">
          {sectionHeader(
            "documents",
            "文档",
            activeNonLirra,
            <button
              ref={sectionMore}
              type="button"
              className="sidebar-row-more"
              aria-label="打开文档操作"
              onClick={(event) =>
                openMenu(
                  {
                    key: "section:documents",
                    kind: "section",
                    label: "文档操作",
                    items: [
                      {
                        label: "新建笔记本",
                        onSelect: () => {
                          setExpanded((current) => ({ ...current, documents: true }));
                          setEditor({ mode: "create" });
                        },
                      },
                    ],
                  },
                  event.currentTarget,
                )
              }
            >
              ⋯
            </button>,
            documentsToggle,
          )}
          {expanded.documents ? (
            <div className="sidebar-groups">
              {editor?.mode === "create" ? (
                <NotebookEditor
                  label="笔记本名称"
                  initial="新建笔记本"
                  onCommit={async (name) => {
                    setEditor(null);
                    const notebook = await store.createNotebook(name);
                    if (notebook)
                      requestAnimationFrame(() =>
                        document.querySelector<HTMLElement>(`[data-notebook-id="${CSS.escape(notebook.id)}"] .notebook-toggle`)?.focus(),
                      );
                  }}
                  onCancel={() => {
                    setEditor(null);
                    sectionMore.current?.focus();
                  }}
                />
              ) : null}
              {groups.map((group) => {
                const collapsed = collapsedGroups.has(group.key);
                const hint = dropHint?.key === group.key ? `移动 ${dropHint.count} 项` : null;
                const notebook = group.notebook;
                const renaming = editor?.mode === "rename" && notebook !== null && editor.notebookId === notebook.id;
                return (
                  <div
                    key={group.key}
                    className="notebook-group"
                    data-notebook-id={group.key}
                    onDragOver={(event) => onGroupDragOver(event, group)}
                    onDragLeave={(event) => {
                      if (!(event.currentTarget as HTMLElement).contains(event.relatedTarget as Node | null)) setDropHint(null);
                    }}
                    onDrop={(event) => onGroupDrop(event, group)}
                  >
                    <div
                      className="notebook-header"
                      draggable={notebook !== null && !renaming ? true : undefined}
                      title={notebook !== null ? "拖动调整笔记本顺序" : undefined}
                      onDragStart={(event) => {
                        if (!notebook || moving.current !== null) {
                          event.preventDefault();
                          return;
                        }
                        dragging.current = { kind: "notebook", id: notebook.id };
                        event.dataTransfer.setData(kNotebookType, notebook.id);
                        event.dataTransfer.setData("text/plain", "笔记本");
                      }}
                      onDragEnd={endDrag}
                    >
                      {renaming ? (
                        <NotebookEditor
                          label="重命名笔记本"
                          initial={notebook.name}
                          onCommit={async (name) => {
                            setEditor(null);
                            if (await store.renameNotebook(notebook.id, name))
                              requestAnimationFrame(() =>
                                document
                                  .querySelector<HTMLElement>(`[data-notebook-id="${CSS.escape(notebook.id)}"] .notebook-toggle`)
                                  ?.focus(),
                              );
                          }}
                          onCancel={() => setEditor(null)}
                        />
                      ) : (
                        <button type="button" className="notebook-toggle" aria-expanded={!collapsed} onClick={() => toggleGroup(group.key)}>
                          <span aria-hidden="true">{notebook ? "📓" : "▢"}</span>
                          <span className="notebook-name">{hint ?? group.name}</span>
                          {hint ? null : <Count value={group.documents.length} />}
                        </button>
                      )}
                      {notebook ? (
                        <button
                          type="button"
                          className="sidebar-row-more"
                          aria-label={`打开“${notebook.name}”的笔记本操作`}
                          onClick={(event) => notebookMenu(notebook, event.currentTarget)}
                        >
                          ⋯
                        </button>
                      ) : null}
                    </div>
                    {!collapsed ? (
                      group.documents.length === 0 ? (
                        <p className="sidebar-empty">空笔记本</p>
                      ) : (
                        <ul aria-label={`${group.name}中的文档`}>{group.documents.map((document) => row(document, { group }))}</ul>
                      )
                    ) : null}
                  </div>
                );
              })}
            </div>
          ) : null}
        </section>

        <section className="sidebar-section">
          {sectionHeader("lirra", "Lirra", sections.lirra.length, props.lirraSync ? <LirraSyncButton sync={props.lirraSync} /> : undefined)}
          {expanded.lirra && sections.lirra.length > 0 ? (
            <ul aria-label="Orvo Lirra">{sections.lirra.map((document) => row(document))}</ul>
          ) : null}
          {expanded.lirra && sections.lirra.length === 0 && props.lirraSync ? (
            <LirraInstallCard sync={props.lirraSync} stateText={props.lirraInstallState ?? null} />
          ) : null}
        </section>

        <section className="sidebar-section">
          {sectionHeader("archived", "归档", sections.archived.length)}
          {expanded.archived ? <ul aria-label="已归档文档">{sections.archived.map((document) => row(document))}</ul> : null}
        </section>

        <section
          className="sidebar-section"
          onDragOver={(event) => {
            if (!hasType(event, kDocumentsType)) return;
            event.preventDefault();
            setDropHint({ key: "trash", count: dragging.current?.kind === "documents" ? dragging.current.ids.length : 0 });
          }}
          onDrop={onTrashDrop}
        >
          {sectionHeader(
            "trash",
            dropHint?.key === "trash" ? `放入 ${dropHint.count} 项` : "废纸篓",
            sections.trash.length,
            <button
              type="button"
              className="sidebar-row-more"
              aria-label={sections.trash.length > 0 ? "打开废纸篓操作" : "废纸篓为空"}
              onClick={(event) =>
                openMenu(
                  {
                    key: "section:trash",
                    kind: "section",
                    label: "废纸篓操作",
                    items:
                      sections.trash.length > 0
                        ? [{ label: "清空废纸篓", onSelect: () => props.onRequestPurge(sections.trash.map((document) => document.id)) }]
                        : [{ label: "废纸篓为空", disabled: true }],
                  },
                  event.currentTarget,
                )
              }
            >
              ⋯
            </button>,
          )}
          {expanded.trash ? <ul aria-label="废纸篓文档">{sections.trash.map((document) => row(document))}</ul> : null}
        </section>
      </div>

      {props.accountZone ? <div className="sidebar-account">{props.accountZone}</div> : null}

      {menu ? <PopupMenu menu={menu} onClose={() => setMenu(null)} /> : null}

      {deleteNotebook ? (
        <DeleteNotebookDialog
          notebook={deleteNotebook}
          count={lists.documents.filter((document) => document.notebookId === deleteNotebook.id).length}
          onCancel={() => setDeleteNotebook(null)}
          onConfirm={async () => {
            const done = await store.deleteNotebook(deleteNotebook.id);
            setDeleteNotebook(null);
            if (done) documentsToggle.current?.focus();
          }}
        />
      ) : null}

      {addTo ? (
        <AddDocumentsDialog
          notebook={addTo}
          candidates={lists.documents.filter(
            (document) => document.status === "active" && !lists.lirraIds.has(document.id) && document.notebookId !== addTo.id,
          )}
          onClose={() => setAddTo(null)}
          onAdd={async (ids) => {
            setAddTo(null);
            await dropDocuments(
              ids,
              groups.find((group) => group.key === addTo.id) ?? { key: addTo.id, notebook: addTo, name: addTo.name, documents: [] },
              null,
              "after",
            );
          }}
        />
      ) : null}
    </>
  );
}
