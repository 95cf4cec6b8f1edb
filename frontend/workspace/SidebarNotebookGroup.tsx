// One notebook's group in the documents section (or the uncategorized one):
// its header, which folds the group, takes a notebook dragged onto it, shows
// the drop hint and the inline rename, and its rows.

import { useCallback, type ReactNode } from "react";
import { NotebookEditor } from "./NotebookDialogs";
import type { SidebarDrag } from "./sidebarDrag";
import type { DocumentGroup } from "./sidebarOrder";
import { Count } from "./SidebarSectionHeader";
import type { Notebook } from "./types";
import type { WorkspaceStore } from "./workspaceStore";

export function SidebarNotebookGroup(props: {
  readonly store: WorkspaceStore;
  readonly group: DocumentGroup;
  readonly collapsed: boolean;
  /** Whether its notebook's name is being edited. */
  readonly renaming: boolean;
  readonly drag: SidebarDrag;
  readonly onToggle: () => void;
  readonly onMenu: (notebook: Notebook, trigger: HTMLElement) => void;
  /** Its notebook's menu is open. */
  readonly menuOpen?: boolean;
  readonly onRenameDone: () => void;
  readonly row: (document: DocumentGroup["documents"][number]) => ReactNode;
}) {
  const { group, collapsed, drag } = props;
  const hint = drag.dropHint?.key === group.key ? `移动 ${drag.dropHint.count} 项` : null;
  const notebook = group.notebook;
  const renaming = props.renaming && notebook !== null;
  const { store } = props;
  const notebookId = notebook?.id ?? null;
  // The name being typed counts as unsaved, as a title does.
  const onNameDraft = useCallback(
    (name: string | null) => {
      if (notebookId !== null) store.setNotebookNameDraft(notebookId, name);
    },
    [store, notebookId],
  );
  return (
    <div
      className="notebook-group"
      data-notebook-id={group.key}
      onDragOver={(event) => drag.onGroupDragOver(event, group)}
      onDragLeave={drag.onDropTargetLeave}
      onDrop={(event) => drag.onGroupDrop(event, group)}
    >
      <div
        className="notebook-header"
        draggable={notebook !== null && !renaming ? true : undefined}
        // The hint names what dragging the header does; it stays off while the notebook's menu is open over it.
        title={notebook !== null && !props.menuOpen ? "拖动调整笔记本顺序" : undefined}
        onDragStart={(event) => drag.startNotebookDrag(event, notebook)}
        onDragEnd={drag.endDrag}
      >
        {renaming ? (
          <NotebookEditor
            label="重命名笔记本"
            initial={notebook.name}
            onCommit={async (name) => {
              props.onRenameDone();
              if (await props.store.renameNotebook(notebook.id, name))
                requestAnimationFrame(() =>
                  document.querySelector<HTMLElement>(`[data-notebook-id="${CSS.escape(notebook.id)}"] .notebook-toggle`)?.focus(),
                );
            }}
            onCancel={props.onRenameDone}
            onDraft={onNameDraft}
          />
        ) : (
          <button type="button" className="notebook-toggle" aria-expanded={!collapsed} onClick={props.onToggle}>
            <span aria-hidden="true">{notebook ? "📓" : "📄"}</span>
            <span className="notebook-name">{hint ?? group.name}</span>
            {hint ? null : <Count value={group.documents.length} />}
          </button>
        )}
        {notebook ? (
          <button
            type="button"
            className="sidebar-row-more"
            aria-label={`打开“${notebook.name}”的笔记本操作`}
            onClick={(event) => props.onMenu(notebook, event.currentTarget)}
          >
            ⋯
          </button>
        ) : null}
      </div>
      {!collapsed ? (
        group.documents.length === 0 ? (
          <p className="sidebar-empty">空笔记本</p>
        ) : (
          <ul aria-label={`${group.name}中的文档`}>{group.documents.map((document) => props.row(document))}</ul>
        )
      ) : null}
    </div>
  );
}
