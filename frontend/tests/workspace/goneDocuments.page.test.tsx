// @vitest-environment jsdom
// Text the person typed and did not store meets what was done elsewhere (on
// another device, by an agent), through the whole main window as it is wired:
// its document archived, moved to the bin or purged — the text goes to a draft
// copy of its own, which shows in the document's place with where it went, the
// caret where the person was typing, every key typed before, during and after
// once in that one copy, and nothing is left to the close question; a pull
// whose store kept its unsynced work in a copy says where, once, at start-up
// too; a save refused there tells where the text went without the refusal
// before it; a title typed here meets a title given elsewhere as a paragraph's
// draft meets a changed paragraph (the other title shows, the typed one is kept
// as typed as a paragraph at the start); a code block's text kept as a block of
// its own stays code.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kWorkspaceSyncUpdated } from "../../client/events";
import { installShellTransport } from "../../client/transport";
import { kWindowCloseRequested } from "../../client/windowClient";
import { elementSelection, selectOffsets } from "../../editor/domText";
import { WorkspaceShell } from "../../workspace/WorkspaceShell";
import { goneMessage, goneRefusalMessage, kKeptTitleText, type GoneAs } from "../../workspace/strandedText";
import { kCloseConfirmation } from "../../workspace/workspaceStore";
import { personalOverviewFixture, signedInAnswerFixture } from "../support/accountFixtures";
import { installBrowserEditing } from "../support/browserEditing";
import { FakeDocuments } from "../support/fakeDocuments";
import type { KeptCopy } from "../../workspace/types";
import { FakeShell } from "../support/fakeShell";
import { fixtureBootstrap, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";
import { installResizeObserverStub } from "../support/resizeObserverStub";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const kLockRefusal = { code: "LOCAL_STORAGE_BUSY", message: "本地数据正忙，请稍后重试。" };
/** The native side's refusal of a change to a document no longer active. */
const kInvalidChange = { code: "INVALID_CHANGE", message: "文档内容已发生变化或数据无效，请刷新后重试。" };
const kDiskRefusal = { code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。（诊断编号：d-1）" };

let shell: FakeShell;
let documents: FakeDocuments;
let container: HTMLDivElement;
let root: Root;
let uninstallEditing: () => void;
/** While set, the commands listed in `refused` are refused with it. */
let refusal: unknown = null;
let refused: string[] = [];
/** The copies the store made of unsynced work that the window has not told of yet. */
let keptCopies: KeptCopy[] = [];
/** The notebook each document is in, when in one. */
let placedIn: Record<string, string> = {};

beforeEach(async () => {
  installResizeObserverStub();
  uninstallEditing = installBrowserEditing();
  refusal = null;
  refused = [];
  keptCopies = [];
  placedIn = {};
  shell = new FakeShell().install();
  documents = new FakeDocuments(shell, [
    {
      id: "doc-a",
      title: "甲文",
      blocks: [
        ["a1", "alpha"],
        ["a2", "second"],
      ],
    },
    { id: "doc-b", title: "乙文", blocks: [["b1", "beta"]] },
    { id: "doc-c", title: "丙文", blocks: [["c1", "x = 1", "codeBlock"]] },
  ]);
  // The store as it is now: what went elsewhere is not listed any more, or listed with its status
  // and its notebook.
  const summaries = () =>
    documents.ids().map((id) => {
      const summary = fixtureSummary(documents.record(id));
      return placedIn[id] === undefined ? summary : { ...summary, notebookId: placedIn[id] };
    });
  shell
    .answer("get_account_session", () => signedInAnswerFixture())
    .answer("get_gateway_overview", () => personalOverviewFixture())
    .answer("bootstrap_workspace", () =>
      fixtureBootstrap({
        activeDocument: documents.record(documents.ids().includes("doc-a") ? "doc-a" : "doc-b"),
        documents: summaries(),
        notebooks: [fixtureNotebook({ id: "nb-1", name: "一" }), fixtureNotebook({ id: "nb-2", name: "二" })],
        keptCopies,
      }),
    )
    .answer("move_documents_to_notebook", (body) => {
      const { documentIds, notebookId } = body as { documentIds: string[]; notebookId: string };
      for (const id of documentIds) placedIn[id] = notebookId;
      return { documents: summaries().filter((summary) => documentIds.includes(summary.id)) };
    })
    .answer("acknowledge_kept_copies", (body) => {
      const told = (body as { copyIds: string[] }).copyIds;
      keptCopies = keptCopies.filter((kept) => !told.includes(kept.copyId));
      return null;
    })
    .answer("list_tasks", () => [])
    .answer("list_external_agent_tasks", () => [])
    .answer("list_document_source_files", () => [])
    .answer("list_workspace_knowledge_sources", () => [])
    .answer("list_unbound_source_files", () => [])
    .answer("get_document_share", () => null);
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (command, body) => {
    if (refusal !== null && refused.includes(command)) {
      shell.calls.push({ command, body });
      return Promise.reject(refusal);
    }
    return invoke(command, body);
  };
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<WorkspaceShell />));
  await until(() => text("a2"));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  uninstallEditing();
  vi.restoreAllMocks();
});

