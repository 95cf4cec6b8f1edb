// The workspace store's parts each tell only their own listeners: an operation
// tells the parts whose state it changed, and every part's change reaches the
// workspace store's listeners as well.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import type { VersionedStore } from "../../shared/versionedStore";
import type { WorkspaceDocument } from "../../workspace/types";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";
import { fixtureBootstrap, fixtureDocument, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";

function doc(id: string, revision: number, extra: Partial<WorkspaceDocument> = {}): WorkspaceDocument {
  return fixtureDocument({ id, title: `标题 ${id}`, revision, updatedAt: `2026-12-0${revision}T00:00:00Z`, ...extra });
}

type Part = "list" | "editing" | "account" | "activity" | "shares" | "exportStatus";

function parts(store: WorkspaceStore): Record<Part, VersionedStore> {
  return {
    list: store.list,
    editing: store.editing,
    account: store.account,
    activity: store.activity,
    shares: store.shares,
    exportStatus: store.exportStatus,
  };
}

let shell: FakeShell;
let store: WorkspaceStore;
beforeEach(() => {
  shell = new FakeShell().install();
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  const documents = [doc("a", 1), doc("b", 2)];
  store.applyBootstrap(
    fixtureBootstrap({ documents: documents.map(fixtureSummary), activeDocument: documents[0]!, unreadLirraDocumentIds: ["b"] }),
  );
});
afterEach(() => installShellTransport(undefined));

/** Runs `change` and answers which parts and whether the workspace store told their listeners. */
async function told(change: (store: WorkspaceStore) => unknown): Promise<{ parts: Part[]; workspace: boolean }> {
  const heard = new Set<Part>();
  let workspace = false;
  const stops = Object.entries(parts(store)).map(([name, part]) => part.subscribe(() => heard.add(name as Part)));
  stops.push(store.subscribe(() => (workspace = true)));
  try {
    await change(store);
  } finally {
    for (const stop of stops) stop();
  }
  return { parts: [...heard].sort(), workspace };
}

describe("the workspace store's parts", () => {
  const cases: Array<[string, (store: WorkspaceStore) => unknown, Part[]]> = [
    ["an error banner", (store) => store.showError("失败"), ["activity"]],
    ["pending source work", (store) => store.addPendingSourceWork(1), ["activity"]],
    ["the notice dismissed", (store) => store.dismissNotice(), ["activity"]],
    ["a document accepted", (store) => store.acceptDocument(doc("a", 3, { title: "新" }), false), ["editing", "list"]],
    ["a title draft", (store) => store.setTitleDraft("a", "草稿"), ["editing"]],
    ["dirty blocks", (store) => store.setDirtyBlocks("a", ["b1"]), ["editing"]],
    [
      "the account followed",
      (store) => store.followAccount({ status: "guest", configured: false, logoutCleanupPending: false }, true),
      ["account"],
    ],
    [
      "a notebook created",
      (store) => {
        shell.answer("create_notebook", () => fixtureNotebook({ id: "n1", name: "笔记本" }));
        return store.createNotebook("笔记本");
      },
      ["activity", "list"],
    ],
  ];
  it.each(cases)("%s tells %j", async (_name, change, expected) => {
    const answer = await told(change);
    expect(answer.parts).toEqual(expected);
    expect(answer.workspace).toBe(true);
  });

  it("a title renamed tells the list once its answer is in, and the editing part throughout", async () => {
    shell.answer("rename_document", () => ({ document: doc("a", 3, { title: "新名" }), changeId: "c1" }));
    store.setTitleDraft("a", "新名");
    const answer = await told((store) => store.commitTitle("a"));
    expect(answer.parts).toEqual(["activity", "editing", "list"]);
    expect(store.editing.titleText()).toBe("新名");
    expect(store.editing.undoIds.get("a")).toBe("c1");
  });

  it("another document opened tells the editing part", async () => {
    shell.answer("get_document", () => doc("b", 2));
    const answer = await told((store) => store.openWorkspaceDocument("b", false));
    expect(answer.parts).toEqual(["activity", "editing", "list", "shares"]);
    expect(store.editing.openId).toBe("b");
  });

  it("a batch archived tells the activity, the records and the list, and leaves the archived open document", async () => {
    shell.answer("archive_documents", () => ({
      results: [{ document: doc("a", 3, { status: "archived" }), changeId: "c1" }],
    }));
    shell.answer("get_document", () => doc("b", 2));
    const answer = await told((store) => store.archiveDocuments(["a"]));
    expect(answer.parts).toEqual(["activity", "editing", "list", "shares"]);
    expect(store.activity.busy.size).toBe(0);
    expect(store.activity.batchBusy).toBe(false);
    expect(store.editing.openId).toBe("b");
    expect(store.list.summary("a")?.status).toBe("archived");
  });

  it("the account followed again unchanged tells nobody", async () => {
    const session = { status: "guest", configured: false, logoutCleanupPending: false } as const;
    store.followAccount(session, false);
    const answer = await told((store) => store.followAccount(session, false));
    expect(answer).toEqual({ parts: [], workspace: false });
  });

  it("a companion document opened is read in the list", async () => {
    shell.answer("open_document", () => doc("b", 2));
    const answer = await told((store) => store.openWorkspaceDocument("b"));
    expect(answer.parts).toContain("list");
    expect(store.list.unreadLirraIds.has("b")).toBe(false);
  });
});
