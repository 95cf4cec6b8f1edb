import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import type { BootstrapData, DocumentSummary, MutationResult, WorkspaceDocument } from "../../workspace/types";
import { kStillShared } from "../../workspace/shareState";
import { kUnsavedBeforeLifecycle, WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";
import { signedInSessionFixture } from "../support/accountFixtures";
import { fixtureBlock, fixtureBootstrap, fixtureDocument, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";

function doc(id: string, revision: number, extra: Partial<WorkspaceDocument> = {}): WorkspaceDocument {
  return fixtureDocument({ id, title: `标题 ${id}`, revision, updatedAt: `2026-12-0${revision % 10}T00:00:00Z`, ...extra });
}

function summary(document: WorkspaceDocument): DocumentSummary {
  return fixtureSummary(document);
}

function bootstrap(documents: WorkspaceDocument[], active = documents[0]!): BootstrapData {
  return fixtureBootstrap({ documents: documents.map(summary), activeDocument: active });
}

/** A promise with its resolver, to hold an answer back. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

let shell: FakeShell;
let store: WorkspaceStore;
beforeEach(() => {
  shell = new FakeShell().install();
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
});
afterEach(() => installShellTransport(undefined));

describe("acceptDocument", () => {
  const cases: Array<[string, number, number, boolean]> = [
    ["an older revision is refused", 5, 4, false],
    ["the same revision is accepted", 5, 5, true],
    ["a newer revision is accepted", 5, 6, true],
  ];
  it.each(cases)("%s", (_name, known, offered, accepted) => {
    store.acceptDocument(doc("a", known, { title: "旧" }), true);
    expect(store.acceptDocument(doc("a", offered, { title: "新" }), true)).toBe(accepted);
    expect(store.openDocument!.title).toBe(accepted ? "新" : "旧");
    expect(store.knownRevisions.get("a")).toBe(Math.max(known, offered));
    expect(store.documents).toHaveLength(1);
  });

  it("keeps the objects of the blocks a newer answer brings unchanged", () => {
    const block = (id: string, hash: string) => fixtureBlock({ id, content: id, contentHash: hash });
    store.acceptDocument(doc("a", 1, { blocks: [block("b1", "h1"), block("b2", "h2")] }), true);
    const [first, second] = store.openDocument!.blocks;
    store.acceptDocument(doc("a", 2, { blocks: [block("b1", "h1"), block("b2", "h2x")] }), true);
    expect(store.openDocument!.revision).toBe(2);
    expect(store.openDocument!.blocks[0]).toBe(first);
    expect(store.openDocument!.blocks[1]).not.toBe(second);
    expect(store.cache.get("a")).toBe(store.openDocument);
  });
});

describe("refresh", () => {
  it("keeps a higher local revision of a summary and drops ids no longer listed", () => {
    const local = [summary(doc("a", 7)), summary(doc("b", 2)), summary(doc("gone", 1))];
    const answered = [summary(doc("a", 6, { title: "远端" })), summary(doc("b", 3, { title: "远端 b" }))];
    const merged = WorkspaceStore.mergeSummaries(local, answered);
    expect(merged.map((entry) => [entry.id, entry.revision])).toStrictEqual([
      ["a", 7],
      ["b", 3],
    ]);
  });

  it("does not replace the open document with a lower listed revision, and re-reads a newer clean one", async () => {
    const a = doc("a", 3);
    store.applyBootstrap(bootstrap([a, doc("b", 1)]));
    store.acceptDocument(doc("a", 4, { title: "本地" }), true);
    shell.answer("bootstrap_workspace", () => bootstrap([doc("a", 3), doc("b", 2)], a));
    await store.refresh();
    expect(store.openDocument!.title).toBe("本地");
    expect(shell.commands()).not.toContain("get_document");

    shell.answer("bootstrap_workspace", () => bootstrap([doc("a", 5), doc("b", 2)], a));
    shell.answer("get_document", () => doc("a", 5, { title: "远端" }));
    await store.refresh();
    expect(store.openDocument!.title).toBe("远端");
  });

  it("follows a share a background round changed on the open document without reopening it", async () => {
    const a = doc("a", 2);
    const active = {
      documentId: "a",
      status: "active",
      url: "https://share.example/s/t",
      publishedRevision: 2,
      publishedAt: "2026-12-01T00:00:00Z",
      hasUnpublishedChanges: false,
    };
    store.applyBootstrap({ ...bootstrap([a]), sharedDocumentIds: ["a"] });
    shell.answer("get_document_share", () => active);
    await store.shares.loadOpenShare();
    expect(store.openShare?.url).toBe(active.url);
    const reads = () => shell.commands().filter((command) => command === "get_document_share").length;

    // A focus refresh with nothing changed reads no share state.
    shell.answer("bootstrap_workspace", () => ({ ...bootstrap([a]), sharedDocumentIds: ["a"] }));
    await store.refresh();
    expect(reads()).toBe(1);

    // The round withdrew the share: the list no longer holds it, and the control follows.
    shell.answer("bootstrap_workspace", () => ({ ...bootstrap([a]), sharedDocumentIds: [] }));
    shell.answer("get_document_share", () => ({ ...active, status: "revoked", url: undefined }));
    await store.refreshAfterSyncRound();
    expect(store.openShare?.status).toBe("revoked");
    expect(store.openShare?.url).toBeUndefined();

    // Found public again but under a link not known here: still listed, the link is gone.
    shell.answer("bootstrap_workspace", () => ({ ...bootstrap([a]), sharedDocumentIds: ["a"] }));
    shell.answer("get_document_share", () => ({ ...active, url: undefined }));
    await store.refreshAfterSyncRound();
    expect(store.openShare?.status).toBe("active");
    expect(store.openShare?.url).toBeUndefined();

    // A focus refresh whose list disagrees with the control reads the state again.
    shell.answer("bootstrap_workspace", () => ({ ...bootstrap([a]), sharedDocumentIds: [] }));
    shell.answer("get_document_share", () => null);
    const before = reads();
    await store.refresh();
    expect(reads()).toBe(before + 1);
    expect(store.openShare).toBeNull();
  });

  it("reloads the page when another workspace answers", async () => {
    let reloaded = 0;
    store = new WorkspaceStore({ nextFrame: () => Promise.resolve(), reload: () => (reloaded += 1) });
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    shell.answer("bootstrap_workspace", () => ({
      ...bootstrap([doc("a", 1)]),
      workspace: { ...bootstrap([doc("a", 1)]).workspace, id: "w2" },
    }));
    await store.refresh();
    expect(reloaded).toBe(1);
  });
});

describe("runDocumentMutation", () => {
  it("runs one document's mutations one after another and other documents alongside", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1), doc("b", 1)]));
    store.acceptDocument(doc("b", 1), false);
    const order: string[] = [];
    const first = deferred<MutationResult>();
    const a1 = store.runDocumentMutation("a", () => {
      order.push("a1 start");
      return first.promise;
    });
    const a2 = store.runDocumentMutation("a", (document) => {
      order.push(`a2 start at revision ${document.revision}`);
      return Promise.resolve({ document: doc("a", 3), changeId: "c2" });
    });
    const b1 = store.runDocumentMutation("b", () => {
      order.push("b1 start");
      return Promise.resolve({ document: doc("b", 2), changeId: "cb" });
    });
    await b1;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(order).toStrictEqual(["a1 start", "b1 start"]);
    expect(store.saveState("a")).toBe("saving");
    first.resolve({ document: doc("a", 2), changeId: "c1" });
    await Promise.all([a1, a2]);
    expect(order).toStrictEqual(["a1 start", "b1 start", "a2 start at revision 2"]);
    expect(store.undoIds.get("a")).toBe("c2");
    expect(store.saveState("a")).toBe("saved");
  });

  it("a failure leaves the save state error until the next mutation ends", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    await store.runDocumentMutation("a", () => Promise.reject({ code: "LOCAL_STORAGE_ERROR", message: "写入失败" }));
    expect(store.saveState("a")).toBe("error");
    expect(store.errorBanner).toBe("写入失败");
    await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", 2), changeId: "c" }));
    expect(store.saveState("a")).toBe("saved");
  });

  it("settles a document for archiving only while something of it is unsaved, not after a failure that left nothing", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    await store.runDocumentMutation("a", () => Promise.reject({ code: "LOCAL_STORAGE_ERROR", message: "写入失败" }));
    expect(store.saveState("a")).toBe("error");
    // The failure left no draft: nothing is unsaved, the banner keeps telling the failure.
    expect(await store.settleDocumentEdits("a")).toBe(true);
    expect(store.errorBanner).toBe("写入失败");
    const unsaved: [string, () => void, () => void][] = [
      ["a block's draft", () => store.setDirtyBlocks("a", ["b1"]), () => store.setDirtyBlocks("a", [])],
      ["a title draft", () => store.setTitleDraft("a", "新标题"), () => store.titleDrafts.delete("a")],
      ["a rename on its way", () => store.renamesInFlight.set("a", 1), () => store.renamesInFlight.delete("a")],
      ["input held by the editor", () => store.setHeldInput("a", true), () => store.setHeldInput("a", false)],
    ];
    for (const [what, make, drop] of unsaved) {
      make();
      expect(await store.settleDocumentEdits("a"), what).toBe(false);
      expect(store.errorBanner, what).toBe(kUnsavedBeforeLifecycle);
      drop();
      expect(await store.settleDocumentEdits("a"), what).toBe(true);
    }
  });

  it("fetches an uncached document before mutating it", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1), doc("b", 4)]));
    shell.answer("get_document", () => doc("b", 4));
    let seen = -1;
    await store.runDocumentMutation("b", (document) => {
      seen = document.revision;
      return undefined;
    });
    expect(seen).toBe(4);
  });
});

describe("titles", () => {
  const cases: Array<[string, string, string[]]> = [
    ["spaces only restore the stored title", "   ", []],
    ["the stored title sends nothing", "标题 a", []],
    ["a new title is trimmed and sent", "  新标题 ", ["rename_document"]],
  ];
  it.each(cases)("%s", async (_name, typed, sent) => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    shell.answer("rename_document", (body) => ({ document: doc("a", 2, { title: (body as { title: string }).title }), changeId: "r" }));
    store.setTitleDraft("a", typed);
    await store.commitTitle("a");
    expect(shell.commands()).toStrictEqual(sent);
    expect(store.titleDrafts.has("a")).toBe(false);
    if (sent.length > 0) expect(store.titleText()).toBe("新标题");
    else expect(store.titleText()).toBe("标题 a");
  });
});

describe("files opened from the operating system", () => {
  it("five failures name three and count the other two", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    let batches = 0;
    shell.answer("import_pending_markdown_files", () =>
      batches++ === 0
        ? {
            batchId: "b1",
            workspaceId: "w1",
            results: [
              { fileName: "ok.md", document: doc("n", 1, { title: "ok" }) },
              ...["1.md", "2.md", "3.md", "4.md", "5.md"].map((fileName) => ({ fileName, error: "无法读取" })),
            ],
          }
        : null,
    );
    shell.answer("acknowledge_pending_markdown_files", () => true);
    await store.importPendingMarkdownFiles();
    expect(store.errorBanner).toBe("部分 Markdown 文件打开失败：“1.md”：无法读取；“2.md”：无法读取；“3.md”：无法读取；另有 2 个文件。");
    expect(store.openId).toBe("n");
    // The import's answer is the document: it is shown as it came, not read again.
    expect(store.openDocument?.title).toBe("ok");
    expect(shell.commands()).not.toContain("get_document");
    expect(shell.lastBody("acknowledge_pending_markdown_files")).toStrictEqual({ batchId: "b1", expectedWorkspaceId: "w1" });
  });

  it("an import on its way counts for the close question until the native side answers", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    let answer: (batch: null) => void = () => undefined;
    shell.answer("import_pending_markdown_files", () => new Promise((resolve) => (answer = resolve)));
    const importing = store.importPendingMarkdownFiles();
    await vi.waitFor(() => expect(shell.commands()).toContain("import_pending_markdown_files"));
    expect(store.hasUnsavedWork()).toBe(true);
    answer(null);
    await importing;
    expect(store.hasUnsavedWork()).toBe(false);
  });

  const failures: Array<[string, unknown, unknown, string]> = [
    [
      "a document of another workspace",
      { batchId: "b", workspaceId: "w1", results: [{ fileName: "x.md", document: doc("x", 1, { workspaceId: "w9" }) }] },
      true,
      "Markdown 文件打开失败：Markdown 文件打开结果不属于当前工作区，请重试。",
    ],
    [
      "a refused acknowledgement",
      { batchId: "b", workspaceId: "w1", results: [{ fileName: "x.md", document: doc("x", 1) }] },
      false,
      "Markdown 文件打开失败：Markdown 文件打开结果确认失败，请重试。",
    ],
  ];
  it.each(failures)("%s fails the loop", async (_name, batch, acknowledged, message) => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    shell.answer("import_pending_markdown_files", () => batch);
    shell.answer("acknowledge_pending_markdown_files", () => acknowledged);
    await store.importPendingMarkdownFiles();
    expect(store.errorBanner).toBe(message);
  });
});

describe("quick-capture updates", () => {
  interface Case {
    name: string;
    open: boolean;
    dirty: boolean;
    known: number;
    update: { revision: number; undo?: string };
    fetched: number;
    merged: boolean;
    shownRevision: number;
    undo: string | undefined;
  }
  const cases: Case[] = [
    {
      name: "equal revisions, open and clean: the update's undo id",
      open: true,
      dirty: false,
      known: 2,
      update: { revision: 3, undo: "q1" },
      fetched: 3,
      merged: true,
      shownRevision: 3,
      undo: "q1",
    },
    {
      name: "equal revisions without an undo id forget it",
      open: false,
      dirty: false,
      known: 2,
      update: { revision: 3 },
      fetched: 3,
      merged: true,
      shownRevision: 2,
      undo: undefined,
    },
    {
      name: "a higher fetched revision not known before forgets the undo id",
      open: true,
      dirty: false,
      known: 2,
      update: { revision: 3, undo: "q1" },
      fetched: 4,
      merged: true,
      shownRevision: 4,
      undo: undefined,
    },
    {
      name: "a higher fetched revision already known keeps it",
      open: true,
      dirty: false,
      known: 4,
      update: { revision: 3, undo: "q1" },
      fetched: 4,
      merged: true,
      shownRevision: 4,
      undo: "old",
    },
    {
      name: "a lower fetched revision stays pending",
      open: true,
      dirty: false,
      known: 2,
      update: { revision: 5, undo: "q1" },
      fetched: 4,
      merged: false,
      shownRevision: 2,
      undo: "old",
    },
    {
      name: "open but dirty: cached, text kept, undo cleared",
      open: true,
      dirty: true,
      known: 2,
      update: { revision: 3, undo: "q1" },
      fetched: 3,
      merged: true,
      shownRevision: 2,
      undo: undefined,
    },
    {
      name: "refused by the revision guard still counts as merged",
      open: true,
      dirty: false,
      known: 6,
      update: { revision: 3, undo: "q1" },
      fetched: 4,
      merged: true,
      shownRevision: 6,
      undo: "old",
    },
  ];
  it.each(cases)("$name", (c) => {
    store.applyBootstrap(bootstrap([doc("other", 1), doc("a", c.known)], c.open ? doc("a", c.known) : doc("other", 1)));
    store.undoIds.set("a", "old");
    if (c.dirty) store.setDirtyBlocks("a", ["b1"]);
    const merged = store.mergeQuickCaptureUpdate(
      { documentId: "a", documentRevision: c.update.revision, latestUndoableChangeId: c.update.undo ?? null },
      doc("a", c.fetched),
    );
    expect(merged).toBe(c.merged);
    expect(store.undoIds.get("a")).toBe(c.undo);
    if (c.open) expect(store.openDocument!.revision).toBe(c.shownRevision);
    if (c.merged && c.fetched >= c.known) expect(store.cache.get("a")!.revision).toBe(c.fetched);
  });

  it("acknowledges a merged update and leaves a refused one pending", async () => {
    store.applyBootstrap(bootstrap([doc("a", 2)]));
    shell.answer("peek_quick_capture_update", () => ({ documentId: "a", documentRevision: 3, latestUndoableChangeId: null }));
    shell.answer("get_document", () => doc("a", 2));
    shell.answer("ack_quick_capture_update", () => true);
    await store.checkQuickCaptureUpdate();
    expect(shell.commands()).not.toContain("ack_quick_capture_update");
    shell.answer("get_document", () => doc("a", 3));
    await store.checkQuickCaptureUpdate();
    expect(shell.lastBody("ack_quick_capture_update")).toStrictEqual({ documentId: "a", documentRevision: 3 });
    expect(store.errorBanner).toBeNull();
  });
});

describe("lifecycle", () => {
  // Each change of a document's place refused once (a full disk), then tried again by the person.
  const refusedThenRetried: [string, "active" | "archived", string, (id: string) => Promise<boolean>, string][] = [
    ["archive", "active", "archive_document", (id) => store.archiveDocument(id), "archived"],
    ["move to the bin", "active", "delete_document", (id) => store.deleteDocument(id), "deleted"],
    ["restore", "archived", "restore_document", (id) => store.restoreDocument(id), "active"],
  ];
  it.each(refusedThenRetried)(
    "a refused %s is told in the banner, leaves no unsaved state and runs at the next try",
    async (_name, from, command, run, to) => {
      const docs = [doc("a", 1, { status: from }), doc("b", 1)];
      store.applyBootstrap(bootstrap(docs, docs[0]));
      shell.answer("get_document_share", () => null);
      shell.answer("get_document", (body) => docs.find((entry) => entry.id === (body as { documentId: string }).documentId));
      let full = true;
      shell.answer(command, () => {
        if (full) throw { code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。" };
        return { document: doc("a", 2, { status: to as WorkspaceDocument["status"] }), changeId: "c" };
      });
      expect(await run("a")).toBe(false);
      expect(store.errorBanner).toBe("本地数据操作未完成，请重试。");
      expect(store.saveState("a")).toBe("saved");
      expect(store.cache.get("a")!.status).toBe(from);
      full = false;
      expect(await run("a")).toBe(true);
      expect(store.errorBanner).toBeNull();
      expect(store.cache.get("a")!.status).toBe(to);
      expect(shell.commands().filter((name) => name === command)).toHaveLength(2);
    },
  );

  it("deleting the open document opens the active one that took its place", async () => {
    const docs = [doc("a", 3), doc("b", 2), doc("c", 1)];
    store.applyBootstrap(bootstrap(docs, docs[1]));
    shell.answer("get_document_share", () => null);
    shell.answer("delete_document", () => ({
      document: doc("b", 3, { status: "deleted", updatedAt: "2026-12-01T00:00:00Z" }),
      changeId: "d",
    }));
    shell.answer("get_document", (body) => docs.find((entry) => entry.id === (body as { documentId: string }).documentId));
    expect(await store.deleteDocument("b")).toBe(true);
    expect(store.openId).toBe("c");
    expect(store.notice).toStrictEqual({ documentId: "b", title: "标题 b", kind: "deleted" });
  });

  it("deleting the only active document shows no document", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    shell.answer("get_document_share", () => null);
    shell.answer("delete_document", () => ({ document: doc("a", 2, { status: "deleted" }), changeId: "d" }));
    await store.deleteDocument("a");
    expect(store.openId).toBeNull();
  });

  it("a guest cannot delete a publicly shared document", async () => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1)]), sharedDocumentIds: ["a"] });
    store.session = { status: "guest", configured: false, logoutCleanupPending: false };
    shell.answer("get_document_share", () => ({
      documentId: "a",
      status: "active",
      publishedRevision: 1,
      publishedAt: "2026-12-01T00:00:00Z",
      hasUnpublishedChanges: false,
    }));
    expect(await store.deleteDocument("a")).toBe(false);
    expect(store.errorBanner).toBe(kStillShared);
    expect(shell.commands()).not.toContain("delete_document");
  });

  it("archiving with an unsaved title draft changes nothing", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    store.setTitleDraft("a", "未提交");
    expect(await store.settleDocumentEdits("a")).toBe(false);
    expect(store.errorBanner).toBe(kUnsavedBeforeLifecycle);
  });

  it("purge removes the documents and every per-document entry", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1), doc("t", 1, { status: "deleted" })]));
    store.acceptDocument(doc("t", 1, { status: "deleted" }), false);
    store.undoIds.set("t", "x");
    store.notice = { documentId: "t", title: "t", kind: "deleted" };
    shell.answer("purge_documents", () => [{ schemaVersion: 1, purgeId: "p", documentId: "t", purgedAt: "2026-12-13T00:00:00Z" }]);
    expect(await store.purgeDocuments(["t", "a"])).toBe(true);
    expect(shell.lastBody("purge_documents")).toStrictEqual({ documentIds: ["t"] });
    expect(store.documents.map((entry) => entry.id)).toStrictEqual(["a"]);
    expect(store.cache.has("t") || store.knownRevisions.has("t") || store.undoIds.has("t")).toBe(false);
    expect(store.notice).toBeNull();
  });

  describe("the document asked for last is the one shown, whatever answers first", () => {
    // X is open; A is asked for, then `then`, before A's answer (or, with input held in X, before
    // that input has landed).
    const cases: Array<[string, { readonly then: string; readonly held: boolean; readonly shown: string; readonly aRead: boolean }]> = [
      ["A then B before A answers", { then: "b", held: false, shown: "b", aRead: true }],
      ["A then back to X before A answers", { then: "x", held: false, shown: "x", aRead: true }],
      ["A then B while input typed into X lands", { then: "b", held: true, shown: "b", aRead: false }],
      ["A then back to X while input typed into X lands", { then: "x", held: true, shown: "x", aRead: false }],
    ];
    it.each(cases)("%s", async (_name, { then, held, shown, aRead }) => {
      store.applyBootstrap(bootstrap([doc("x", 1), doc("a", 1), doc("b", 1)]));
      const slowA = deferred<unknown>();
      shell.answer("get_document", (body) => {
        const id = (body as { documentId: string }).documentId;
        return id === "a" ? slowA.promise : doc(id, 2);
      });
      const landed = deferred<boolean>();
      if (held) {
        store.attachEditor(
          { requestFocus: () => undefined, flushPendingEdits: () => landed.promise, revealBlock: () => undefined, realizeRow: () => null },
          "x",
        );
        store.setHeldInput("x", true);
      }
      const openA = store.openWorkspaceDocument("a");
      // The next click is a task of its own: what the first one started has run by then.
      await new Promise((resolve) => setTimeout(resolve));
      const openThen = store.openWorkspaceDocument(then);
      if (held) {
        store.setHeldInput("x", false);
        landed.resolve(true);
      }
      await openThen;
      slowA.resolve(doc("a", 2, { title: "A 的新版本" }));
      await openA;
      expect(store.openId).toBe(shown);
      expect(store.openDocument!.id).toBe(shown);
      // A read that answered late is kept, not shown; a document passed over while it waited for the held input is not read.
      const reads = shell.calls
        .filter((call) => call.command === "get_document")
        .map((call) => (call.body as { documentId: string }).documentId);
      expect(reads.includes("a")).toBe(aRead);
      if (aRead) expect(store.cache.get("a")!.title).toBe("A 的新版本");
      expect(store.errorBanner).toBeNull();
    });
  });

  describe("opening a document at a block", () => {
    const withBlocks = (id: string, revision: number) =>
      doc(id, revision, { blocks: [fixtureBlock({ id: `${id}-1` }), fixtureBlock({ id: `${id}-2` })] });
    /** An editor attached for `documentId`, recording what it was asked to show. */
    const editor = (documentId: string, shown: string[]) =>
      store.attachEditor(
        {
          requestFocus: () => undefined,
          flushPendingEdits: () => Promise.resolve(true),
          revealBlock: (id) => shown.push(`${documentId}:${id}`),
          realizeRow: () => null,
        },
        documentId,
      );

    it("shows the block once the editor of the opened document is attached, not the one before", async () => {
      store.applyBootstrap(bootstrap([withBlocks("x", 1), withBlocks("a", 1)]));
      const shown: string[] = [];
      editor("x", shown);
      shell.answer("get_document", () => withBlocks("a", 2));
      await store.openDocumentAt("a", "a-2");
      expect(shown).toStrictEqual([]);
      store.attachEditor(null);
      editor("a", shown);
      editor("a", shown);
      expect(shown).toStrictEqual(["a:a-2"]);
    });

    it("shows it at once in the document already open", async () => {
      store.applyBootstrap(bootstrap([withBlocks("a", 1)]));
      const shown: string[] = [];
      editor("a", shown);
      await store.openDocumentAt("a", "a-2");
      expect(shown).toStrictEqual(["a:a-2"]);
      expect(shell.commands().filter((command) => command === "open_document" || command === "get_document")).toStrictEqual([]);
    });

    const dropped: Array<[string, (shown: string[]) => Promise<void>]> = [
      [
        "another document opened before the answer",
        async () => {
          const slow = deferred<unknown>();
          shell.answer("get_document", (body) => ((body as { documentId: string }).documentId === "a" ? slow.promise : withBlocks("b", 2)));
          const opening = store.openDocumentAt("a", "a-2");
          await store.openWorkspaceDocument("b");
          slow.resolve(withBlocks("a", 2));
          await opening;
        },
      ],
      [
        "a block no longer in the document",
        async () => {
          shell.answer("get_document", () => withBlocks("a", 2));
          await store.openDocumentAt("a", "deleted-block");
        },
      ],
      [
        "a failed open",
        async () => {
          shell.answer("get_document", () => Promise.reject({ code: "DOCUMENT_NOT_FOUND", message: "文档不存在" }));
          await store.openDocumentAt("a", "a-2");
        },
      ],
    ];
    it.each(dropped)("shows nothing after %s", async (_what, act) => {
      store.applyBootstrap(bootstrap([withBlocks("x", 1), withBlocks("a", 1), withBlocks("b", 1)]));
      const shown: string[] = [];
      await act(shown);
      for (const id of ["a", "b", "x"]) editor(id, shown);
      expect(shown).toStrictEqual([]);
    });
  });

  it("undo refused as no longer the latest shows no banner and re-reads the document", async () => {
    store.applyBootstrap(bootstrap([doc("a", 2)]));
    store.undoIds.set("a", "c1");
    shell.answer("undo_change", () => Promise.reject({ code: "NOT_LATEST_CHANGE", message: "只能撤销最新的修改" }));
    shell.answer("get_document", () => doc("a", 3));
    await store.undo("a");
    expect(store.errorBanner).toBeNull();
    expect(store.undoIds.has("a")).toBe(false);
    expect(store.openDocument!.revision).toBe(3);
  });

  it("undo has one level: the change of the last answer from this window, forgotten once undone; opening asks the store for none", async () => {
    store.applyBootstrap(bootstrap([doc("a", 3), doc("b", 1)]));
    // Neither start-up nor opening a document makes a change undoable.
    shell.answer("get_document", (body) => ((body as { documentId: string }).documentId === "a" ? doc("a", 3) : doc("b", 1)));
    await store.openWorkspaceDocument("b", false);
    await store.openWorkspaceDocument("a", false);
    expect(store.canUndo()).toBe(false);
    for (const [revision, changeId] of [
      [4, "c1"],
      [5, "c2"],
      [6, "c3"],
    ] as const)
      await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", revision), changeId }));
    expect(store.undoIds.get("a")).toBe("c3");
    const undone: string[] = [];
    shell.answer("undo_change", (body) => {
      undone.push((body as { changeId: string }).changeId);
      return { document: doc("a", 7), changeId: "u1" };
    });
    await store.undo("a");
    expect(store.canUndo()).toBe(false);
    // A second undo needs a new change.
    await store.undo("a");
    expect(undone).toStrictEqual(["c3"]);
    expect(store.openDocument!.revision).toBe(7);
    expect(store.saveState("a")).toBe("saved");
    expect(shell.commands().filter((name) => name !== "undo_change" && name !== "get_document")).toStrictEqual([]);
    await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", 8), changeId: "c4" }));
    expect(store.canUndo()).toBe(true);
  });

  it("undo waits for what the editor still has on its way, and a change stored while it runs stays the one to undo", async () => {
    store.applyBootstrap(bootstrap([doc("a", 3)]));
    store.acceptDocument(doc("a", 3), true);
    await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", 4), changeId: "c1" }));
    // The editor holds a replacement waiting for a save: undo takes the change id only once it went.
    const editorWork = deferred<void>();
    const order: string[] = [];
    store.attachEditor(
      {
        requestFocus: () => undefined,
        flushPendingEdits: async () => true,
        revealBlock: () => undefined,
        realizeRow: () => null,
        settleEditor: async () => {
          order.push("editor settling");
          await editorWork.promise;
          order.push("editor settled");
        },
      },
      "a",
    );
    const undoAnswer = deferred<MutationResult>();
    shell.answer("undo_change", (body) => {
      order.push(`undo ${(body as { changeId: string }).changeId}`);
      return undoAnswer.promise;
    });
    const undoing = store.undo("a");
    // The undo is waiting on the editor, and nothing went to the store yet.
    await vi.waitFor(() => expect(order).toStrictEqual(["editor settling"]));
    expect(shell.commands()).not.toContain("undo_change");
    await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", 5), changeId: "c2" }));
    editorWork.resolve();
    await vi.waitFor(() => expect(order).toStrictEqual(["editor settling", "editor settled", "undo c2"]));
    // A save answered while the undo is on its way: its change is the latest, and stays undoable.
    await store.runDocumentMutation("a", () => Promise.resolve({ document: doc("a", 7), changeId: "c3" }));
    undoAnswer.resolve({ document: doc("a", 6), changeId: "u1" });
    await undoing;
    expect(store.undoIds.get("a")).toBe("c3");
    expect(store.openDocument!.revision).toBe(7);
  });

  it("deleting a notebook leaves its documents uncategorized", async () => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1, { notebookId: "n" })]), notebooks: [fixtureNotebook({ id: "n", name: "计划" })] });
    shell.answer("delete_notebook", () => ({ notebook: fixtureNotebook({ id: "n", name: "计划" }), affectedDocumentCount: 1 }));
    expect(await store.deleteNotebook("n")).toBe(true);
    expect(store.notebooks).toStrictEqual([]);
    expect(store.documents[0]!.notebookId).toBeUndefined();
    expect(store.openDocument!.notebookId).toBeUndefined();
  });
});

