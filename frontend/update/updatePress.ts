// Pressing the update button: nothing is installed while local work is
// unsaved or the quick-capture panel holds a draft. The open document's
// title and editor are saved first, pending work is given up to 30 seconds
// to settle, and then the update is downloaded, installed and the
// application restarted. Each refusal shows its text in the error banner.

import { commandErrorMessage, kMainWindowFallback } from "../client/commandError";
import type { ClientUpdater } from "./clientUpdater";

export const kUpdateBlockedByOperation = "当前仍有账户切换或导出操作，请完成后再更新。";
export const kUpdateEditorSaveFailed = "文档正文保存失败，已停止更新。";
export const kUpdateQuickCaptureDraft = "快速记录中仍有未保存内容，请先保存或放弃后再更新。";
export const kUpdateUnsavedWork = "更新前仍有未保存内容，请保存完成后再重试。";
export const kUpdatePrepareFailedPrefix = "更新前保存失败：";
export const kUpdateFailedPrefix = "更新失败：";
export const kSettleLimitMs = 30_000;
export const kSettlePollMs = 25;

/** What pressing the button needs of the main window. */
export interface UpdatePreparation {
  /** An account transition or a document export is under way. */
  blockingOperation(): boolean;
  /** Commits the open active document's title and flushes its editor; false when that failed. */
  saveOpenDocument(): Promise<boolean>;
  /** Waits for the mutation queues and the source-work chain as they stand. */
  settle(): Promise<void>;
  /** Operations, source work, mutations, renames or busy documents remain. */
  busy(): boolean;
  /** The quick-capture panel holds an open draft. */
  quickCaptureDraftOpen(): Promise<boolean>;
  /** Drafts, pending operations, source work, mutations, renames, busy documents or failed saves. */
  unsaved(): boolean;
  showError(message: string | null): void;
  now(): number;
  sleep(ms: number): Promise<void>;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : commandErrorMessage(error, kMainWindowFallback);
}

/** Answers the refusal's text, or null when the update may go ahead. */
async function prepare(preparation: UpdatePreparation): Promise<string | null> {
  if (preparation.blockingOperation()) return kUpdateBlockedByOperation;
  if (!(await preparation.saveOpenDocument())) return kUpdateEditorSaveFailed;
  const deadline = preparation.now() + kSettleLimitMs;
  for (;;) {
    await preparation.settle();
    if (!preparation.busy() || preparation.now() >= deadline) break;
    await preparation.sleep(kSettlePollMs);
  }
  if (await preparation.quickCaptureDraftOpen()) return kUpdateQuickCaptureDraft;
  if (preparation.unsaved()) return kUpdateUnsavedWork;
  return null;
}

export async function pressUpdateButton(updater: ClientUpdater, preparation: UpdatePreparation): Promise<void> {
  if (!updater.isEnabled()) return;
  let state = updater.getSnapshot();
  if (state.status === "downloading" || state.status === "installing") return;
  if (state.status === "error" && state.version === null) {
    state = await updater.checkForUpdate({ force: true });
    if (state.status !== "available") return;
  }
  try {
    const refusal = await prepare(preparation);
    if (refusal !== null) {
      preparation.showError(refusal);
      return;
    }
  } catch (error) {
    preparation.showError(kUpdatePrepareFailedPrefix + errorText(error));
    return;
  }
  preparation.showError(null);
  try {
    await updater.downloadAndInstall();
    await updater.relaunch();
  } catch (error) {
    preparation.showError(updater.getSnapshot().error ?? kUpdateFailedPrefix + errorText(error));
  }
}
