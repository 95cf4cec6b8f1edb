// @vitest-environment jsdom
// The sidebar renders again only for what it shows: an edit of the open
// document (a title draft, dirty blocks) or an error banner leaves it as it
// is; a document saved, a notebook created or a row marked busy renders it
// again, and each mark of a row shows as soon as the part holding it changes.

import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import type { WorkspaceDocument } from "../../workspace/types";
import { kDocumentsType } from "../../workspace/sidebarDrag";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";
import { TestSidebar } from "../support/sidebar";
import { fixtureBootstrap, fixtureDocument, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function doc(id: string, revision: number, extra: Partial<WorkspaceDocument> = {}): WorkspaceDocument {
  return fixtureDocument({ id, title: `标题 ${id}`, revision, updatedAt: `2026-12-0${revision}T00:00:00Z`, ...extra });
}

let shell: FakeShell;
let store: WorkspaceStore;
let container: HTMLDivElement;
let root: Root;
let renders = 0;

beforeEach(async () => {
  localStorage.clear();
  shell = new FakeShell().install();
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  const documents = [doc("a", 1), doc("b", 2)];
  store.applyBootstrap(fixtureBootstrap({ documents: documents.map(fixtureSummary), activeDocument: documents[0]! }));
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () =>
    root.render(
      <Profiler id="sidebar" onRender={() => (renders += 1)}>
        <TestSidebar store={store} />
      </Profiler>,
    ),
  );
  renders = 0;
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

describe("the sidebar's renders", () => {
  const cases: Array<[string, (store: WorkspaceStore) => unknown, boolean]> = [
    ["a title draft", (store) => store.setTitleDraft("a", "草稿"), false],
    ["dirty blocks", (store) => store.setDirtyBlocks("a", ["b1"]), false],
    ["an error banner", (store) => store.showError("失败"), false],
    [
      "the account followed",
      (store) => store.followAccount({ status: "guest", configured: false, logoutCleanupPending: false }, true),
      false,
    ],
    ["a document saved", (store) => store.acceptDocument(doc("a", 3, { title: "新标题" }), true), true],
    [
      "a notebook created",
      (store) => {
        shell.answer("create_notebook", () => fixtureNotebook({ id: "n1", name: "笔记本" }));
        return store.createNotebook("笔记本");
      },
      true,
    ],
    ["a row marked busy", (store) => store.withDocumentBusy("b", () => new Promise<void>(() => undefined)), true],
  ];
  it.each(cases)("%s: renders again %s", async (_name, change, again) => {
    await act(async () => {
      void change(store);
      await Promise.resolve();
    });
    expect(renders > 0).toBe(again);
  });

  const marks: Array<[string, (store: WorkspaceStore) => unknown, string]> = [
    ["a document shared", (store) => store.shares.followSharedIds(["b"]), '[data-document-id="b"] .sidebar-share'],
    [
      "another document opened",
      (store) => {
        shell.answer("get_document", () => doc("b", 2));
        return store.openWorkspaceDocument("b", false);
      },
      '.sidebar-row.is-open[data-document-id="b"]',
    ],
    ["a row busy", (store) => store.withDocumentBusy("a", () => new Promise<void>(() => undefined)), '[data-document-id="a"].is-busy'],
  ];
  it.each(marks)("shows %s at once", async (_name, change, shown) => {
    expect(container.querySelector(shown)).toBeNull();
    await act(async () => {
      void change(store);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(container.querySelector(shown)).not.toBeNull();
  });

  it("shows a saved title at once", async () => {
    await act(async () => void store.acceptDocument(doc("a", 3, { title: "新标题" }), true));
    expect(container.querySelector('[data-document-id="a"]')?.textContent).toContain("新标题");
  });
});

// The trash reads "放入 n 项" only while a drag of documents is over it: a drag
// that moves on past it takes the hint with it, before the drag ends.
describe("the trash's drop hint", () => {
  function dragEvent(type: string, relatedTarget: EventTarget | null = null): Event {
    const event = new Event(type, { bubbles: true, cancelable: true });
    const dataTransfer = { types: [kDocumentsType], getData: () => "", setData: () => undefined, effectAllowed: "all" };
    return Object.assign(event, { dataTransfer, relatedTarget, clientY: 0 });
  }
  const trashLabel = () =>
    [...container.querySelectorAll(".sidebar-section-toggle span:first-child")]
      .map((span) => span.textContent)
      .find((text) => text?.includes("废纸篓") || text?.startsWith("放入"));

  it("follows the drag in and out", async () => {
    const row = container.querySelector<HTMLElement>('[data-document-id="a"]')!;
    const trash = [...container.querySelectorAll<HTMLElement>(".sidebar-section")].find((section) =>
      section.textContent?.includes("废纸篓"),
    )!;
    await act(async () => void row.dispatchEvent(dragEvent("dragstart")));
    await act(async () => void trash.firstElementChild!.dispatchEvent(dragEvent("dragover")));
    expect(trashLabel()).toBe("放入 1 项");
    // Moving within the trash keeps it.
    await act(async () => void trash.firstElementChild!.dispatchEvent(dragEvent("dragleave", trash.lastElementChild)));
    expect(trashLabel()).toBe("放入 1 项");
    await act(async () => void trash.dispatchEvent(dragEvent("dragleave", row)));
    expect(trashLabel()).toBe("废纸篓");
  });
});