describe("closing the window", () => {
  const cases: Array<[string, (store: WorkspaceStore) => void, boolean]> = [
    ["nothing pending", () => undefined, false],
    ["a title draft", (store) => store.setTitleDraft("a", "草稿"), true],
    ["a dirty block", (store) => store.setDirtyBlocks("a", ["b1"]), true],
    ["an operation pending", (store) => (store.pendingOperations = 1), true],
    ["source work pending", (store) => (store.pendingSourceWork = 1), true],
    ["a mutation in flight", (store) => store.inFlight.set("a", 1), true],
    ["a notebook's name being typed", (store) => store.setNotebookNameDraft("n", "新计划"), true],
    ["a notebook's name typed back to its own", (store) => store.setNotebookNameDraft("n", " 计划 "), false],
    ["a notebook's name typed blank", (store) => store.setNotebookNameDraft("n", "  "), false],
    [
      "a notebook's rename field done",
      (store) => (store.setNotebookNameDraft("n", "新计划"), store.setNotebookNameDraft("n", null)),
      false,
    ],
    ["the quick-capture panel's draft", (store) => (store.quickCaptureDraftOpen = true), true],
  ];
  it.each(cases)("%s: asks first = %s", (_name, arrange, asks) => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1)]), notebooks: [fixtureNotebook({ id: "n", name: "计划" })] });
    arrange(store);
    expect(store.hasUnsavedWork()).toBe(asks);
  });

  it("a quick-capture draft is the panel's to refuse an account change with, not the window's", () => {
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    store.quickCaptureDraftOpen = true;
    expect(store.hasLocalWorkForAccountChange()).toBe(false);
    store.setTitleDraft("a", "草稿");
    expect(store.hasLocalWorkForAccountChange()).toBe(true);
  });
});

