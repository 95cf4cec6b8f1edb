// The confirmation of moving documents to the trash, one or many, and of purging them from it.

import { useRef, type ReactNode } from "react";
import { trapTab, useModalFocus } from "../shared/modalFocus";
import type { WorkspaceStore } from "./workspaceStore";

/** The document dialog the window shows: moving one or many documents to the trash, or purging them. */
export type Dialog =
  | { kind: "delete-one"; id: string; trigger: HTMLElement | null }
  | { kind: "delete-many"; ids: readonly string[] }
  | { kind: "purge"; ids: readonly string[] };

export function ConfirmDialog(props: {
  readonly dialog: Dialog;
  readonly store: WorkspaceStore;
  readonly busy: boolean;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  const { dialog, store } = props;
  const dialogElement = useRef<HTMLDivElement>(null);
  useModalFocus(dialogElement, () => {
    if (!busy) props.onCancel();
  });
  let eyebrow: string;
  let title: string;
  let text: string;
  let confirm: string;
  let busyText: string;
  let busy: boolean;
  if (dialog.kind === "delete-one") {
    const document = store.summary(dialog.id);
    eyebrow = "删除文档";
    title = `将“${document?.title ? document.title : "未命名"}”移到废纸篓？`;
    text = "文档将从工作区、搜索和 Agent 范围中移除，但仍可从废纸篓恢复。";
    confirm = "移到废纸篓";
    busyText = "正在移到废纸篓…";
    busy = store.busy.has(dialog.id) || props.busy;
  } else if (dialog.kind === "delete-many") {
    eyebrow = "批量删除";
    title = `将 ${dialog.ids.length} 篇文稿移到废纸篓？`;
    text = "仍在公开共享的文稿会先撤销链接；全部操作完成后仍可从废纸篓恢复。";
    confirm = "移到废纸篓";
    busyText = "正在移到废纸篓…";
    busy = store.batchBusy || props.busy;
  } else {
    eyebrow = "永久删除";
    title = `永久删除废纸篓中的 ${dialog.ids.length} 篇文稿？`;
    text = "本机正文会立即清除并写入防复活记录；联网后会通过 Sync v3 同步到其他设备。此操作无法撤销。";
    confirm = "永久删除";
    busyText = "正在永久删除…";
    busy = store.batchBusy || props.busy;
  }
  return (
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && props.onCancel()}>
      <div
        ref={dialogElement}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-text"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape" && !busy) {
            event.stopPropagation();
            props.onCancel();
          }
        }}
      >
        <p className="dialog-eyebrow">{eyebrow}</p>
        <h2 id="confirm-title">{title}</h2>
        <p id="confirm-text">{text}</p>
        <DialogButtons busy={busy} confirm={busy ? busyText : confirm} onCancel={props.onCancel} onConfirm={props.onConfirm} />
      </div>
    </div>
  );
}

function DialogButtons(props: {
  readonly busy: boolean;
  readonly confirm: ReactNode;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  return (
    <div className="dialog-buttons">
      <button type="button" autoFocus disabled={props.busy} onClick={props.onCancel}>
        取消
      </button>
      <button type="button" className="danger" disabled={props.busy} onClick={props.onConfirm}>
        {props.confirm}
      </button>
    </div>
  );
}
