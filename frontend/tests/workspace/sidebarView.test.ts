// The sidebar's selections of the workspace store: a change the sidebar does
// not show keeps the last reading (so it does not render again); a document
// changed in place, a busy mark or a companion's unread mark gives a new one.

import { describe, expect, it } from "vitest";
import { selectSidebarLists, selectSidebarMarks } from "../../workspace/sidebarView";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { selectedReader, shallowEqual } from "../../shared/storeSelector";
import type { WorkspaceDocument } from "../../workspace/types";
import { fixtureBootstrap, fixtureDocument, fixtureSummary } from "../support/recordFixtures";

function doc(id: string, revision: number, extra: Partial<WorkspaceDocument> = {}): WorkspaceDocument {
  return fixtureDocument({ id, title: `标题 ${id}`, revision, updatedAt: `2026-12-0${revision}T00:00:00Z`, ...extra });
}

function bootstrapped(): WorkspaceStore {
  const store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  const documents = [doc("a", 1), doc("b", 2)];
  store.applyBootstrap(
    fixtureBootstrap({ documents: documents.map(fixtureSummary), activeDocument: documents[0]!, unreadLirraDocumentIds: ["b"] }),
  );
  return store;
}

describe("the sidebar's selections", () => {
  const changes: Array<[string, (store: WorkspaceStore) => void, { lists: boolean; marks: boolean }]> = [
    ["an error banner", (store) => store.showError("失败"), { lists: false, marks: false }],
    ["pending source work", (store) => store.addPendingSourceWork(1), { lists: false, marks: false }],
    ["a document accepted in place", (store) => store.acceptDocument(doc("a", 3, { title: "新" }), false), { lists: true, marks: false }],
    [
      "a document marked busy",
      (store) => {
        store.busy.add("a");
        store.changed();
      },
      { lists: false, marks: true },
    ],
    [
      "a companion document read",
      (store) => {
        store.unreadLirraIds.delete("b");
        store.changed();
      },
      { lists: false, marks: true },
    ],
  ];
  it.each(changes)("%s", (_name, change, renews) => {
    const store = bootstrapped();
    const lists = selectedReader(store, selectSidebarLists, shallowEqual);
    const marks = selectedReader(store, selectSidebarMarks, shallowEqual);
    const [listsBefore, marksBefore] = [lists(), marks()];
    change(store);
    expect(lists() !== listsBefore).toBe(renews.lists);
    expect(marks() !== marksBefore).toBe(renews.marks);
  });

  it("reads the document list as it is after a change in place", () => {
    const store = bootstrapped();
    const lists = selectedReader(store, selectSidebarLists, shallowEqual);
    expect(lists().documents.map((entry) => entry.id)).toEqual(["b", "a"]);
    store.acceptDocument(doc("a", 3), false);
    expect(lists().documents.map((entry) => [entry.id, entry.revision])).toEqual([
      ["a", 3],
      ["b", 2],
    ]);
  });
});
