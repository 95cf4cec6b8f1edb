// @vitest-environment jsdom
// Enter in the document's title, as the main window wires the title and the
// editor: the title is stored and typing goes on at the start of the
// document's first block that takes text; a document without one gets an
// empty paragraph at its start, and what is typed while it is made lands in it.

import { act, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { elementSelection, selectOffsets } from "../../editor/domText";
import { DocumentStage } from "../../workspace/DocumentView";
import { SourceLibraryStore } from "../../workspace/sources/sourceLibrary";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { installBrowserEditing } from "../support/browserEditing";
import { FakeDocuments } from "../support/fakeDocuments";
import { FakeShell } from "../support/fakeShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom has no CSS.escape; the outline of a document with a heading uses it.
(globalThis as { CSS?: { escape(text: string): string } }).CSS ??= { escape: (text) => text };

let shell: FakeShell;
let documents: FakeDocuments;
let workspace: WorkspaceStore;
let library: SourceLibraryStore;
let container: HTMLDivElement;
let root: Root;
let uninstallEditing: () => void;

function Window() {
  useSyncExternalStore(workspace.subscribe, workspace.getVersion);
  return workspace.openDocument ? <DocumentStage store={workspace} library={library} headingDrafts={new Map()} /> : null;
}

beforeEach(() => {
  uninstallEditing = installBrowserEditing();
  shell = new FakeShell().install();
  shell.answer("list_workspace_knowledge_sources", () => []);
  workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  library = new SourceLibraryStore({ addPendingSourceWork: () => undefined, showError: () => undefined, closeSearch: () => undefined });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  uninstallEditing();
});

const title = () => container.querySelector<HTMLTextAreaElement>('textarea[aria-label="文档标题"]')!;
const text = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"] [role="textbox"]`)!;
const sink = () => container.querySelector<HTMLElement>(".held-input")!;

/** The title typed over, as the person types it into the field. */
async function typeTitle(value: string): Promise<void> {
  await act(async () => {
    const field = title();
    field.focus();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** A key press as the browser sends it to whatever has the focus. */
async function press(key: string): Promise<void> {
  await act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
}

/** A character typed into the focused block's text as the browser types it when no handler takes the key. */
async function typeInto(ch: string): Promise<void> {
  await press(ch);
  await act(async () => {
    const node = document.activeElement as HTMLElement;
    const at = elementSelection(node)!.focus;
    node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
    const now = node.textContent ?? "";
    node.textContent = now.slice(0, at) + ch + now.slice(at);
    selectOffsets(node, at + ch.length);
    node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
  });
}

/** Everything on its way has been stored. */
async function settled(): Promise<void> {
  await act(async () => {
    await vi.waitFor(() => {
      expect(documents.held).toEqual([]);
      expect(workspace.inFlight.size).toBe(0);
      expect(workspace.editing.heldInput.size).toBe(0);
    });
  });
}

type Blocks = readonly [id: string, text: string, kind?: string][];

describe("Enter in the title stores it and puts the caret at the document's start, where typing goes on", () => {
  // The document's blocks; the block the caret goes to (null: a paragraph made at the start); the texts stored after "Zz" is typed.
  const cases: Array<[string, { readonly blocks: Blocks; readonly caret: string | null; readonly stored: readonly string[] }]> = [
    [
      "a paragraph first",
      {
        blocks: [
          ["p", "first"],
          ["q", "second"],
        ],
        caret: "p",
        stored: ["Zzfirst", "second"],
      },
    ],
    [
      "a heading first",
      {
        blocks: [
          ["h", "题", "heading1"],
          ["q", "second"],
        ],
        caret: "h",
        stored: ["Zz题", "second"],
      },
    ],
    [
      "a divider first",
      {
        blocks: [
          ["r", "", "thematicBreak"],
          ["p", "text"],
        ],
        caret: "p",
        stored: ["", "Zztext"],
      },
    ],
    ["no block", { blocks: [], caret: null, stored: ["Zz"] }],
    ["only a divider", { blocks: [["r", "", "thematicBreak"]], caret: null, stored: ["Zz", ""] }],
  ];
  it.each(cases)("%s", async (_name, { blocks, caret, stored }) => {
    documents = new FakeDocuments(shell, [{ id: "doc-1", title: "旧标题", blocks }]);
    workspace.acceptDocument(documents.record("doc-1"), true);
    await act(async () => root.render(<Window />));
    if (caret === null) documents.hold("insert_block");
    await typeTitle("新标题");
    await press("Enter");
    if (caret === null) {
      // The paragraph is being made: what is typed meanwhile waits for it.
      expect(document.activeElement).toBe(sink());
      for (const key of ["Z", "z"]) await press(key);
      expect(documents.held.map((call) => call.body.afterBlockId)).toEqual([null]);
      await act(async () => documents.held.shift()!.release(true));
      await settled();
    } else {
      const element = text(caret);
      expect(document.activeElement).toBe(element);
      expect(elementSelection(element)).toMatchObject({ anchor: 0, focus: 0 });
      for (const key of ["Z", "z"]) await typeInto(key);
    }
    expect(document.activeElement?.closest("[data-block-id]")).not.toBeNull();
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(shell.lastBody("rename_document")).toMatchObject({ documentId: "doc-1", title: "新标题" });
    expect(documents.record("doc-1").title).toBe("新标题");
    expect(documents.texts("doc-1")).toEqual(stored);
  });

  it("a new document: its title is typed over, then Enter and the text go into its empty paragraph", async () => {
    documents = new FakeDocuments(shell, [{ id: "doc-1", blocks: [["p", "other"]] }]);
    shell.answer("create_document", () => documents.add("doc-2", "未命名文档", [["n", ""]]));
    workspace.acceptDocument(documents.record("doc-1"), true);
    await act(async () => root.render(<Window />));
    await act(async () => workspace.createDocument());
    expect(document.activeElement).toBe(title());
    await typeTitle("会议记录");
    await press("Enter");
    expect(document.activeElement).toBe(text("n"));
    for (const key of ["议", "程"]) await typeInto(key);
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.record("doc-2").title).toBe("会议记录");
    expect(documents.texts("doc-2")).toEqual(["议程"]);
  });
});