describe("what the window has not stored, as the application ends", () => {
  it("lists every block's draft and kept text of every document, the titles and the notebook name being typed", () => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1), doc("b", 1)]), notebooks: [fixtureNotebook({ id: "n", name: "计划" })] });
    const states = store.blockStates;
    // A draft in the open document, one in another, a text kept as a paragraph of its own, and a
    // block whose draft was typed back to its stored text.
    for (const [id, source, hash] of [
      ["a1", "alpha", "h-a1"],
      ["b2", "beta", "h-b2"],
      ["a3", "same", "h-a3"],
    ] as const)
      states.drafts.observe(id, { source, contentHash: hash, version: 1 });
    states.drafts.edit("a1", "alpha typed");
    states.places.set("a1", { documentId: "a", afterId: null, kind: "paragraph" });
    states.drafts.edit("b2", "beta typed");
    states.places.set("b2", { documentId: "b", afterId: "b1", kind: "codeBlock" });
    states.drafts.edit("a3", "same");
    const keptId = states.keptId();
    states.kept.set(keptId, {
      documentId: "a",
      afterId: "a1",
      reason: "changed",
      block: fixtureBlock({ id: keptId, kind: "paragraph", content: "", contentHash: "" }),
    });
    states.drafts.observe(keptId, { source: "", contentHash: "", version: 0 });
    states.drafts.edit(keptId, "kept text");
    store.setTitleDraft("a", "  新标题 ");
    store.setTitleDraft("b", "标题 b");
    store.setNotebookNameDraft("n", " 新计划 ");
    expect(store.unsavedTexts()).toStrictEqual({
      blocks: [
        { documentId: "a", blockId: "a1", kind: "paragraph", baseHash: "h-a1", text: "alpha typed" },
        { documentId: "b", blockId: "b2", afterBlockId: "b1", kind: "codeBlock", baseHash: "h-b2", text: "beta typed" },
        { documentId: "a", afterBlockId: "a1", kind: "paragraph", text: "kept text" },
      ],
      titles: [{ documentId: "a", title: "新标题", baseTitle: "标题 a" }],
      notebooks: [{ notebookId: "n", name: "新计划" }],
    });
  });

  it("stores the notebook name being typed, as leaving its field does", async () => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1)]), notebooks: [fixtureNotebook({ id: "n", name: "计划" })] });
    shell.answer("rename_notebook", () => fixtureNotebook({ id: "n", name: "新计划" }));
    store.setNotebookNameDraft("n", "新计划 ");
    await store.commitNotebookNameDraft();
    expect(shell.lastBody("rename_notebook")).toStrictEqual({ notebookId: "n", name: "新计划" });
    expect(store.notebooks.map((notebook) => notebook.name)).toStrictEqual(["新计划"]);
    expect(store.hasUnsavedWork()).toBe(false);
  });
});

