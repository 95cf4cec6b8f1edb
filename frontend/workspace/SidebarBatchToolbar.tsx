// The toolbar over two or more selected documents: move, archive, delete,
// restore or purge them all, by the selection's status.

import type { Selection } from "./sidebarSelection";
import type { WorkspaceStore } from "./workspaceStore";

export function SidebarBatchToolbar(props: {
  readonly store: WorkspaceStore;
  readonly selection: Selection;
  readonly batchBusy: boolean;
  /** Whether the move is offered (no companion document among the selected). */
  readonly movable: boolean;
  readonly onMove: (trigger: HTMLElement) => void;
  readonly onRequestDelete: (ids: readonly string[], trigger: HTMLElement | null) => void;
  readonly onRequestPurge: (ids: readonly string[]) => void;
  readonly onClear: () => void;
}) {
  const { store, selection, batchBusy } = props;
  const selectedCount = selection.ids.length;
  const selectedStatus = selection.status;
  return (
    <div className="batch-toolbar" role="toolbar" aria-label={`已选择 ${selectedCount} 篇文档`}>
      <span className="batch-count">{selectedCount} 项</span>
      {selectedStatus === "active" ? (
        <>
          {props.movable ? (
            <button type="button" onClick={(event) => props.onMove(event.currentTarget)}>
              移动
            </button>
          ) : null}
          <button type="button" disabled={batchBusy} onClick={() => void store.archiveDocuments(selection.ids)}>
            归档
          </button>
          <button type="button" disabled={batchBusy} onClick={(event) => props.onRequestDelete(selection.ids, event.currentTarget)}>
            删除
          </button>
        </>
      ) : selectedStatus === "archived" ? (
        <>
          <button type="button" disabled={batchBusy} onClick={() => void store.restoreDocuments(selection.ids)}>
            恢复
          </button>
          <button type="button" disabled={batchBusy} onClick={(event) => props.onRequestDelete(selection.ids, event.currentTarget)}>
            删除
          </button>
        </>
      ) : (
        <>
          <button type="button" disabled={batchBusy} onClick={() => void store.restoreDocuments(selection.ids)}>
            恢复
          </button>
          <button type="button" disabled={batchBusy} onClick={() => props.onRequestPurge(selection.ids)}>
            永久删除
          </button>
        </>
      )}
      <button type="button" aria-label="清除多选" onClick={props.onClear}>
        ×
      </button>
    </div>
  );
}
