// What the toolbar's share control shows for a document's share state.

import type { DocumentShareState, DocumentStatus } from "./types";

export interface ShareControlInput {
  readonly hasDocument: boolean;
  readonly status: DocumentStatus | null;
  readonly share: DocumentShareState | null;
  readonly shareBusy: boolean;
  readonly accountChanging: boolean;
  readonly documentBusy: boolean;
}

export type ShareMenuAction = "copy" | "update" | "revoke" | "publish";

export interface ShareMenuItem {
  readonly action: ShareMenuAction;
  readonly label: string;
  readonly enabled: boolean;
}

export interface ShareControlView {
  readonly label: string;
  readonly disabled: boolean;
  readonly menuLabel: "共享当前文稿";
  readonly items: readonly ShareMenuItem[];
  readonly note: string | null;
}

function isActiveShare(share: DocumentShareState | null): share is DocumentShareState {
  return share !== null && share.status === "active";
}

export function shareControlView(input: ShareControlInput): ShareControlView {
  const active = isActiveShare(input.share);
  // A publish or a withdrawal the service has not confirmed yet reads as under way, as one that
  // runs does; unlike one that runs, it can still be turned off.
  const unconfirmed = active && input.share!.pending !== undefined;
  const label =
    input.shareBusy || unconfirmed ? "处理中" : active && input.share!.hasUnpublishedChanges ? "共享 · 有修改" : active ? "已共享" : "共享";
  const disabled =
    !input.hasDocument || input.shareBusy || input.accountChanging || input.documentBusy || (input.status === "deleted" && !active);
  if (active) {
    // A share another device published is public under a link not known here.
    const items: ShareMenuItem[] = [{ action: "copy", label: "复制公开 Markdown 链接", enabled: input.share!.url !== undefined }];
    if (input.status === "active" && input.share!.hasUnpublishedChanges && !unconfirmed)
      items.push({ action: "update", label: "更新共享快照", enabled: true });
    items.push({ action: "revoke", label: "取消共享", enabled: true });
    return {
      label,
      disabled,
      menuLabel: "共享当前文稿",
      items,
      note: input.status === "archived" ? "归档期间只能复制或取消共享。" : null,
    };
  }
  return {
    label,
    disabled,
    menuLabel: "共享当前文稿",
    items: [{ action: "publish", label: "创建公开 Markdown 链接", enabled: input.status === "active" }],
    note: "发布当前快照；后续本地修改不会自动公开。",
  };
}

/**
 * An active share published from here (it names its link) below the highest revision known here has
 * unpublished changes. One without a link (a version served under a link not known here: another
 * device's, or a first publish whose answer was lost) serves a revision nobody here can update:
 * only to turn off. One not confirmed yet shows as under way.
 */
export function shownShareState(share: DocumentShareState | null, knownRevision: number | undefined): DocumentShareState | null {
  if (share === null || share.status !== "active" || share.url === undefined || share.pending !== undefined || knownRevision === undefined)
    return share;
  if (share.publishedRevision < knownRevision && !share.hasUnpublishedChanges) return { ...share, hasUnpublishedChanges: true };
  return share;
}

/** The shared ids after share states were answered: active ones listed, the others dropped. */
export function applySharedIds(
  shared: readonly string[],
  states: ReadonlyArray<{ documentId: string; state: DocumentShareState | null }>,
): string[] {
  const result = [...shared];
  for (const { documentId, state } of states) {
    const index = result.indexOf(documentId);
    if (state !== null && state.status === "active") {
      if (index < 0) result.push(documentId);
    } else if (index >= 0) {
      result.splice(index, 1);
    }
  }
  return result;
}
