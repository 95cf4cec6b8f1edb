// What the main window hears from the native side: sync updates, Markdown files the system asks to
// open, saved quick captures, the window's focus (a refresh) and its close request, refused while
// local work would be lost unless the person confirms.

import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { kQuickCaptureSaved, kSystemOpenMarkdown, kWorkspaceSyncUpdated } from "../../client/events";
import { subscribeEvent } from "../../client/invoke";
import { isInsideShell } from "../../client/transport";
import { kWindowCloseRequested, windowClient } from "../../client/windowClient";
import { useEffect } from "react";
import { kCloseConfirmation, type WorkspaceStore } from "../workspaceStore";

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
      if (store.hasUnsavedWork() && !window.confirm(kCloseConfirmation)) return;
      void windowClient.destroy();
    });
    subscription.registered.then(() => windowClient.guardClose()).catch(() => undefined);
    return () => subscription.dispose();
  }, [store]);
}