/** How long a condition may take to hold on a busy machine: a deadline for a hung wait, not a speed check. */
const kDeadline = { timeout: 10_000 };

async function until<T>(probe: () => T | null | undefined | false, what = "the window"): Promise<T> {
  let found: T | undefined;
  await act(async () => {
    await vi.waitFor(() => {
      const answer = probe();
      expect(answer, what).toBeTruthy();
      found = answer as T;
    }, kDeadline);
  });
  return found!;
}

const text = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"] [role="textbox"]`);
const titleField = () => container.querySelector<HTMLTextAreaElement>('textarea[aria-label="文档标题"]');
const title = () => titleField()?.value ?? null;
const banner = () => container.querySelector(".error-banner span")?.textContent ?? null;
const rows = () =>
  [...container.querySelectorAll<HTMLElement>('.block-editor [data-block-id] [role="textbox"]')].map((node) => node.textContent);
const sidebarRow = (name: string) =>
  [...container.querySelectorAll<HTMLButtonElement>(".sidebar-row-main")].find(
    (row) => row.querySelector(".overflowing-label-text")?.textContent === name,
  );

async function press(button: HTMLElement | undefined): Promise<void> {
  expect(button).toBeTruthy();
  await act(async () => {
    button!.focus();
    button!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
    button!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

/** The caret at the end of a block's text, and `typed` typed there as the browser types it; the block keeps the focus. */
async function typeAtEnd(blockId: string, typed: string): Promise<void> {
  const node = text(blockId)!;
  await act(async () => {
    node.focus();
    selectOffsets(node, (node.textContent ?? "").length);
  });
  await typeHere(typed);
}

/** `typed` typed where the caret is, as the browser types it, key by key into the element that has the focus then. */
async function typeHere(typed: string): Promise<void> {
  for (const ch of typed)
    await act(async () => {
      const node = document.activeElement as HTMLElement;
      const now = node.textContent ?? "";
      const at = caretOffset() ?? now.length;
      node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
      node.textContent = now.slice(0, at) + ch + now.slice(at);
      selectOffsets(node, at + 1);
      node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
    });
}

/** The block whose text has the focus, if one has. */
const focusedBlock = () => (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
/** The caret's offset in the focused text. */
const caretOffset = () => {
  const node = document.activeElement as HTMLElement | null;
  return node ? (elementSelection(node)?.focus ?? null) : null;
};

/** Every text the error banner shows from now on, in order. */
function watchBanners(): string[] {
  const seen: string[] = [];
  const observer = new MutationObserver(() => {
    const shown = banner();
    if (shown !== null && seen.at(-1) !== shown) seen.push(shown);
  });
  observer.observe(container, { subtree: true, childList: true, characterData: true });
  return seen;
}

/** The title field given `value` as typed; it keeps the focus (nothing is stored until it is left). */
async function typeTitle(value: string): Promise<void> {
  const field = titleField()!;
  await act(async () => {
    field.focus();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** A sync round landed: the window hears of it as the native side tells it. */
async function syncRound(): Promise<void> {
  await act(async () => shell.emit(kWorkspaceSyncUpdated, null));
}

/** Whether the close question would be asked now (it is answered "no": the window stays). */
async function closeAsks(): Promise<boolean> {
  const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
  confirm.mockClear();
  await act(async () => shell.emit(kWindowCloseRequested, null));
  await act(async () => undefined);
  const asked = confirm.mock.calls.some(([message]) => message === kCloseConfirmation);
  confirm.mockRestore();
  return asked;
}

/** The store kept what it had stored of document `id` and not synced in a copy of its own, as a pull does. */
function storeKept(id: string, gone: GoneAs, text: string): void {
  const title = id === "doc-a" ? "甲文" : "乙文";
  const copyId = documents.importMarkdown(`${title}（同步冲突副本）`, text).id;
  keptCopies = [...keptCopies, { copyId, documentId: id, title, status: gone === "changed" ? "active" : gone }];
}

const goneWays: [GoneAs, (id: string) => void][] = [
  ["archived", (id) => documents.setStatus(id, "archived")],
  ["deleted", (id) => documents.setStatus(id, "deleted")],
  [
    "purged",
    (id) => {
      documents.setStatus(id, "deleted");
      documents.remove(id);
    },
  ],
];

describe("a document that went elsewhere while the window held text typed into it", () => {
  it.each(goneWays)(
    "%s: the paragraph typed is stored in a draft copy that takes the document's place and is named; nothing is left to the close question",
    async (gone, go) => {
      await typeAtEnd("a2", " word");
      go("doc-a");
      await syncRound();
      await until(() => title() === "甲文（草稿副本）", "the draft copy shown");
      const copy = documents.titled("甲文（草稿副本）")!;
      expect(documents.texts(copy)).toEqual(["second word"]);
      expect(rows()).toEqual(["second word"]);
      expect(banner()).toBe(goneMessage("甲文", gone, "甲文（草稿副本）", null));
      expect(sidebarRow("甲文（草稿副本）")).toBeTruthy();
      // The document itself keeps what it had stored, where it went.
      if (gone !== "purged") expect(documents.texts("doc-a")).toEqual(["alpha", "second"]);
      else expect(sidebarRow("甲文")).toBeUndefined();
      expect(await closeAsks()).toBe(false);
    },
  );

  it.each(goneWays)(
    "%s while the person types on: the caret goes on in the copy, and every key typed before, during and after lands there once",
    async (gone, go) => {
      await typeAtEnd("a2", " before");
      go("doc-a");
      documents.hold("import_markdown");
      await syncRound();
      const held = await until(() => documents.held.find((call) => call.command === "import_markdown"), "the copy on its way");
      await typeAtEnd("a2", " during");
      await act(async () => held.release(true));
      await until(() => title() === "甲文（草稿副本）", "the draft copy shown");
      const copy = documents.titled("甲文（草稿副本）")!;
      const focused = await until(() => focusedBlock(), "the caret in the copy");
      expect(documents.record(copy).blocks.map((block) => block.id)).toContain(focused);
      expect(text(focused)!.textContent).toBe("second before during");
      expect(caretOffset()).toBe("second before during".length);
      expect(banner()).toBe(goneMessage("甲文", gone, "甲文（草稿副本）", null));
      await typeHere(" after");
      await act(async () => text(focused)!.blur());
      await until(() => documents.texts(copy)[0] === "second before during after", "stored in the copy");
      await syncRound();
      expect(documents.ids().filter((id) => documents.record(id).title === "甲文（草稿副本）")).toEqual([copy]);
      expect(await closeAsks()).toBe(false);
    },
  );

  it("renamed and moved to another notebook, then moved to the bin: the copy takes the name and the notebook it has now", async () => {
    placedIn["doc-a"] = "nb-1";
    await syncRound();
    await typeAtEnd("a2", " word");
    documents.rename("doc-a", "新名");
    placedIn["doc-a"] = "nb-2";
    documents.setStatus("doc-a", "deleted");
    await syncRound();
    await until(() => title() === "新名（草稿副本）", "the draft copy shown");
    const copy = documents.titled("新名（草稿副本）")!;
    expect(banner()).toBe(goneMessage("新名", "deleted", "新名（草稿副本）", null));
    expect(placedIn[copy]).toBe("nb-2");
  });

  it("a title typed and not left: the copy takes it as its title", async () => {
    await typeTitle("新标题");
    documents.setStatus("doc-a", "deleted");
    await syncRound();
    await until(() => title() === "新标题（草稿副本）", "the draft copy shown");
    expect(documents.texts(documents.titled("新标题（草稿副本）")!)).toEqual([""]);
    expect(banner()).toBe(goneMessage("甲文", "deleted", "新标题（草稿副本）", null));
    expect(documents.record("doc-a").title).toBe("甲文");
    expect(await closeAsks()).toBe(false);
  });

  it("left before any refresh heard of it: the refused save keeps the text in a copy and says so over the document shown, without the refusal first", async () => {
    const seen = watchBanners();
    await typeAtEnd("a2", " word");
    documents.setStatus("doc-a", "deleted");
    await press(sidebarRow("乙文"));
    await until(() => documents.titled("甲文（草稿副本）"), "the draft copy stored");
    expect(documents.texts(documents.titled("甲文（草稿副本）")!)).toEqual(["second word"]);
    await until(() => title() === "乙文" && banner() === goneMessage("甲文", "deleted", "甲文（草稿副本）", null), "told over 乙文");
    expect(seen).not.toContain(kInvalidChange.message);
    expect(await closeAsks()).toBe(false);
  });

  it("a copy refused (a full disk): the text stays shown and counted, is told with the document's name, and the next round stores it", async () => {
    refusal = kDiskRefusal;
    refused = ["import_markdown"];
    await typeAtEnd("a2", " word");
    documents.setStatus("doc-a", "archived");
    documents.remove("doc-a");
    await syncRound();
    await until(() => banner() === goneRefusalMessage("甲文", "purged", kDiskRefusal.message), "the refusal told");
    expect(title()).toBe("甲文");
    expect(rows()).toEqual(["alpha", "second word"]);
    expect(await closeAsks()).toBe(true);
    refusal = null;
    await syncRound();
    await until(() => title() === "甲文（草稿副本）", "the draft copy shown");
    expect(documents.texts(documents.titled("甲文（草稿副本）")!)).toEqual(["second word"]);
    expect(await closeAsks()).toBe(false);
  });

  it.each(goneWays)(
    "%s with its unsynced work in the store's copy and nothing typed: the copy shows in its place, where it is is said once",
    async (gone, go) => {
      await press(sidebarRow("甲文"));
      go("doc-a");
      storeKept("doc-a", gone, "second stored");
      await syncRound();
      await until(() => title() === "甲文（同步冲突副本）", "the store's copy shown");
      expect(banner()).toBe(goneMessage("甲文", gone, null, "甲文（同步冲突副本）"));
      expect(documents.titled("甲文（草稿副本）")).toBeUndefined();
      // Told once: the store no longer carries it, and the window does not tell it again.
      expect(keptCopies).toEqual([]);
      await act(async () => container.querySelector<HTMLButtonElement>('button[aria-label="关闭错误"]')?.click());
      await syncRound();
      expect(banner()).toBeNull();
    },
  );

  it("a copy the store made before the window opened (a restart) is told at start-up", async () => {
    documents.setStatus("doc-b", "deleted");
    documents.remove("doc-b");
    storeKept("doc-b", "purged", "beta stored");
    await act(async () => root.unmount());
    const seen = watchBanners();
    root = createRoot(container);
    await act(async () => root.render(<WorkspaceShell />));
    await until(() => keptCopies.length === 0, "acknowledged");
    expect(seen).toContain(goneMessage("乙文", "purged", null, "乙文（同步冲突副本）"));
  });

  it("purged with text typed and the store's copy: both named, the text in a copy of its own", async () => {
    await typeAtEnd("a1", " typed");
    documents.remove("doc-a");
    storeKept("doc-a", "purged", "second");
    await syncRound();
    await until(() => title() === "甲文（草稿副本）", "the draft copy shown");
    expect(banner()).toBe(goneMessage("甲文", "purged", "甲文（草稿副本）", "甲文（同步冲突副本）"));
    expect(documents.texts(documents.titled("甲文（草稿副本）")!)).toEqual(["alpha typed"]);
  });
});

describe("a title typed here while another was given elsewhere", () => {
  it("neither is lost: the other shows, the one typed is kept as the first paragraph as typed, and told", async () => {
    await typeTitle("我的 *标题* <b>");
    documents.rename("doc-a", "他们的标题");
    await act(async () => titleField()!.blur());
    await until(() => title() === "他们的标题", "the other title shown");
    await until(() => documents.texts("doc-a").length === 3, "the typed title stored");
    expect(shell.calls.find((call) => call.command === "rename_document")?.body).toMatchObject({ expectedTitle: "甲文" });
    // As typed: the paragraph shows the characters the person typed.
    expect(documents.texts("doc-a")).toEqual(["我的 *标题* <b>", "alpha", "second"]);
    expect(documents.record("doc-a").title).toBe("他们的标题");
    expect(banner()).toBe(kKeptTitleText);
    expect(await closeAsks()).toBe(false);

    // What is typed next began from the title shown now, and is stored.
    await typeTitle("第三个");
    await act(async () => titleField()!.blur());
    await until(() => documents.record("doc-a").title === "第三个", "stored");
    expect(shell.lastBody("rename_document")).toMatchObject({ expectedTitle: "他们的标题" });
  });

  it("without a title given elsewhere the rename is sent from the title it began from and stored; a refusal for another cause keeps the draft", async () => {
    refusal = kLockRefusal;
    refused = ["rename_document"];
    await typeTitle("新的");
    await act(async () => titleField()!.blur());
    await until(() => banner() === kLockRefusal.message, "refused");
    expect(title()).toBe("新的");
    expect(documents.texts("doc-a")).toEqual(["alpha", "second"]);
    expect(await closeAsks()).toBe(true);
    refusal = null;
    await act(async () => titleField()!.focus());
    await act(async () => titleField()!.blur());
    await until(() => documents.record("doc-a").title === "新的", "stored");
    expect(shell.lastBody("rename_document")).toMatchObject({ title: "新的", expectedTitle: "甲文" });
  });

  it("in a document moved to the bin elsewhere: the title goes to a draft copy", async () => {
    await typeTitle("桶中标题");
    documents.setStatus("doc-a", "deleted");
    await act(async () => titleField()!.blur());
    await until(() => documents.titled("桶中标题（草稿副本）"), "the draft copy stored");
    await until(() => banner() === goneMessage("甲文", "deleted", "桶中标题（草稿副本）", null), "told");
    expect(await closeAsks()).toBe(false);
  });
});

describe("a code block's text kept as a block of its own", () => {
  it("stays code: its marks and angle brackets are the text", async () => {
    await press(sidebarRow("丙文"));
    await until(() => text("c1"), "丙文 shown");
    refusal = kLockRefusal;
    refused = ["update_block"];
    await typeAtEnd("c1", " *a* <b>");
    await act(async () => text("c1")!.blur());
    await until(() => banner() === kLockRefusal.message, "refused");
    refusal = null;
    // Another device changes the block meanwhile.
    const stored = documents.record("doc-c").blocks[0]!;
    await shell.invoke("update_block", { documentId: "doc-c", blockId: "c1", content: "y = 2", expectedHash: stored.contentHash });
    await press(sidebarRow("乙文"));
    await until(() => documents.texts("doc-c").length === 2, "the kept text stored");
    expect(documents.texts("doc-c")).toEqual(["y = 2", "x = 1 *a* <b>"]);
    expect(documents.kinds("doc-c")).toEqual(["codeBlock", "codeBlock"]);
    expect(shell.lastBody("insert_block")).toMatchObject({ kind: "codeBlock" });
  });

  it("goes to a draft copy as code too", async () => {
    await press(sidebarRow("丙文"));
    await until(() => text("c1"), "丙文 shown");
    await typeAtEnd("c1", "\n```\n*a* <b>");
    documents.setStatus("doc-c", "archived");
    await syncRound();
    await until(() => title() === "丙文（草稿副本）", "the draft copy shown");
    const copy = documents.titled("丙文（草稿副本）")!;
    expect(documents.kinds(copy)).toEqual(["codeBlock"]);
    expect(documents.texts(copy)).toEqual(["x = 1\n```\n*a* <b>"]);
  });
});
