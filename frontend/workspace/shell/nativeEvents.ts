// What the main window hears from the native side: sync updates, Markdown files the system asks to
// open, saved quick captures, the window's focus (a refresh), its close request, refused while
// local work would be lost unless the person confirms, and the application's end, before which
// what the window shows is stored.

import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { kQuickCaptureSaved, kSystemOpenMarkdown, kWorkspaceSyncUpdated } from "../../client/events";
import { subscribeEvent } from "../../client/invoke";
import { isInsideShell } from "../../client/transport";
import { kWindowCloseRequested, kWindowExitRequested, windowClient } from "../../client/windowClient";
import { useEffect } from "react";
import { workspaceUpdatePreparation } from "../updatePreparation";
import { kCloseConfirmation, type WorkspaceStore } from "../workspaceStore";

/**
 * Before the application ends without a question: the open document's title and block drafts
 * (with what was typed while an operation held the editor) are stored, and every change on its way
 * lands, as before an update's restart. A refusal cannot be told to anyone now; the window closes.
 */
async function storeBeforeExit(store: WorkspaceStore): Promise<void> {
  const preparation = workspaceUpdatePreparation(store);
  try {
    await preparation.saveOpenDocument();
  } finally {
    await preparation.settle();
  }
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

  // The close request.
  useEffect(() => {
    if (!isInsideShell()) return;
    const subscription = subscribeEvent(kWindowCloseRequested, () => {
      // What a document gone elsewhere held unsaved, which the window no longer shows, is stored in
      // a copy of its own first: "关闭并放弃" gives up only what the person can see.
      void store
        .keepStrandedTexts()
        .catch(() => undefined)
        .then(() => {
          if (store.hasUnsavedWork() && !window.confirm(kCloseConfirmation)) return;
          void windowClient.destroy();
        });
    });
    const ending = subscribeEvent(kWindowExitRequested, () => {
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
