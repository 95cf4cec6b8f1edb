import { describe, expect, it } from "vitest";
import { workspaceUpdatePreparation } from "../../workspace/updatePreparation";
import { WorkspaceStore } from "../../workspace/workspaceStore";

describe("the main window's update preparation", () => {
  it("reads each kind of pending work from the store", () => {
    const cases: Array<[string, (store: WorkspaceStore) => void, { blocking: boolean; busy: boolean; unsaved: boolean }]> = [
      ["nothing", () => undefined, { blocking: false, busy: false, unsaved: false }],
      ["account transition", (store) => (store.accountChanging = true), { blocking: true, busy: false, unsaved: false }],
      ["export", (store) => store.exportStatus.setPhase("running"), { blocking: true, busy: false, unsaved: false }],
      ["rename", (store) => store.renamesInFlight.set("d", 1), { blocking: false, busy: true, unsaved: true }],
      ["finished rename", (store) => store.renamesInFlight.set("d", 0), { blocking: false, busy: false, unsaved: false }],
      ["busy document", (store) => store.busy.add("d"), { blocking: false, busy: true, unsaved: true }],
      ["source work", (store) => (store.pendingSourceWork = 1), { blocking: false, busy: true, unsaved: true }],
      ["title draft", (store) => store.titleDrafts.set("d", "t"), { blocking: false, busy: false, unsaved: true }],
      ["failed save", (store) => store.failedSaves.add("d"), { blocking: false, busy: false, unsaved: true }],
    ];
    for (const [name, arrange, expected] of cases) {
      const store = new WorkspaceStore();
      arrange(store);
      const prep = workspaceUpdatePreparation(store, async () => null);
      expect({ blocking: prep.blockingOperation(), busy: prep.busy(), unsaved: prep.unsaved() }, name).toEqual(expected);
    }
  });

  it("asks the quick-capture status whether a draft is open", async () => {
    const store = new WorkspaceStore();
    expect(await workspaceUpdatePreparation(store, async () => ({ sessionActive: true })).quickCaptureDraftOpen()).toBe(true);
    expect(await workspaceUpdatePreparation(store, async () => ({ sessionActive: false })).quickCaptureDraftOpen()).toBe(false);
  });

  it("shows refusals in the store's error banner", () => {
    const store = new WorkspaceStore();
    workspaceUpdatePreparation(store, async () => null).showError("x");
    expect(store.errorBanner).toBe("x");
  });
});
