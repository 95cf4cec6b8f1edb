// The main window's navigation column: new document, search, the document
// sections with their notebooks, selection, menus, the inline notebook editor,
// the notebook dialogs and the manual order with drag and drop. Its parts live
// beside it: the actions (SidebarActions), the batch toolbar, the rows, the
// notebook groups, the section headers, the menus' items (sidebarMenuItems),
// drag and drop (sidebarDrag) and the kept order (sidebarOrderState).

import { useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { LirraInstallCard, LirraSyncButton } from "./LirraCompanion";
import type { LirraSidebarSync } from "./lirraSidebarSync";
import { PopupMenu, type OpenMenu } from "./sidebarMenus";
import { groupDocuments, sidebarSections, type DocumentGroup } from "./sidebarOrder";
import type { DocumentSummary, Notebook } from "./types";
import { AddDocumentsDialog, DeleteNotebookDialog, NotebookEditor } from "./NotebookDialogs";
import { kNoSelection, selectedWith, selectionAfterClick, selectionHolds, visibleRows, type Selection } from "./sidebarSelection";
import { shallowEqual, useStoreSelector } from "../shared/storeSelector";
import { selectSidebarLists, useSidebarMarks } from "./sidebarView";
import { useSidebarOrder } from "./sidebarOrderState";
import { useSidebarDrag } from "./sidebarDrag";
import { sidebarMenuItems } from "./sidebarMenuItems";
import { SidebarActions, type SidebarActionsProps } from "./SidebarActions";
import { SidebarBatchToolbar } from "./SidebarBatchToolbar";
import { SidebarNotebookGroup } from "./SidebarNotebookGroup";
import { SidebarRow } from "./SidebarRow";
import { SidebarSectionHeader } from "./SidebarSectionHeader";

export { kDocumentsType, kNotebookType } from "./sidebarDrag";

export interface SidebarProps extends SidebarActionsProps {
  readonly compact: boolean;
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

type Expanded = { documents: boolean; lirra: boolean; archived: boolean; trash: boolean };

export function WorkspaceSidebar(props: SidebarProps) {
  const { store } = props;
  // Render-time reads go through these selections; event handlers read the store itself.
  const lists = useStoreSelector(store.list, selectSidebarLists, shallowEqual);
  const marks = useSidebarMarks(store);
  const workspaceId = lists.workspaceId ?? "";
  const [selection, setSelection] = useState<Selection>(kNoSelection);
  // Another workspace has nothing selected.
  const { order, saveOrder, collapsedGroups, toggleGroup } = useSidebarOrder(workspaceId, () => setSelection(kNoSelection));
  const [expanded, setExpanded] = useState<Expanded>({ documents: true, lirra: true, archived: false, trash: false });
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [editor, setEditor] = useState<{ mode: "create" } | { mode: "rename"; notebookId: string } | null>(null);
  const [deleteNotebook, setDeleteNotebook] = useState<Notebook | null>(null);
  const [addTo, setAddTo] = useState<Notebook | null>(null);
  const sectionMore = useRef<HTMLButtonElement>(null);
  const documentsToggle = useRef<HTMLButtonElement>(null);

  const groups = useMemo(() => groupDocuments(lists.documents, lists.notebooks, lists.lirraIds, order), [lists, order]);
  const sections = useMemo(() => sidebarSections(lists.documents, lists.lirraIds), [lists]);
  const statusOf = (id: string) => lists.documents.find((document) => document.id === id)?.status;

  // Selection holds only while every selected document still exists with its status.
  if (selection.ids.length > 0 && !selectionHolds(selection, statusOf)) setSelection(kNoSelection);

  const drag = useSidebarDrag({
    store,
    workspaceId,
    groups,
    order,
    saveOrder,
    selection,
    setSelection,
    onRequestDelete: props.onRequestDelete,
  });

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

  const involvesLirra = (ids: readonly string[]) => ids.some((id) => lists.lirraIds.has(id));

  const menus = sidebarMenuItems({
    store,
    groups,
    order,
    saveOrder,
    selection,
    setSelection,
    selectedOf: (document) => selectedWith(selection, document.id, document.status),
    involvesLirra,
    openMenu,
    showMenu: setMenu,
    dropDocuments: drag.dropDocuments,
    addDocumentsTo: setAddTo,
    renameNotebook: (notebook) => setEditor({ mode: "rename", notebookId: notebook.id }),
    deleteNotebook: setDeleteNotebook,
    onRequestDelete: props.onRequestDelete,
    onRequestPurge: props.onRequestPurge,
    onCloseCompact: props.onCloseCompact,
  });

  const row = (document: DocumentSummary, options: { favorites?: boolean; group?: DocumentGroup } = {}) => (
    <SidebarRow
      key={document.id}
      store={store}
      document={document}
      favorites={options.favorites}
      group={options.group}
      open={marks.openId === document.id}
      selected={selection.ids.includes(document.id)}
      busy={marks.busyIds.includes(document.id)}
      shared={marks.sharedIds.includes(document.id)}
      unread={marks.unreadLirraIds.includes(document.id)}
      lirra={lists.lirraIds.has(document.id)}
      drag={drag}
      onClick={onRowClick}
      onMenu={menus.documentMenu}
      openMenu={openMenu}
    />
  );

  const toggleSection = (key: keyof Expanded) => () => setExpanded({ ...expanded, [key]: !expanded[key] });

  const activeNonLirra = groups.reduce((sum, group) => sum + group.documents.length, 0);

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
      <SidebarActions
        store={store}
        searchOpen={props.searchOpen}
        onToggleSearch={props.onToggleSearch}
        libraryOpen={props.libraryOpen}
        libraryCount={props.libraryCount}
        onToggleLibrary={props.onToggleLibrary}
        localAgentsOpen={props.localAgentsOpen}
        onToggleLocalAgents={props.onToggleLocalAgents}
        onAskAgent={props.onAskAgent}
        agentTooltip={props.agentTooltip}
        onCloseCompact={props.onCloseCompact}
      />
      <div className="sidebar-scroll">
        {selection.ids.length >= 2 ? (
          <SidebarBatchToolbar
            store={store}
            selection={selection}
            batchBusy={marks.batchBusy}
            movable={!involvesLirra(selection.ids)}
            onMove={(trigger) =>
              openMenu(
                { key: "batch-move", kind: "document", label: "批量移动到笔记本", items: menus.moveItems(selection.ids, undefined) },
                trigger,
              )
            }
            onRequestDelete={props.onRequestDelete}
            onRequestPurge={props.onRequestPurge}
            onClear={() => setSelection(kNoSelection)}
          />
        ) : null}

        {sections.favorites.length > 0 ? (
          <section className="sidebar-section">
            <h2 className="sidebar-section-title">收藏</h2>
            <ul aria-label="收藏文档">{sections.favorites.map((document) => row(document, { favorites: true }))}</ul>
          </section>
        ) : null}

        <section className="sidebar-section">
          <SidebarSectionHeader
            label="文档"
            count={activeNonLirra}
            expanded={expanded.documents}
            onToggle={toggleSection("documents")}
            ref={documentsToggle}
            extra={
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
              </button>
            }
          />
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
              {groups.map((group) => (
                <SidebarNotebookGroup
                  key={group.key}
                  store={store}
                  group={group}
                  collapsed={collapsedGroups.has(group.key)}
                  renaming={editor?.mode === "rename" && group.notebook !== null && editor.notebookId === group.notebook.id}
                  drag={drag}
                  onToggle={() => toggleGroup(group.key)}
                  onMenu={menus.notebookMenu}
                  menuOpen={group.notebook !== null && menu?.key === `notebook:${group.notebook.id}`}
                  onRenameDone={() => setEditor(null)}
                  row={(document) => row(document, { group })}
                />
              ))}
            </div>
          ) : null}
        </section>

        <section className="sidebar-section">
          <SidebarSectionHeader
            label="Lirra"
            count={sections.lirra.length}
            expanded={expanded.lirra}
            onToggle={toggleSection("lirra")}
            extra={props.lirraSync ? <LirraSyncButton sync={props.lirraSync} /> : undefined}
          />
          {expanded.lirra && sections.lirra.length > 0 ? (
            <ul aria-label="Orvo Lirra">{sections.lirra.map((document) => row(document))}</ul>
          ) : null}
          {expanded.lirra && sections.lirra.length === 0 && props.lirraSync ? (
            <LirraInstallCard sync={props.lirraSync} stateText={props.lirraInstallState ?? null} />
          ) : null}
        </section>

        <section className="sidebar-section">
          <SidebarSectionHeader
            label="归档"
            count={sections.archived.length}
            expanded={expanded.archived}
            onToggle={toggleSection("archived")}
          />
          {expanded.archived ? <ul aria-label="已归档文档">{sections.archived.map((document) => row(document))}</ul> : null}
        </section>

        <section
          className="sidebar-section"
          onDragOver={drag.onTrashDragOver}
          onDragLeave={drag.onDropTargetLeave}
          onDrop={drag.onTrashDrop}
        >
          <SidebarSectionHeader
            label={drag.dropHint?.key === "trash" ? `放入 ${drag.dropHint.count} 项` : "废纸篓"}
            count={sections.trash.length}
            expanded={expanded.trash}
            onToggle={toggleSection("trash")}
            extra={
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
              </button>
            }
          />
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
            await drag.dropDocuments(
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