describe("export from the toolbar", () => {
  const asset = { blockId: "m1", sourceHash: "h", mediaType: "image/png", dataBase64: "AA==", width: 1, height: 1 };
  const cases: {
    name: string;
    format: "pdf" | "docx";
    flushed: boolean;
    draft: boolean;
    /** A change of the document failed before (a move refused on a full disk), leaving no text unsaved. */
    failedChange?: boolean;
    sent: unknown[] | null;
    banner: string | null;
  }[] = [
    { name: "DOCX sends the diagram assets the page built", format: "docx", flushed: true, draft: false, sent: [asset], banner: null },
    { name: "PDF sends no diagram assets", format: "pdf", flushed: true, draft: false, sent: [], banner: null },
    {
      name: "a failed flush stops before the command",
      format: "docx",
      flushed: false,
      draft: false,
      sent: null,
      banner: "文档正文保存失败，已停止导出。",
    },
    {
      name: "a failed change that left nothing unsaved does not stop it",
      format: "pdf",
      flushed: true,
      draft: false,
      failedChange: true,
      sent: [],
      banner: null,
    },
    {
      name: "a draft left after the chain stops before the command",
      format: "pdf",
      flushed: true,
      draft: true,
      sent: null,
      banner: "文档仍有未保存内容，已停止导出。",
    },
  ];
  it.each(cases)("$name", async (c) => {
    const built: unknown[][] = [];
    store = new WorkspaceStore({
      nextFrame: () => Promise.resolve(),
      flushPendingEdits: async () => c.flushed,
      buildDiagramAssets: async (blocks) => {
        built.push([...blocks]);
        return [asset];
      },
    });
    store.applyBootstrap(bootstrap([doc("a", 3)]));
    if (c.draft) store.setDirtyBlocks("a", ["b1"]);
    if (c.failedChange) {
      await store.runDocumentMutation("a", () => Promise.reject({ code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。" }));
      expect(store.saveState("a")).toBe("error");
    }
    const phases: string[] = [];
    store.subscribe(() => {
      if (phases.at(-1) !== store.exportPhase) phases.push(store.exportPhase);
    });
    const answer = deferred<unknown>();
    shell.answer("export_document", () => answer.promise);
    const running = store.exportOpenDocument(c.format);
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (c.sent === null) {
      await running;
      expect(shell.commands()).not.toContain("export_document");
      expect(store.errorBanner).toBe(c.banner);
      expect(store.exportPhase).toBe("idle");
      return;
    }
    expect(shell.lastBody("export_document")).toStrictEqual({
      documentId: "a",
      expectedRevision: 3,
      format: c.format,
      diagramAssets: c.sent,
    });
    expect(built).toHaveLength(c.format === "docx" ? 1 : 0);
    // Blocked until the snapshot of this document's revision is announced.
    expect(store.exportPhase).toBe("blocking");
    shell.emit("document-export-snapshot-ready", { documentId: "a", revision: 2 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.exportPhase).toBe("blocking");
    shell.emit("document-export-snapshot-ready", { documentId: "a", revision: 3 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.exportPhase).toBe("running");
    expect(shell.listenerCount("document-export-snapshot-ready")).toBe(0);
    answer.resolve({ status: "saved", fileName: `标题 a.${c.format}` });
    await running;
    expect(phases).toStrictEqual(["blocking", "running", "idle"]);
    expect(store.exportNotice).toBe(`标题 a.${c.format}`);
    expect(store.errorBanner).toBeNull();
  });

  it("a refusal of the command goes to the banner and frees the export", async () => {
    store.applyBootstrap(bootstrap([doc("a", 3)]));
    shell.answer("export_document", () => {
      throw { code: "EXPORT_ALREADY_RUNNING", message: "已有文档正在导出，请稍候。" };
    });
    await store.exportOpenDocument("pdf");
    expect(store.errorBanner).toBe("已有文档正在导出，请稍候。");
    expect(store.exportPhase).toBe("idle");
    expect(store.exportNotice).toBeNull();
  });
});

describe("shares that may be public", () => {
  const revokedPlaceholder = {
    documentId: "t",
    status: "revoked",
    publishedRevision: 0,
    publishedAt: "1970-01-01T00:00:00Z",
    hasUnpublishedChanges: false,
  };

  // A document with a share on record that the window does not show as shared (an upload that may
  // still land or land late): signed in, a purge or a move to the bin first has the native side
  // read the service for it; a guest has nothing to withdraw and goes on.
  it.each([
    ["signed in", true, ["revoke_document_shares", "purge_documents"]],
    ["a guest", false, ["purge_documents"]],
  ])("a purge, %s, withdraws first what the service may still serve", async (_name, signedIn, expected) => {
    store.applyBootstrap(bootstrap([doc("a", 1), doc("t", 1, { status: "deleted" })]));
    if (signedIn) store.session = signedInSessionFixture();
    shell.answer("get_document_share", () => revokedPlaceholder);
    shell.answer("revoke_document_shares", () => ({ documentIds: [] }));
    shell.answer("purge_documents", () => []);
    expect(await store.purgeDocuments(["t"])).toBe(true);
    expect(shell.commands().filter((command) => command === "revoke_document_shares" || command === "purge_documents")).toStrictEqual(
      expected,
    );
    if (signedIn) expect(shell.lastBody("revoke_document_shares")).toStrictEqual({ documentIds: ["t"], expectedUserId: "user-1" });
  });

  it.each([
    ["not served", revokedPlaceholder, []],
    ["served", { ...revokedPlaceholder, documentId: "a", status: "active" }, ["a"]],
  ])("the sidebar's mark follows a read of the open document's share: %s", async (_name, state, marked) => {
    store.applyBootstrap({ ...bootstrap([doc("a", 1)]), sharedDocumentIds: marked.length === 0 ? ["a"] : [] });
    shell.answer("get_document_share", () => ({ ...state, documentId: "a" }));
    await store.shares.loadOpenShare();
    expect(store.sharedIds).toStrictEqual(marked);
  });

  it("a purge stops when the withdrawal fails", async () => {
    store.applyBootstrap(bootstrap([doc("a", 1), doc("t", 1, { status: "deleted" })]));
    store.session = signedInSessionFixture();
    shell.answer("get_document_share", () => revokedPlaceholder);
    shell.answer("revoke_document_shares", () => {
      throw { code: "SHARE_UPDATE_CONFLICT", message: "共享状态正在更新，请稍后重试。" };
    });
    expect(await store.purgeDocuments(["t"])).toBe(false);
    // Told as the share commands tell a withdrawal that did not go through.
    expect(store.errorBanner).toBe("取消共享失败：共享状态正在更新，请稍后重试。");
    expect(shell.commands()).not.toContain("purge_documents");
  });

  // What a failed publish or withdrawal says: offline while the session is offline or the sync
  // service could not be reached, the sign-in dialog when it must be confirmed, else the message.
  const unreachable = { code: "ACCOUNT_UNAVAILABLE", message: "账户平台暂时不可用；本地功能不受影响" };
  const rejected = { code: "SYNC_REQUEST_REJECTED", message: "云端同步请求被拒绝，请稍后重试或联系管理员。" };
  const offline = "当前处于离线状态，请恢复网络后重试。";
  it.each([
    ["the sync service cut off, the session fine", unreachable, null, offline],
    ["the session offline", unreachable, "offline", offline],
    ["the sign-in to confirm", { code: "ACCOUNT_LOGIN_REQUIRED", message: "需要重新授权" }, "reauthenticate", null],
    ["refused by the service", rejected, null, rejected.message],
  ] as const)("%s", async (_name, error, verdict, text) => {
    const requests: string[] = [];
    store = new WorkspaceStore({
      nextFrame: () => Promise.resolve(),
      isAccountFailure: (failure) => ["ACCOUNT_UNAVAILABLE", "ACCOUNT_LOGIN_REQUIRED"].includes((failure as { code: string }).code),
      classifyAccountFailure: () => Promise.resolve(verdict),
      requestSignIn: (context) => requests.push(context),
    });
    store.applyBootstrap(bootstrap([doc("a", 1)]));
    store.session = signedInSessionFixture();
    // A failed share operation reads the shares again.
    shell.answer("bootstrap_workspace", () => bootstrap([doc("a", 1)]));
    shell.answer("publish_document_share", () => {
      throw error;
    });
    shell.answer("revoke_document_share", () => {
      throw error;
    });
    // A move to the bin withdraws first, and its failure reads as the withdrawal's.
    shell.answer("get_document_share", () => ({ ...revokedPlaceholder, documentId: "a", status: "active" }));
    shell.answer("revoke_document_shares", () => {
      throw error;
    });
    for (const [run, prefix] of [
      [() => store.shares.publishOpenDocument(), "共享失败："],
      [() => store.shares.revokeShare("a"), "取消共享失败："],
      [() => store.deleteDocument("a"), "取消共享失败："],
    ] as const) {
      store.errorBanner = null;
      expect(await run()).toBe(false);
      expect(store.errorBanner).toBe(text === null ? null : prefix + text);
    }
    expect(shell.commands()).not.toContain("delete_document");
    expect(requests).toStrictEqual(verdict === "reauthenticate" ? ["reauthentication", "reauthentication", "reauthentication"] : []);
  });
});
