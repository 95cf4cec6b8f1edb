// @vitest-environment jsdom
// The sidebar's menus in a window too short for them: "移动到" with a hundred
// notebooks (from a row's menu and from the batch toolbar) ends 8 px above
// the window's bottom and scrolls; the keys walk every enabled item, wrapping,
// and each focused item is brought into sight; the last notebook is chosen. A
// shared row's share menu says a withdrawal runs only while one does.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { signedInSessionFixture } from "../support/accountFixtures";
import { FakeShell } from "../support/fakeShell";
import { TestSidebar } from "../support/sidebar";
import { fixtureBootstrap, fixtureDocument, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const kWindowHeight = 860;
const kTriggerBottom = 620;
const notebooks = Array.from({ length: 100 }, (_, index) => fixtureNotebook({ id: `n${index + 1}`, name: `笔记本 ${index + 1}` }));
const documents = ["a", "b"].map((id, index) =>
  fixtureDocument({ id, title: `文稿 ${id}`, revision: 1, updatedAt: `2026-12-0${index + 1}T00:00:00Z` }),
);

let shell: FakeShell;
let store: WorkspaceStore;
let container: HTMLDivElement;
let root: Root;
let scrolled: Element[];

beforeEach(async () => {
  localStorage.clear();
  shell = new FakeShell().install();
  vi.spyOn(window, "innerHeight", "get").mockReturnValue(kWindowHeight);
  // Every trigger stands low in the window, as a row far down the sidebar.
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(
    DOMRect.fromRect({ x: 200, y: kTriggerBottom - 24, width: 24, height: 24 }),
  );
  scrolled = [];
  HTMLElement.prototype.scrollIntoView = function (this: HTMLElement, options?: boolean | ScrollIntoViewOptions) {
    expect(options).toStrictEqual({ block: "nearest" });
    scrolled.push(this);
  };
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  store.applyBootstrap(fixtureBootstrap({ documents: documents.map(fixtureSummary), notebooks, activeDocument: documents[0]! }));
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<TestSidebar store={store} />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  vi.restoreAllMocks();
  delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
});

const press = (element: Element) => act(async () => void (element as HTMLElement).click());
const menu = (label: string) => document.querySelector<HTMLElement>(`[role="menu"][aria-label="${label}"]`);
const focusedText = () => document.activeElement?.textContent?.trim();
const key = (target: Element, name: string) =>
  act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true })));

async function openMoveFromRow(): Promise<HTMLElement> {
  await press(container.querySelector('[aria-label="打开“文稿 a”的文档操作"]')!);
  const item = [...menu("“文稿 a”的文档操作")!.querySelectorAll('[role="menuitem"]')].find((node) => node.textContent === "移动到")!;
  await press(item);
  return menu("选择笔记本")!;
}

async function openMoveFromToolbar(): Promise<HTMLElement> {
  const rowButton = (id: string) => container.querySelector<HTMLElement>(`[data-document-id="${id}"] .sidebar-row-main`)!;
  await press(rowButton("a"));
  await act(async () => void rowButton("b").dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true })));
  const move = [...container.querySelectorAll<HTMLElement>('[role="toolbar"] button')].find((node) => node.textContent === "移动")!;
  await press(move);
  return menu("批量移动到笔记本")!;
}

it.each([
  ["a row's menu", openMoveFromRow],
  ["the batch toolbar", openMoveFromToolbar],
])("“移动到” from %s stays inside the window, and its keys reach every notebook in sight", async (_name, open) => {
  const list = await open();
  // Below the trigger but lifted to leave 360 px, then no taller than what is left above the window's foot.
  expect(list.style.top).toBe(`${kWindowHeight - 360}px`);
  expect(list.style.maxHeight).toBe(`${360 - 8}px`);
  expect(list.querySelectorAll('[role="menuitem"]')).toHaveLength(101);
  expect(focusedText()).toBe("笔记本 1");

  // "未分类" is where the documents are already: it is skipped.
  await key(document.activeElement!, "End");
  expect(focusedText()).toBe("笔记本 100");
  expect(scrolled.at(-1)).toBe(document.activeElement);
  await key(document.activeElement!, "ArrowDown");
  expect(focusedText()).toBe("笔记本 1");
  expect(scrolled.at(-1)).toBe(document.activeElement);
  await key(document.activeElement!, "ArrowUp");
  expect(focusedText()).toBe("笔记本 100");
  await key(document.activeElement!, "Home");
  expect(focusedText()).toBe("笔记本 1");
  await key(document.activeElement!, "ArrowUp");

  const chosen = new Set(open === openMoveFromRow ? ["a"] : ["a", "b"]);
  shell.answer("move_documents_to_notebook", () => ({
    documents: documents.filter((entry) => chosen.has(entry.id)).map((entry) => ({ ...entry, notebookId: "n100" })),
  }));
  await act(async () => {
    (document.activeElement as HTMLElement).click();
    await vi.waitFor(() => expect(shell.lastBody("move_documents_to_notebook")).toEqual({ documentIds: [...chosen], notebookId: "n100" }));
  });
  expect(menu("选择笔记本") ?? menu("批量移动到笔记本")).toBeNull();
});

it("a shared row's share menu reads “正在取消共享” only while its share is being turned off", async () => {
  await act(async () => {
    store.session = signedInSessionFixture();
    store.shares.followSharedIds(["a"]);
  });
  const shareItem = async () => {
    await press(container.querySelector('[data-document-id="a"] .sidebar-share')!);
    const item = menu("“文稿 a”的共享操作")!.querySelector<HTMLButtonElement>('[role="menuitem"]')!;
    const shown = [item.textContent, item.disabled];
    await key(item, "Escape");
    return shown;
  };
  expect(await shareItem()).toStrictEqual(["取消共享", false]);

  const finish: Array<(value: unknown) => void> = [];
  shell
    .answer("publish_document_share", () => new Promise((resolve) => finish.push(resolve)))
    .answer("revoke_document_share", () => new Promise((resolve) => finish.push(resolve)));
  let running: Promise<boolean> = Promise.resolve(true);
  await act(async () => {
    running = store.shares.publishOpenDocument();
    await vi.waitFor(() => expect(finish).toHaveLength(1));
  });
  // An update runs: nothing is being turned off.
  expect(await shareItem()).toStrictEqual(["取消共享", true]);
  await act(async () => {
    finish.shift()!({
      documentId: "a",
      status: "active",
      url: "https://share.example/s/A",
      publishedRevision: 1,
      publishedAt: "2026-12-01T00:00:00Z",
      hasUnpublishedChanges: false,
    });
    await running;
  });

  await act(async () => {
    running = store.shares.revokeShare("a");
    await vi.waitFor(() => expect(finish).toHaveLength(1));
  });
  expect(await shareItem()).toStrictEqual(["正在取消共享", true]);
  await act(async () => {
    finish.shift()!(null);
    await running;
  });
  // Turned off: the row is shared no more.
  expect(container.querySelector('[data-document-id="a"] .sidebar-share')).toBeNull();
});
