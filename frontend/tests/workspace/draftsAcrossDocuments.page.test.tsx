// @vitest-environment jsdom
// A text the person typed that is not stored, through the whole main window
// as it is wired: its save refused (a full disk, a held lock, another
// device's change), then another document opened from the sidebar, from a
// search result or with "新建文档". The text stays with its block: the first
// document stays "保存失败" and the close question counts it, the text shows
// again when that document opens again, and the next leave stores it once the
// cause is gone. A refused archive is told and the next try runs; "文档仍有
// 未保存内容" only while something really is unsaved.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { kWindowCloseRequested, kWindowExitRequested } from "../../client/windowClient";
import { selectOffsets } from "../../editor/domText";
import { WorkspaceShell } from "../../workspace/WorkspaceShell";
import { kKeptChangedText, kKeptDeletedText } from "../../workspace/editorCallbacks";
import { kCloseConfirmation, kUnsavedBeforeLifecycle } from "../../workspace/workspaceStore";
import { personalOverviewFixture, signedInAnswerFixture } from "../support/accountFixtures";
import { installBrowserEditing } from "../support/browserEditing";
import { FakeDocuments } from "../support/fakeDocuments";
import { FakeShell } from "../support/fakeShell";
import { fixtureBootstrap, fixtureSummary } from "../support/recordFixtures";
import { installResizeObserverStub } from "../support/resizeObserverStub";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const kStoreRefusal = { code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。（诊断编号：d-1）" };
const kLockRefusal = { code: "LOCAL_STORAGE_BUSY", message: "本地数据正忙，请稍后重试。" };

let shell: FakeShell;
let documents: FakeDocuments;
let container: HTMLDivElement;
let root: Root;
let uninstallEditing: () => void;
/** While set, every write of the store is refused with it (the disk is full, a lock is held). */
let refusal: unknown = null;
let created = 0;
/** Further commands refused while the refusal lasts. */
let refusedAlso: string[] = [];

beforeEach(async () => {
  installResizeObserverStub();
  uninstallEditing = installBrowserEditing();
  refusal = null;
  refusedAlso = [];
  created = 0;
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
  ]);
  const summaries = () => ["doc-a", "doc-b"].map((id) => fixtureSummary(documents.record(id)));
  shell
    .answer("get_account_session", () => signedInAnswerFixture())
    .answer("get_gateway_overview", () => personalOverviewFixture())
    .answer("bootstrap_workspace", () => fixtureBootstrap({ activeDocument: documents.record("doc-a"), documents: summaries() }))
    .answer("list_tasks", () => [])
    .answer("list_external_agent_tasks", () => [])
    .answer("list_document_source_files", () => [])
    .answer("list_workspace_knowledge_sources", () => [])
    .answer("get_document_share", () => null)
    .answer("search_workspace", () => [
      {
        kind: "document",
        documentId: "doc-b",
        blockId: "b1",
        title: "乙文",
        location: "正文",
        excerpt: "beta",
        updatedAt: "2026-12-01T00:00:00Z",
      },
    ])
    .answer("create_document", () => {
      created += 1;
      return documents.add(`doc-new-${created}`, "未命名文档", [[`new-${created}`, ""]]);
    })
    .answer("archive_document", (body) => {
      const record = documents.record(String((body as { documentId: string }).documentId));
      return { document: { ...record, status: "archived", revision: record.revision + 1 }, changeId: "archive-1" };
    });
  // The store's writes fail while the refusal lasts, as the native side answers them then.
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (command, body) => {
    if (refusal !== null && ["update_block", "archive_document", ...refusedAlso].includes(command)) {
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

/** What `probe` answers once it answers something, the window's replies and renders run meanwhile. */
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
const saveState = () => container.querySelector(".save-state")?.textContent ?? null;
const banner = () => container.querySelector(".error-banner span")?.textContent ?? null;
const title = () => container.querySelector<HTMLTextAreaElement>('textarea[aria-label="文档标题"]')?.value ?? null;
const sidebarRow = (name: string) =>
  [...container.querySelectorAll<HTMLButtonElement>(".sidebar-row-main")].find((row) => row.textContent?.includes(name));
const buttonWith = (label: string) =>
  [...container.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === label);

const newDocument = () =>
  [...container.querySelectorAll<HTMLButtonElement>(".sidebar-action")].find((b) => b.textContent?.includes("新建文档"));

/** A button pressed as a person presses it: the focus goes to it (the block left), then the click. */
async function press(button: HTMLElement | undefined): Promise<void> {
  expect(button).toBeTruthy();
  await act(async () => {
    button!.focus();
    button!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
    button!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

/** The caret at the end of a block's text, and `typed` typed there as the browser types it. */
async function typeAtEnd(blockId: string, typed: string): Promise<void> {
  const node = text(blockId)!;
  await act(async () => {
    node.focus();
    selectOffsets(node, (node.textContent ?? "").length);
  });
  for (const ch of typed)
    await act(async () => {
      const now = node.textContent ?? "";
      node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
      node.textContent = now + ch;
      selectOffsets(node, now.length + 1);
      node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
    });
}

/** The caret put into a block and taken out again (to the page), as a person leaves it. */
async function enterAndLeave(blockId: string): Promise<void> {
  await act(async () => text(blockId)!.focus());
  await act(async () => text(blockId)!.blur());
}

/** Ctrl+K, a word typed in the search, its one document result opened with "打开文档". */
async function openBySearch(): Promise<void> {
  await act(
    async () =>
      void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true })),
  );
  const field = await until(
    () => container.querySelector<HTMLInputElement>('input[aria-label="搜索文档和工作区资料"]'),
    "the search field",
  );
  await act(async () => {
    field.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "beta");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  // The search runs after its delay, outside any act scope: its answer renders as it arrives.
  await vi.waitFor(() => expect(buttonWith("打开文档"), "the search result").toBeTruthy(), kDeadline);
  await press(buttonWith("打开文档"));
}

/** The ways a person opens another document; each answers the title of the document it opened. */
const ways: [string, () => Promise<string>][] = [
  [
    "the sidebar",
    async () => {
      await press(sidebarRow("乙文"));
      return "乙文";
    },
  ],
  [
    "a Ctrl+K result",
    async () => {
      await openBySearch();
      return "乙文";
    },
  ],
  [
    "新建文档",
    async () => {
      await press(newDocument());
      return "未命名文档";
    },
  ],
];

/** Opens document A again from the sidebar and waits until its editor shows its second block. */
async function backToA(): Promise<void> {
  await press(sidebarRow("甲文"));
  await until(() => title() === "甲文" && text("a2"), "document A again");
}

describe("a text whose save was refused, when another document opens", () => {
  const causes: [string, unknown][] = [
    ["a full disk", kStoreRefusal],
    ["a lock held past the wait", kLockRefusal],
  ];
  describe.each(causes)("refused by %s", (_cause, refused) => {
    it.each(ways)("opened by %s: kept, counted, shown again and stored by the next leave once the cause is gone", async (_way, open) => {
      refusal = refused;
      await typeAtEnd("a2", " draftword");
      const opened = await open();
      await until(() => title() === opened, `${opened} opened`);
      // Nothing of it was stored, and nothing of it was dropped: the close question counts it.
      expect(documents.texts("doc-a")).toEqual(["alpha", "second"]);
      expect(shell.commands()).toContain("update_block");
      const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
      await act(async () => shell.emit(kWindowCloseRequested, null));
      expect(confirm).toHaveBeenCalledWith(kCloseConfirmation);
      expect(shell.commands()).not.toContain("plugin:window|destroy");

      // Back while the cause lasts: the text shows, "保存失败".
      await backToA();
      expect(text("a2")!.textContent).toBe("second draftword");
      expect(saveState()).toBe("保存失败");

      // The cause gone, leaving the document again stores the text against it.
      refusal = null;
      await press(sidebarRow("乙文"));
      await until(() => documents.texts("doc-a")[1] === "second draftword", "the text stored");
      expect(documents.texts("doc-a")).toEqual(["alpha", "second draftword"]);
      await backToA();
      expect(text("a2")!.textContent).toBe("second draftword");
      await until(() => saveState() === "已保存", "已保存");
      confirm.mockClear();
      await act(async () => shell.emit(kWindowCloseRequested, null));
      expect(confirm).not.toHaveBeenCalled();
    });
  });

  it("a block still focused when its document is left without a blur keeps its text, stored once it can be", async () => {
    refusal = kStoreRefusal;
    await typeAtEnd("a2", " kept");
    // The row is clicked without the focus moving (the block still holds it when its element goes).
    await act(async () => void sidebarRow("乙文")!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    await until(() => title() === "乙文", "乙文 opened");
    await backToA();
    expect(text("a2")!.textContent).toBe("second kept");
    expect(saveState()).toBe("保存失败");
    refusal = null;
    // The next leave of the block stores it.
    await enterAndLeave("a2");
    await until(() => documents.texts("doc-a")[1] === "second kept", "the text stored");
    await until(() => saveState() === "已保存", "已保存");
  });

  it("a new document that could not be created leaves the first document where it was, its text kept", async () => {
    refusal = kStoreRefusal;
    refusedAlso = ["create_document"];
    await typeAtEnd("a2", " stay");
    await press(newDocument());
    await until(() => title() === "甲文" && text("a2")?.textContent === "second stay", "document A back");
    expect(saveState()).toBe("保存失败");
    refusal = null;
    await enterAndLeave("a2");
    await until(() => documents.texts("doc-a")[1] === "second stay", "the text stored");
  });
});

/** The texts the editor shows, row by row. */
const rows = () =>
  [...container.querySelectorAll<HTMLElement>('.block-editor [data-block-id] [role="textbox"]')].map((node) => node.textContent);

/** Another device's change, stored while the window is not told: the block's text replaced. */
async function changedElsewhere(blockId: string, content: string): Promise<void> {
  const stored = documents.record("doc-a").blocks.find((block) => block.id === blockId)!;
  await shell.invoke("update_block", { documentId: "doc-a", blockId, content, expectedHash: stored.contentHash });
}

describe("a text whose paragraph another device changed or deleted", () => {
  it("changed: the stored text shows, the person's text is kept as a paragraph below it, and the document's other text is stored too", async () => {
    // Two texts typed while the store refuses them, so both wait for the next leave.
    refusal = kLockRefusal;
    await typeAtEnd("a1", " mine");
    await typeAtEnd("a2", " also");
    await act(async () => text("a2")!.blur());
    await until(() => saveState() === "保存失败", "保存失败");
    refusal = null;
    await changedElsewhere("a1", "theirs");

    await press(sidebarRow("乙文"));
    await until(() => documents.texts("doc-a").length === 3, "the kept text stored");
    await until(() => documents.texts("doc-a")[2] === "second also", "the other text stored");
    expect(documents.texts("doc-a")).toEqual(["theirs", "alpha mine", "second also"]);
    await until(() => title() === "乙文", "乙文 opened");
    // What concerns document A is not told over document B.
    expect(banner()).toBeNull();

    await backToA();
    await until(() => rows().join("|") === "theirs|alpha mine|second also", "both texts shown");
    expect(banner()).toBe(kKeptChangedText);
    await until(() => saveState() === "已保存", "已保存");
    // The steps typed into the first paragraph led to the text now kept below it: Ctrl+Z there
    // brings back no older text.
    shell.answer("undo_change", () => Promise.reject({ code: "NOT_LATEST_CHANGE", message: "只能撤销最新的修改" }));
    await act(async () => {
      text("a1")!.focus();
      text("a1")!.dispatchEvent(new KeyboardEvent("keydown", { key: "z", code: "KeyZ", ctrlKey: true, bubbles: true, cancelable: true }));
    });
    await act(async () => text("a1")!.blur());
    expect(rows()[0]).toBe("theirs");
    expect(documents.texts("doc-a")).toEqual(["theirs", "alpha mine", "second also"]);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await act(async () => shell.emit(kWindowCloseRequested, null));
    expect(confirm).not.toHaveBeenCalled();
  });

  it("changed while its document is shown: archiving stores both texts and archives", async () => {
    await typeAtEnd("a2", " mine");
    await changedElsewhere("a2", "theirs");
    await archiveFromSidebar("甲文");
    await until(() => title() === "乙文", "archived, the neighbour opened");
    expect(documents.texts("doc-a")).toEqual(["alpha", "theirs", "second mine"]);
    expect(shell.commands().filter((command) => command === "archive_document")).toHaveLength(1);
    expect(banner()).not.toBe(kUnsavedBeforeLifecycle);
  });

  const deletions: [string, string, string[]][] = [
    ["the second paragraph, while another document is shown", "a2", ["alpha", "second mine"]],
    ["the first paragraph, while another document is shown", "a1", ["alpha mine", "second"]],
  ];
  it.each(deletions)(
    "deleted, %s: back, the text shows where it was, counted, and is stored once the store takes it",
    async (_case, gone, stored) => {
      refusal = kStoreRefusal;
      refusedAlso = ["insert_block"];
      await typeAtEnd(gone, " mine");
      await press(sidebarRow("乙文"));
      await until(() => title() === "乙文", "乙文 opened");
      documents.removeBlock("doc-a", gone);

      // Back while the store still refuses: the text shows where its paragraph was, unsaved.
      await press(sidebarRow("甲文"));
      await until(() => title() === "甲文" && rows().join("|") === stored.join("|"), "the text shown where its paragraph was");
      await until(() => banner() === kKeptDeletedText, "told");
      expect(saveState()).toBe("保存失败");
      const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
      await act(async () => shell.emit(kWindowCloseRequested, null));
      expect(confirm).toHaveBeenCalledWith(kCloseConfirmation);

      // The store takes writes again: the next leave stores the text as a paragraph where it was.
      refusal = null;
      await press(sidebarRow("乙文"));
      await until(() => documents.texts("doc-a").join("|") === stored.join("|"), "the text stored");
      await press(sidebarRow("甲文"));
      await until(() => title() === "甲文" && saveState() === "已保存", "已保存");
      expect(rows()).toEqual(stored);
      confirm.mockClear();
      await act(async () => shell.emit(kWindowCloseRequested, null));
      expect(confirm).not.toHaveBeenCalled();
    },
  );

  it("deleted while its document is shown: the next leave keeps the text where the paragraph was and stores it", async () => {
    refusal = kStoreRefusal;
    await typeAtEnd("a2", " mine");
    await act(async () => text("a2")!.blur());
    await until(() => saveState() === "保存失败", "保存失败");
    documents.removeBlock("doc-a", "a2");
    refusal = null;
    await press(sidebarRow("乙文"));
    await until(() => documents.texts("doc-a").join("|") === "alpha|second mine", "the text stored where its paragraph was");
    await until(() => title() === "乙文", "乙文 opened");
    await press(sidebarRow("甲文"));
    await until(() => title() === "甲文" && rows().join("|") === "alpha|second mine", "the text shown");
    expect(banner()).toBe(kKeptDeletedText);
  });
});

/** "归档文档" from a document's row menu in the sidebar. */
async function archiveFromSidebar(name: string): Promise<void> {
  const row = sidebarRow(name)!.closest<HTMLElement>(".sidebar-row")!;
  await press(row.querySelector<HTMLButtonElement>(".sidebar-row-more") ?? undefined);
  const item = await until(
    () => [...container.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((entry) => entry.textContent?.trim() === "归档文档"),
    "归档文档",
  );
  await press(item);
}

describe("archiving after a refusal", () => {
  it("a refused archive is told and the next try archives; nothing claims unsaved text that does not exist", async () => {
    refusal = kStoreRefusal;
    await archiveFromSidebar("甲文");
    await until(() => banner() === kStoreRefusal.message, "the refusal told");
    expect(saveState()).toBe("已保存");
    refusal = null;
    await archiveFromSidebar("甲文");
    await until(() => documents.record("doc-a") && shell.commands().filter((c) => c === "archive_document").length === 2, "archived");
    await until(() => title() === "乙文", "the neighbour opened");
    expect(banner()).not.toBe(kUnsavedBeforeLifecycle);
  });

  it("a refused archive with a text really unsaved asks for the save first, then archives once it is stored", async () => {
    refusal = kStoreRefusal;
    await typeAtEnd("a2", " unsaved");
    await archiveFromSidebar("甲文");
    await until(() => banner() === kUnsavedBeforeLifecycle, "the unsaved text told");
    expect(shell.commands()).not.toContain("archive_document");
    refusal = null;
    await archiveFromSidebar("甲文");
    await until(() => title() === "乙文", "archived, the neighbour opened");
    expect(documents.texts("doc-a")).toEqual(["alpha", "second unsaved"]);
    expect(shell.commands().filter((c) => c === "archive_document")).toHaveLength(1);
  });
});

describe("another document opened while another process holds the store's write lock", () => {
  /** Holds the next call of `command` (of `get_document`: for document B) until the test answers or refuses it. */
  function holdAnswer(command: string): { answer(): void; refuse(error: unknown): void } {
    let settle: { answer(): void; refuse(error: unknown): void } | null = null;
    const read = (body: unknown) => documents.record(String((body as { documentId: string }).documentId));
    shell.answer(command, (body) => {
      if (command === "get_document" && (body as { documentId: string }).documentId !== "doc-b") return read(body);
      return new Promise((resolve, reject) => {
        settle = { answer: () => resolve(read(body)), refuse: reject };
      });
    });
    return {
      answer: () => settle!.answer(),
      refuse: (error) => settle!.refuse(error),
    };
  }
  const emptyPage = () => container.querySelector(".empty-state") !== null;

  it("the document shown stays until the other is read, then the other shows; it is read, not written", async () => {
    const read = holdAnswer("get_document");
    await press(sidebarRow("乙文"));
    await until(() => shell.commands().includes("get_document"), "the read asked");
    expect(emptyPage()).toBe(false);
    expect(title()).toBe("甲文");
    await act(async () => read.answer());
    await until(() => title() === "乙文", "乙文 shown");
    expect(shell.commands()).not.toContain("open_document");
  });

  it("refused, the document shown stays and the refusal is told, though a save began after the read", async () => {
    const read = holdAnswer("get_document");
    await press(sidebarRow("乙文"));
    await until(() => shell.commands().includes("get_document"), "the read asked");
    // The person types on in the document still shown; leaving the paragraph saves it.
    await typeAtEnd("a2", " on");
    await act(async () => text("a2")!.blur());
    await until(() => documents.texts("doc-a")[1] === "second on", "the save stored");
    await act(async () => read.refuse(kLockRefusal));
    await until(() => banner() === kLockRefusal.message, "the refusal told");
    expect(emptyPage()).toBe(false);
    expect(title()).toBe("甲文");
    expect(saveState()).toBe("已保存");
  });

  it("新建文档: the document shown stays while the store is asked; refused, it is told there", async () => {
    const creation = holdAnswer("create_document");
    await press(newDocument());
    await until(() => shell.commands().includes("create_document"), "the creation asked");
    expect(emptyPage()).toBe(false);
    expect(title()).toBe("甲文");
    await act(async () => creation.refuse(kLockRefusal));
    await until(() => banner() === kLockRefusal.message, "the refusal told");
    expect(emptyPage()).toBe(false);
    expect(title()).toBe("甲文");
    expect(text("a2")).toBeTruthy();
  });

  it("新建文档 after a text typed: the text's save refused while the creation waits is told there, the text kept", async () => {
    const save = holdAnswer("update_block");
    const creation = holdAnswer("create_document");
    await typeAtEnd("a2", " kept");
    await act(async () => text("a2")!.blur());
    await until(() => shell.commands().includes("update_block"), "the save asked");
    await press(newDocument());
    await until(() => shell.commands().includes("create_document"), "the creation asked");
    await act(async () => save.refuse(kLockRefusal));
    await until(() => banner() === kLockRefusal.message, "the save's refusal told while the creation waits");
    expect(title()).toBe("甲文");
    expect(text("a2")!.textContent).toBe("second kept");
    expect(saveState()).toBe("保存失败");
    await act(async () => creation.refuse(kStoreRefusal));
    await until(() => banner() === kStoreRefusal.message, "the creation's refusal told");
    expect(title()).toBe("甲文");
  });
});

describe("the application's end (a log-out, a shut-down)", () => {
  const kept = (body: unknown) => (body as { blocks: { documentId: string; blockId?: string; text: string }[] }).blocks;
  const keeps = () => shell.calls.filter((call) => call.command === "keep_unsaved_texts").map((call) => kept(call.body));
  const typedText = { documentId: "doc-a", blockId: "a2", text: "second endword" };

  it.each([
    ["stored", null, []],
    ["refused (another process holds the store's lock past the wait)", kLockRefusal, [typedText]],
  ])(
    "a text typed, its save %s: handed over first, then saved, then what is left handed over before the window closes",
    async (_name, refused, left) => {
      await typeAtEnd("a2", " endword");
      refusal = refused;
      await act(async () => shell.emit(kWindowExitRequested, null));
      await until(() => shell.commands().includes("plugin:window|destroy"), "the window closed");
      const commands = shell.commands().filter((name) => ["keep_unsaved_texts", "update_block", "plugin:window|destroy"].includes(name));
      expect(commands).toEqual(["keep_unsaved_texts", "update_block", "keep_unsaved_texts", "plugin:window|destroy"]);
      const [first, last] = keeps();
      expect(first).toEqual([expect.objectContaining({ ...typedText, afterBlockId: "a1", kind: "paragraph" })]);
      expect(last).toEqual(left.map((text) => expect.objectContaining(text)));
      expect(documents.texts("doc-a")).toEqual(refused === null ? ["alpha", "second endword"] : ["alpha", "second"]);
    },
  );

  it.each([
    ["holds a draft", true, true],
    ["holds none", false, false],
  ])("the window manager's close while the quick-capture panel %s: asked first = %s", async (_name, sessionActive, asks) => {
    shell.answer("quick_capture_status", () => ({
      shortcut: "CommandOrControl+Shift+Space",
      shortcutLabel: "Ctrl+Shift+Space",
      shortcutRegistered: true,
      sessionActive,
    }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await act(async () => shell.emit(kWindowCloseRequested, null));
    await until(() => shell.commands().includes("quick_capture_status"), "the panel asked about");
    if (asks) {
      await until(() => confirm.mock.calls.length > 0, "the close question");
      expect(confirm).toHaveBeenCalledWith(kCloseConfirmation);
      expect(shell.commands()).not.toContain("plugin:window|destroy");
    } else {
      await until(() => shell.commands().includes("plugin:window|destroy"), "the window closed");
      expect(confirm).not.toHaveBeenCalled();
    }
  });
});
