// @vitest-environment jsdom
// The open document's view with the workspace's sources: the "@" picker lists
// the library (loaded when the view mounts if no list has been answered), the
// link card shows a source's status, and "打开" on a source reference opens
// the locator for that source, or refuses a source outside the library.

import { act, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import { selectOffsets } from "../../editor/domText";
import { DocumentStage, DocumentToolbar } from "../../workspace/DocumentView";
import { SourceLibraryStore } from "../../workspace/sources/sourceLibrary";
import type { SourceFile } from "../../client/generated/commandContract";
import type { HeadingDraft } from "../../workspace/outline";
import type { WorkspaceDocument } from "../../workspace/types";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { signedInSessionFixture } from "../support/accountFixtures";
import { FakeShell } from "../support/fakeShell";
import { fixtureBootstrap, fixtureSourceFile } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function librarySource(id: string, fileName: string, extra: Partial<SourceFile> = {}): SourceFile {
  return fixtureSourceFile({
    id,
    fileName,
    mediaType: "application/pdf",
    format: "pdf",
    byteSize: 10,
    chunkCount: 1,
    modifiedAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    lifecycle: "workspace-knowledge",
    parseStatus: "ready",
    ...extra,
  });
}

function openDocument(source: string): WorkspaceDocument {
  return {
    id: "d1",
    workspaceId: "w1",
    title: "周报",
    revision: 1,
    status: "active",
    isFavorite: false,
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    blocks: [{ id: "a", kind: "paragraph", content: source, markdownSource: source, properties: {}, contentHash: "h-a", version: 1 }],
  };
}

let shell: FakeShell;
let store: WorkspaceStore;
let library: SourceLibraryStore;
let container: HTMLDivElement;
let root: Root;

function View(props: { readonly headingDrafts: ReadonlyMap<string, HeadingDraft> }) {
  useSyncExternalStore(store.subscribe, store.getVersion);
  return <DocumentStage store={store} library={library} headingDrafts={props.headingDrafts} />;
}

async function show(source: string) {
  store.acceptDocument(openDocument(source), true);
  await act(async () => root.render(<View headingDrafts={new Map()} />));
}

const element = () => container.querySelector<HTMLElement>('[data-block-id="a"] [role="textbox"]')!;
const picker = () => container.querySelector<HTMLElement>(".reference-picker");
const options = () => [...container.querySelectorAll<HTMLElement>(".reference-option")].map((option) => option.textContent);
const card = () => document.querySelector<HTMLElement>(".link-card");
const listings = () => shell.commands().filter((command) => command === "list_workspace_knowledge_sources").length;

async function type(text: string) {
  const node = element();
  await act(async () => {
    node.focus();
    node.textContent = text;
    selectOffsets(node, text.length);
    node.dispatchEvent(new InputEvent("input", { bubbles: true }));
  });
}

async function click(target: Element) {
  await act(async () => {
    target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

async function openCard() {
  await click(element().querySelector(".markdown-link .markdown-marker")!);
  return card()!;
}

const button = (scope: ParentNode, text: string) => [...scope.querySelectorAll("button")].find((entry) => entry.textContent === text)!;

beforeEach(() => {
  shell = new FakeShell().install();
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  library = new SourceLibraryStore({ addPendingSourceWork: () => undefined, showError: (message) => store.showError(message) });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

describe("the document view's reference targets", () => {
  it("loads the library when none was listed and offers its sources first under '@'", async () => {
    shell.answer("list_workspace_knowledge_sources", () => [librarySource("s1", "周报数据.pdf", { parseStatus: "stale" })]);
    await show("");
    expect(listings()).toBe(1);
    await type("@周报");
    expect(picker()?.textContent).toContain("1 份资料 · 1 篇文档");
    expect(options()).toEqual(["资周报数据.pdfPDF · 工作区资料 · 已过期", "文周报文档 · 可用"]);
    // "[[" still lists documents only.
    await type("[[周报");
    expect(options()).toEqual(["文周报文档 · 可用"]);
  });

  it("does not list the library again when it is loaded, and follows its changes", async () => {
    shell.answer("list_workspace_knowledge_sources", () => [librarySource("s1", "甲.pdf")]).answer("list_unbound_source_files", () => []);
    await library.start();
    await show("");
    expect(listings()).toBe(1);
    await act(async () => {
      library.library = [...library.library, librarySource("s2", "乙.docx", { format: "docx", parseStatus: "pending" })];
      library.changed();
    });
    await type("@乙");
    expect(options()).toEqual(["资乙.docxDOCX · 工作区资料 · 等待解析"]);
  });

  it("a failed listing goes to the banner and the picker still offers documents", async () => {
    shell.answer("list_workspace_knowledge_sources", () => {
      throw { code: "STORAGE_ERROR", message: "磁盘不可读" };
    });
    await show("");
    expect(store.errorBanner).toContain("磁盘不可读");
    expect(library.libraryLoaded).toBe(false);
    await type("@周");
    expect(options()).toEqual(["文周报文档 · 可用"]);
  });
});

describe("opening a source reference", () => {
  it("the card shows the source's status and 打开 opens the locator for it", async () => {
    shell
      .answer("list_workspace_knowledge_sources", () => [librarySource("s1", "周报数据.pdf", { parseStatus: "failed" })])
      .answer("get_source_locator", (body) => ({
        source: librarySource((body as { sourceFileId: string }).sourceFileId, "周报数据.pdf"),
      }));
    await show("见 [周报数据](orvo-source:s1)");
    const dialog = await openCard();
    expect(dialog.getAttribute("aria-label")).toBe("编辑内部引用");
    expect(dialog.textContent).toContain("解析失败");
    await click(button(dialog, "打开"));
    expect(shell.lastBody("get_source_locator")).toEqual({ sourceFileId: "s1", sourceChunkId: undefined });
    expect(library.locatorTarget).toEqual({ sourceFileId: "s1", fallbackTitle: "周报数据.pdf" });
    expect(store.errorBanner).toBeNull();
  });

  it.each([
    { name: "a source no longer in the library", listed: [] as SourceFile[] },
    { name: "a temporary task attachment", listed: [librarySource("s2", "别的.pdf")] },
  ])("$name reads as missing and is refused", async ({ listed }) => {
    shell.answer("list_workspace_knowledge_sources", () => listed);
    await show("[附件](orvo-source:s9)");
    expect(element().querySelector(".reference-status-missing")).not.toBeNull();
    await click(button(await openCard(), "打开"));
    expect(shell.commands()).not.toContain("get_source_locator");
    expect(library.locatorTarget).toBeNull();
    expect(store.errorBanner).toBe("引用的工作区资料已不存在或未提升，未打开临时任务附件。");
  });
});

describe("Escape in a block with the overlay outline open", () => {
  // The outline looks rows up by their ids; jsdom has no CSS.escape (the ids here need none).
  beforeEach(() => {
    (globalThis as { CSS?: { escape(text: string): string } }).CSS ??= { escape: (text) => text };
  });
  async function showWithHeading() {
    const opened = openDocument("正文");
    const heading = { ...opened.blocks[0]!, id: "h", kind: "heading2", content: "一节", markdownSource: "一节" };
    store.acceptDocument({ ...opened, blocks: [heading, ...opened.blocks] }, true);
    await act(async () => root.render(<View headingDrafts={new Map()} />));
    const toggle = container.querySelector<HTMLButtonElement>(".outline-toggle")!;
    expect(container.querySelector(".document-outline")?.getAttribute("data-outline-mode")).toBe("overlay");
    await click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    return toggle;
  }
  const escape = (target: Element) =>
    act(async () => {
      target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Escape" }));
    });

  it("leaves the block, keeps no selection in it and does not take the focus to the outline", async () => {
    const toggle = await showWithHeading();
    await act(async () => {
      element().focus();
      selectOffsets(element(), 1);
    });
    await escape(element());
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(document.body);
    expect(document.getSelection()?.rangeCount).toBe(0);
  });

  it("from inside the outline the focus goes back to its toggle", async () => {
    const toggle = await showWithHeading();
    const entry = container.querySelector<HTMLButtonElement>(".outline-entry")!;
    await act(async () => entry.focus());
    await escape(entry);
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(toggle);
  });
});

describe("the share menu after a publish", () => {
  const published = {
    documentId: "d1",
    status: "active",
    url: "https://share.example/s/AAAA",
    publishedRevision: 1,
    publishedAt: "2026-12-01T00:00:00Z",
    hasUnpublishedChanges: false,
  };
  const shareButton = () => container.querySelector<HTMLButtonElement>(".document-toolbar .toolbar-button")!;
  const menuItems = () => [...container.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].map((item) => item.textContent);

  async function showToolbar() {
    store.session = signedInSessionFixture();
    store.acceptDocument(openDocument("正文"), true);
    await act(async () => root.render(<DocumentToolbar store={store} />));
  }

  async function choose(label: string) {
    await click(shareButton());
    await click([...container.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent === label)!);
  }

  it.each([
    { action: "创建公开 Markdown 链接", before: null },
    { action: "更新共享快照", before: { ...published, hasUnpublishedChanges: true } },
  ])("'$action' opens the menu again on the link's actions", async ({ action, before }) => {
    shell.answer("get_document_share", () => before).answer("publish_document_share", () => published);
    await showToolbar();
    await choose(action);
    expect(shell.lastBody("publish_document_share")).toEqual({ documentId: "d1", expectedUserId: "user-1" });
    expect(shareButton().getAttribute("aria-expanded")).toBe("true");
    expect(shareButton().textContent).toContain("已共享");
    expect(menuItems()).toEqual(["复制公开 Markdown 链接", "取消共享"]);
  });

  // The control shows the native side's reconciled record: a publish or a withdrawal the service
  // has not confirmed yet reads as under way and can still be turned off; "共享 · 有修改" only while
  // the service serves an older version under a link known here.
  const withoutLink = { ...published, url: undefined };
  it.each([
    ["a publish not confirmed", { ...withoutLink, pending: "publish" }, 1, "⤴ 处理中", ["复制公开 Markdown 链接 (off)", "取消共享"]],
    ["an update not confirmed", { ...published, pending: "publish" }, 2, "⤴ 处理中", ["复制公开 Markdown 链接", "取消共享"]],
    ["a withdrawal not confirmed", { ...withoutLink, pending: "withdraw" }, 1, "⤴ 处理中", ["复制公开 Markdown 链接 (off)", "取消共享"]],
    ["a first publish served, its link never answered", withoutLink, 2, "⤴ 已共享", ["复制公开 Markdown 链接 (off)", "取消共享"]],
    ["an older version served", published, 2, "⤴ 共享 · 有修改", ["复制公开 Markdown 链接", "更新共享快照", "取消共享"]],
    ["the document's version served", published, 1, "⤴ 已共享", ["复制公开 Markdown 链接", "取消共享"]],
  ] as const)("%s", async (_name, state, revision, label, items) => {
    shell.answer("get_document_share", () => state);
    store.session = signedInSessionFixture();
    store.acceptDocument({ ...openDocument("正文"), revision }, true);
    await act(async () => root.render(<DocumentToolbar store={store} />));
    await act(async () => store.shares.loadOpenShare());
    expect(shareButton().textContent).toBe(label);
    expect(shareButton().disabled).toBe(false);
    await click(shareButton());
    expect(
      [...container.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].map(
        (item) => item.textContent + (item.disabled ? " (off)" : ""),
      ),
    ).toEqual(items);
  });

  it("follows the round that confirms what the service serves", async () => {
    let state: object | null = { ...withoutLink, pending: "publish" };
    const data = fixtureBootstrap({ activeDocument: openDocument("正文"), sharedDocumentIds: ["d1"] });
    shell.answer("get_document_share", () => state).answer("bootstrap_workspace", () => data);
    store.applyBootstrap(data);
    await showToolbar();
    await act(async () => store.shares.loadOpenShare());
    expect(shareButton().textContent).toBe("⤴ 处理中");
    // The round found the upload landed: the refresh its announcement brings reads it served.
    state = withoutLink;
    await act(async () => store.refreshAfterSyncRound());
    expect(shareButton().textContent).toBe("⤴ 已共享");
    // Another found nothing of it once it could no longer land.
    state = null;
    await act(async () => store.refreshAfterSyncRound());
    expect(shareButton().textContent).toBe("⤴ 共享");
  });

  it("stays closed when the publish fails or another document was opened meanwhile", async () => {
    shell
      .answer("get_document_share", () => null)
      .answer("publish_document_share", () => {
        throw { code: "SYNC_NETWORK_ERROR", message: "网络不可用" };
      });
    await showToolbar();
    await choose("创建公开 Markdown 链接");
    expect(store.errorBanner).toContain("共享失败：");
    expect(shareButton().getAttribute("aria-expanded")).toBe("false");

    let answer: (state: typeof published) => void = () => undefined;
    shell.answer("publish_document_share", () => new Promise((resolve) => (answer = resolve)));
    await click(shareButton());
    const publish = [...container.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent === "创建公开 Markdown 链接")!;
    await click(publish);
    const other = { ...openDocument("别的"), id: "d2", title: "别的" };
    shell.answer("get_document", () => other);
    await act(async () => store.openWorkspaceDocument("d2"));
    await act(async () => answer(published));
    expect(store.openId).toBe("d2");
    expect(container.querySelector('[role="menu"]')).toBeNull();
  });
});
