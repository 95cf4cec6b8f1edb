// The main window's answers to the update button's preparation: the
// workspace store's pending work and the quick-capture panel's session.

import { workspaceCommandClient } from "../client/workspaceCommandClient";
import type { UpdatePreparation } from "../update/updatePress";
import type { WorkspaceStore } from "./workspaceStore";

function anyRenames(store: WorkspaceStore): boolean {
  return [...store.renamesInFlight.values()].some((count) => count > 0);
}

function storeBusy(store: WorkspaceStore): boolean {
  return store.pendingOperations > 0 || store.pendingSourceWork > 0 || store.inFlight.size > 0 || anyRenames(store) || store.busy.size > 0;
}

export function workspaceUpdatePreparation(
  store: WorkspaceStore,
  quickCaptureStatus: () => Promise<unknown> = () => workspaceCommandClient.quickCaptureStatus(),
): UpdatePreparation {
  return {
    blockingOperation: () => store.accountChanging || store.exportPhase !== "idle",
    saveOpenDocument: async () => {
      // What a document gone elsewhere held unsaved is stored in a copy of its own first.
      await store.keepStrandedTexts();
      const id = store.openId;
      if (id === null || store.cache.get(id)?.status !== "active") return true;
      await store.commitTitle(id);
      return store.hooks.flushPendingEdits ? store.hooks.flushPendingEdits() : true;
    },
    settle: async () => {
      await Promise.all([...store.chains.values()].map((chain) => chain.catch(() => undefined)));
      // A save refused because its document went elsewhere meanwhile leaves its text to a copy.
      await store.keepStrandedTexts().catch(() => undefined);
    },
    busy: () => storeBusy(store),
    quickCaptureDraftOpen: async () => {
      const status = (await quickCaptureStatus()) as { sessionActive?: unknown } | null;
      return status?.sessionActive === true;
    },
    unsaved: () => store.hasUnsavedWork() || storeBusy(store) || store.failedSaves.size > 0,
    showError: (message) => store.showError(message),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}
