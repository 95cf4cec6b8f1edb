// What the main window hears from the native side: sync updates, Markdown files the system asks to
// open, saved quick captures, the window's focus (a refresh), its close request, refused while
// local work (the quick-capture panel's draft too) would be lost unless the person confirms, and
// the application's end, before which what the window shows is stored.

import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { workspaceCommandClient } from "../../client/workspaceCommandClient";
import { kQuickCaptureSaved, kSystemOpenMarkdown, kWorkspaceSyncUpdated } from "../../client/events";
import { subscribeEvent } from "../../client/invoke";
import { isInsideShell } from "../../client/transport";
import { kWindowCloseRequested, kWindowExitRequested, windowClient } from "../../client/windowClient";
import { useEffect } from "react";
import { workspaceUpdatePreparation } from "../updatePreparation";
import { kCloseConfirmation, type WorkspaceStore } from "../workspaceStore";

/**
 * Before the application ends without a question: what the window has not stored is handed to the
 * native side first (it keeps whatever the store has not taken when the application has ended, a
 * save waiting for another process's write lock, and stores it at the next start); then the open
 * document's title and block drafts (with what was typed while an operation held the editor) and
 * the notebook name being typed are stored, and every change on its way lands, as before an
 * update's restart; last, what is left unstored, if anything, is handed over again. A refusal
 * cannot be told to anyone now; the window closes.
 */
async function storeBeforeExit(store: WorkspaceStore): Promise<void> {
  await store.keepUnsavedTexts();
  const preparation = workspaceUpdatePreparation(store);
  try {
    await store.commitNotebookNameDraft();
    await preparation.saveOpenDocument();
  } finally {
    await preparation.settle();
  }
  await store.keepUnsavedTexts();
}

export function useNativeEvents(store: WorkspaceStore): void {
  // Events, focus, the import loop and quick-capture updates.
  useEffect(() => {
    if (!isInsideShell()) return;
    const subscriptions = [
      subscribeEvent(kWorkspaceSyncUpdated, () => void store.refreshAfterSyncRound()),
      subscribeEvent(kSystemOpenMarkdown, () => void store.importPendingMarkdownFiles()),
      subscribeEvent(kQuickCaptureSaved, () => void store.checkQuickCaptureUpdate()),
    ];
    subscriptions[1]!.registered.then(
      () => void store.importPendingMarkdownFiles(),
      (error: unknown) => store.showError("Markdown 文件监听失败：" + commandErrorMessage(error, kMainWindowFallback)),
    );
    subscriptions[2]!.registered.then(
      () => void store.checkQuickCaptureUpdate(),
      () => undefined,
    );
    // After the start-up's own loads have begun (the effects of the window's parts run before this one).
    store.tellStartupCopies();
    const onFocus = () => {
      void store.refresh();
      void store.checkQuickCaptureUpdate();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      for (const subscription of subscriptions) subscription.dispose();
      window.removeEventListener("focus", onFocus);
    };
  }, [store]);

  // The close request, and the application's end.
  useEffect(() => {
    if (!isInsideShell()) return;
    let ended = false;
    const subscription = subscribeEvent(kWindowCloseRequested, () => {
      void (async () => {
        // What a document gone elsewhere held unsaved, which the window no longer shows, is stored
        // in a copy of its own first: "关闭并放弃" gives up only what the person can see.
        await store.keepStrandedTexts().catch(() => undefined);
        // The quick-capture panel goes with the window: a draft it holds counts too.
        await store.checkQuickCaptureDraft();
        // The application began to end meanwhile (or while the question was open, which that
        // answers no): what the window holds is being stored, and the window closes after that.
        if (ended) return;
        if (store.hasUnsavedWork() && !window.confirm(kCloseConfirmation)) return;
        if (ended) return;
        void windowClient.destroy();
      })();
    });
    const ending = subscribeEvent(kWindowExitRequested, () => {
      if (ended) return;
      ended = true;
      void storeBeforeExit(store)
        .catch(() => undefined)
        .then(() => windowClient.destroy());
    });
    Promise.all([subscription.registered, ending.registered])
      .then(() => windowClient.guardClose())
      .catch(() => undefined);
    return () => {
      subscription.dispose();
      ending.dispose();
    };
  }, [store]);
}

/**
 * While the window starts (before the workspace shows, or when it could not open), the close
 * request and the application's end are the window's too: a quick-capture draft open meanwhile
 * (it holds the start-up back) is asked about before the window closes, as the workspace asks,
 * and the end closes the window at once, leaving the panel to save its draft.
 */
export function useStartupClose(active: boolean): void {
  useEffect(() => {
    if (!active || !isInsideShell()) return;
    let ended = false;
    const subscription = subscribeEvent(kWindowCloseRequested, () => {
      void (async () => {
        const status = await workspaceCommandClient.quickCaptureStatus().catch(() => null);
        if (ended) return;
        if (status?.sessionActive === true && !window.confirm(kCloseConfirmation)) return;
        if (ended) return;
        void windowClient.destroy();
      })();
    });
    const ending = subscribeEvent(kWindowExitRequested, () => {
      ended = true;
      void windowClient.destroy();
    });
    Promise.all([subscription.registered, ending.registered])
      .then(() => windowClient.guardClose())
      .catch(() => undefined);
    return () => {
      subscription.dispose();
      ending.dispose();
    };
  }, [active]);
}
