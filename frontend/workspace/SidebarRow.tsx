// One document's row in the sidebar: the open button with its marks (unread,
// favourite), the share button of a shared document, the menu button, and the
// row's part in drag and drop.

import type { MouseEvent as ReactMouseEvent } from "react";
import { OverflowingLabel } from "./OverflowingLabel";
import { titleOf } from "./NotebookDialogs";
import type { SidebarDrag } from "./sidebarDrag";
import type { OpenMenu } from "./sidebarMenus";
import type { DocumentGroup } from "./sidebarOrder";
import type { DocumentSummary } from "./types";
import type { WorkspaceStore } from "./workspaceStore";

export function SidebarRow(props: {
  readonly store: WorkspaceStore;
  readonly document: DocumentSummary;
  /** Shown in the favourites section. */
  readonly favorites?: boolean;
  /** The notebook group the row belongs to; rows outside one take no drops. */
  readonly group?: DocumentGroup;
  readonly open: boolean;
  readonly selected: boolean;
  readonly busy: boolean;
  readonly shared: boolean;
  readonly unread: boolean;
  readonly lirra: boolean;
  readonly drag: SidebarDrag;
  readonly onClick: (event: ReactMouseEvent, document: DocumentSummary) => void;
  readonly onMenu: (document: DocumentSummary, trigger: HTMLElement) => void;
  readonly openMenu: (next: Omit<OpenMenu, "trigger">, trigger: HTMLElement) => void;
}) {
  const { document, open, selected, busy, shared, drag, group } = props;
  const title = titleOf(document);
  const inactiveLabel =
    document.status === "archived"
      ? `${title}，已归档，请先从操作菜单恢复`
      : document.status === "deleted"
        ? `${title}，在废纸篓，请先从操作菜单恢复`
        : undefined;
  const className = ["sidebar-row", open ? "is-open" : "", selected ? "is-selected" : "", busy ? "is-busy" : ""]
    .concat(drag.rowDrop?.id === document.id ? [`drop-${drag.rowDrop.placement}`] : [])
    .join(" ")
    .trim();
  return (
    <li
      className={className}
      data-document-id={document.id}
      draggable={document.status === "active" && !props.lirra ? true : undefined}
      onDragStart={(event) => drag.startDocumentDrag(event, document)}
      onDragEnd={drag.endDrag}
      onDragOver={group ? (event) => drag.onRowDragOver(event, document) : undefined}
      onDragLeave={drag.clearRowDrop}
      onDrop={group ? (event) => drag.onRowDrop(event, document, group) : undefined}
      onContextMenu={(event) => {
        event.preventDefault();
        const more = (event.currentTarget as HTMLElement).querySelector<HTMLElement>(".sidebar-row-more");
        if (more) props.onMenu(document, more);
      }}
    >
      <button
        type="button"
        className="sidebar-row-main"
        aria-current={open ? "page" : undefined}
        aria-selected={selected}
        aria-label={inactiveLabel}
        onClick={(event) => props.onClick(event, document)}
      >
        <span className="sidebar-row-icon" aria-hidden="true">
          {props.favorites ? "★" : "▤"}
        </span>
        <OverflowingLabel text={title} disabled={open} />
        {props.unread ? <span className="sidebar-unread">未读</span> : null}
        {document.isFavorite && !props.favorites ? (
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
            props.openMenu(
              {
                key: `share:${document.id}`,
                kind: "share",
                label: `“${title}”的共享操作`,
                items: [
                  {
                    label: props.store.shares.isWithdrawing(document.id) ? "正在取消共享" : "取消共享",
                    disabled: busy,
                    onSelect: () => void props.store.shares.revokeShare(document.id),
                  },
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
        onClick={(event) => props.onMenu(document, event.currentTarget)}
      >
        {busy ? <span className="spinner" aria-hidden="true" /> : "⋯"}
      </button>
    </li>
  );
}
