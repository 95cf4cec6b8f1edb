// @vitest-environment jsdom
// Keys typed while the editor waits for one of its operations, as the main
// window wires them: each operation that holds the editor (a split, a merge, a
// conversion, a structured paste, a deletion) paired with what the person
// does next. What was typed is stored where and in the order it was typed,
// the save state never reads "saved" while it waits, and closing asks first.

import { act, useRef, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { selectOffsets } from "../../editor/domText";
import { isReplayedKey } from "../../editor/heldInput";
import { DocumentStage } from "../../workspace/DocumentView";
import { SourceLibraryStore } from "../../workspace/sources/sourceLibrary";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { installBrowserEditing } from "../support/browserEditing";
import { useModalFocus } from "../../shared/modalFocus";
import { FakeDocuments } from "../support/fakeDocuments";
import { FakeShell } from "../support/fakeShell";
import { fixtureBootstrap } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let documents: FakeDocuments;
let workspace: WorkspaceStore;
let library: SourceLibraryStore;
let container: HTMLDivElement;
let root: Root;
let uninstallEditing: () => void;

/** A modal dialog, as the window opens one over the document (its keyboard held by `useModalFocus`). */
let dialogEscapes = 0;
function Dialog() {
  const ref = useRef<HTMLDivElement | null>(null);
  useModalFocus(ref, () => (dialogEscapes += 1));
  return (
    <div ref={ref} role="dialog" aria-modal="true">
      <input aria-label="对话框输入" />
    </div>
  );
}
let dialogOpen = false;

function Window() {
  useSyncExternalStore(workspace.subscribe, workspace.getVersion);
  return (
    <>
      {dialogOpen ? <Dialog /> : null}
      <button type="button" className="sidebar-row">
        另一篇
      </button>
      {workspace.openDocument ? <DocumentStage store={workspace} library={library} headingDrafts={new Map()} /> : null}
      <textarea aria-label="Agent 指令" />
      <input aria-label="搜索文档和工作区资料" />
    </>
  );
}

// "start" | "" | "-" | "tail" | "other", and a second document to go to.
const kBlocks: [string, string][] = [
  ["s", "start"],
  ["e", ""],
  ["d", "-"],
  ["x", "tail"],
  ["o", "other"],
];

beforeEach(async () => {
  uninstallEditing = installBrowserEditing();
  shell = new FakeShell().install();
  shell.answer("list_workspace_knowledge_sources", () => []);
  documents = new FakeDocuments(shell, [
    { id: "doc-1", blocks: kBlocks },
    { id: "doc-2", blocks: [["z", "elsewhere"]] },
  ]);
  workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  workspace.acceptDocument(documents.record("doc-2"), false);
  workspace.acceptDocument(documents.record("doc-1"), true);
  library = new SourceLibraryStore({ addPendingSourceWork: () => undefined, showError: () => undefined, closeSearch: () => undefined });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<Window />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  uninstallEditing();
});

const text = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"] [role="textbox"]`)!;
const sink = () => container.querySelector<HTMLElement>(".held-input")!;
const title = () => container.querySelector<HTMLTextAreaElement>('textarea[aria-label="文档标题"]')!;
const composer = () => container.querySelector<HTMLTextAreaElement>('textarea[aria-label="Agent 指令"]')!;
const search = () => container.querySelector<HTMLInputElement>('input[aria-label="搜索文档和工作区资料"]')!;

async function caret(id: string, offset: number): Promise<void> {
  await act(async () => {
    text(id).focus();
    selectOffsets(text(id), offset);
  });
}

/** A key press as the browser sends it to whatever has the focus. */
async function press(key: string, init: KeyboardEventInit = {}): Promise<void> {
  await act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }),
    );
  });
}

/** A character typed into the focused block's text as the browser types it when nothing holds the key. */
async function typeInto(ch: string): Promise<void> {
  await press(ch);
  await act(async () => {
    const node = document.activeElement as HTMLElement;
    const selection = document.getSelection()!;
    const range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(selection.focusNode!, selection.focusOffset);
    const at = range.toString().length;
    node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
    const now = node.textContent ?? "";
    node.textContent = now.slice(0, at) + ch + now.slice(at);
    selectOffsets(node, at + ch.length);
    node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
  });
}

async function paste(plain: string): Promise<void> {
  await act(async () => {
    const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
    event.clipboardData = { getData: (type: string) => (type === "text/plain" ? plain : ""), types: ["text/plain"] };
    (document.activeElement ?? document.body).dispatchEvent(event);
  });
}

/** A press of a mouse button on an element, as the browser sends it (`detail`: the click count). */
async function pressMouse(element: Element, init: MouseEventInit = {}): Promise<void> {
  await act(async () => {
    // jsdom has no PointerEvent: the handlers read no more of it than a mouse event holds.
    element.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, cancelable: true, button: 0, ...init }));
    element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, detail: 1, ...init }));
  });
}

async function click(element: Element): Promise<void> {
  await act(async () => {
    element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
    element.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

/** "删除段落" from a block's tools, opened from its handle, as a person clicks them. */
async function deleteFromTools(id: string): Promise<void> {
  await act(async () => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!.click());
  const remove = [...container.querySelectorAll<HTMLButtonElement>(`[data-block-id="${id}"] button`)].find(
    (b) => b.textContent === "删除段落",
  )!;
  await act(async () => {
    remove.focus();
    remove.click();
  });
}

/** Everything the editor and the window still have on their way has ended. */
async function settled(): Promise<void> {
  await act(async () => {
    await vi.waitFor(async () => {
      expect(documents.held).toEqual([]);
      expect(workspace.inFlight.size).toBe(0);
      expect(workspace.editing.heldInput.size).toBe(0);
    });
  });
}

interface HoldingOperation {
  readonly name: string;
  /** Puts the caret and starts the operation, whose command is held back. */
  readonly start: () => Promise<void>;
  readonly command: string;
  /** The store's texts once the operation was stored (or refused) and the typed text `t` with it. */
  readonly stored: (t: string) => string[];
  readonly refused: (t: string) => string[];
}

const operations: HoldingOperation[] = [
  {
    name: "Enter's split",
    start: async () => {
      await caret("s", 5);
      await press("Enter");
    },
    command: "split_block",
    stored: (t) => ["start", t, "", "-", "tail", "other"],
    refused: (t) => ["start" + t, "", "-", "tail", "other"],
  },
  {
    name: "Backspace's merge",
    start: async () => {
      await caret("e", 0);
      await press("Backspace");
    },
    command: "merge_block_backward",
    stored: (t) => ["start" + t, "-", "tail", "other"],
    refused: (t) => ["start", t, "-", "tail", "other"],
  },
  {
    name: "a Markdown shortcut's conversion",
    start: async () => {
      await caret("d", 1);
      await press(" ");
    },
    command: "apply_editor_command",
    stored: (t) => ["start", "", t, "tail", "other"],
    refused: (t) => ["start", "", "-" + t, "tail", "other"],
  },
  {
    name: "a structured paste",
    start: async () => {
      await caret("x", 4);
      await paste("p1\np2");
    },
    command: "paste_markdown",
    stored: (t) => ["start", "", "-", "tailp1", "p2" + t, "other"],
    refused: (t) => ["start", "", "-", "tail" + t, "other"],
  },
  {
    name: "a deletion from the block's tools",
    start: () => deleteFromTools("x"),
    command: "delete_block",
    // Stored, the caret is at the end of the block before it; refused, where the deletion began.
    stored: (t) => ["start", "", "-" + t, "other"],
    refused: (t) => ["start", "", "-", "tail" + t, "other"],
  },
];

interface Typing {
  readonly name: string;
  readonly typed: string;
  readonly type: () => Promise<void>;
}

const typings: Typing[] = [
  {
    name: "letters",
    typed: "xy",
    type: async () => {
      for (const key of ["x", "y"]) await press(key);
    },
  },
  {
    name: "a character outside the Basic Multilingual Plane",
    typed: "a😀b",
    type: async () => {
      for (const key of ["a", "😀", "b"]) await press(key);
    },
  },
  { name: "Ctrl+V", typed: "pasted", type: () => paste("pasted") },
  {
    name: "input-method text",
    typed: "你好",
    type: async () => {
      await act(async () => {
        sink().dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
        sink().dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "你好" }));
      });
    },
  },
];

interface Next {
  readonly name: string;
  /** What the person does right after typing, before the operation answers. */
  readonly act: () => Promise<void>;
  /** Where the focus is once everything has landed (null: in the block the text landed in). */
  readonly focus: () => Element | null;
}

const nexts: Next[] = [
  { name: "nothing", act: async () => undefined, focus: () => null },
  { name: "a click in another block", act: () => click(text("o")), focus: () => text("o") },
  { name: "a click in the title", act: async () => act(async () => title().focus()), focus: () => title() },
  { name: "focus in the composer", act: async () => act(async () => composer().focus()), focus: () => composer() },
  {
    // The window's own shortcut typed behind held keys waits its turn: it is held and played
    // after them (this page has no window to open a search; the real window's is checked end to end).
    name: "Ctrl+K",
    act: async () => {
      const key = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true });
      await act(async () => void (document.activeElement ?? document.body).dispatchEvent(key));
      expect(key.defaultPrevented).toBe(true);
      expect(document.activeElement).not.toBe(search());
    },
    focus: () => null,
  },
  {
    name: "opening another document",
    act: async () => {
      const row = container.querySelector<HTMLButtonElement>(".sidebar-row")!;
      await act(async () => {
        row.focus();
        void workspace.openWorkspaceDocument("doc-2");
      });
    },
    focus: () => null,
  },
];

describe("keys typed while an operation holds the editor land where they were typed, whatever the person does next", () => {
  const cases = operations.flatMap((operation) =>
    typings.flatMap((typing) => nexts.flatMap((next) => [true, false].map((stored) => ({ operation, typing, next, stored })))),
  );
  it.each(cases.map((c) => [`${c.operation.name}, ${c.typing.name}, then ${c.next.name}; ${c.stored ? "stored" : "refused"}`, c] as const))(
    "%s",
    async (_name, { operation, typing, next, stored }) => {
      documents.hold(operation.command);
      await operation.start();
      await act(async () => {
        await vi.waitFor(() => expect(documents.held).toHaveLength(1));
      });
      await typing.type();
      await next.act();
      // Held: unsaved, and closing the window would ask.
      const expected = (stored ? operation.stored : operation.refused)(typing.typed);
      const states: string[] = [];
      const unsubscribe = workspace.subscribe(() => {
        if (JSON.stringify(documents.texts("doc-1")) !== JSON.stringify(expected)) states.push(workspace.saveState("doc-1"));
      });
      expect(workspace.saveState("doc-1")).not.toBe("saved");
      expect(workspace.hasUnsavedWork()).toBe(true);
      try {
        await act(async () => documents.held.shift()!.release(stored));
        await settled();
        const focus = next.focus();
        if (focus) expect(document.activeElement).toBe(focus);
        if (next.name === "opening another document") expect(workspace.openId).toBe("doc-2");
        // Typed text where the caret stayed is a draft, stored when the block is left.
        if (focus === null && workspace.openId === "doc-1") {
          expect(container.contains(document.activeElement)).toBe(true);
          await act(async () => (document.activeElement as HTMLElement).blur());
          await settled();
        }
        expect(documents.texts("doc-1")).toEqual(expected);
        // Never "saved" while what was typed was not yet in the store.
        expect(states).not.toContain("saved");
        expect(workspace.hasUnsavedWork()).toBe(false);
      } finally {
        unsubscribe();
      }
    },
  );
});

describe("no wait outlives its operation, and nothing takes the caret from where the person went", () => {
  async function pressOn(id: string, key: string, init: KeyboardEventInit = {}): Promise<void> {
    await act(async () => {
      text(id).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
    });
  }

  it("an unrelated replacement refused keeps the keys typed behind another block's split, and the caret in the line they made", async () => {
    // "x" typed over "s|tart … -" while the change is held; then Enter at the end of "tail" and "xyz".
    documents.hold("cut_blocks");
    await caret("s", 1);
    await act(async () => selectOffsets(text("s"), 1, 5));
    await pressOn("s", "ArrowDown", { shiftKey: true });
    await pressOn("e", "ArrowDown", { shiftKey: true });
    await pressOn("d", "x");
    await act(async () => {
      await vi.waitFor(() => expect(documents.held.map((call) => call.command)).toEqual(["cut_blocks"]));
    });
    documents.hold("split_block");
    await caret("x", 4);
    await press("Enter");
    for (const key of ["x", "y", "z"]) await press(key);
    await act(async () => documents.held.shift()!.release(false));
    await act(async () => {
      await vi.waitFor(() => expect(documents.held.map((call) => call.command)).toEqual(["split_block"]));
    });
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    expect(document.activeElement?.closest("[data-block-id]")?.getAttribute("data-block-id")).toBe("n1");
    expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).toBeNull();
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1")).toEqual(["start", "", "-", "tail", "xyz", "other"]);
  });

  it.each([
    ["refused", false],
    ["stored", true],
  ] as const)(
    "a divider's deletion %s: the keys typed meanwhile go to the text before it, and the editor takes keys again",
    async (_name, stored) => {
      await act(async () => root.unmount());
      documents = new FakeDocuments(shell, [
        {
          id: "doc-1",
          blocks: [
            ["p", "para"],
            ["r", "", "thematicBreak"],
            ["q", "next"],
          ],
        },
      ]);
      workspace.acceptDocument(documents.record("doc-1"), true);
      root = createRoot(container);
      await act(async () => root.render(<Window />));
      documents.hold("delete_block");
      await deleteFromTools("r");
      for (const key of ["a", "b"]) await press(key);
      await act(async () => documents.held.shift()!.release(stored));
      await settled();
      expect(text("p").getAttribute("contenteditable")).toBe("true");
      // Typing goes on at once, in the text the keys landed in.
      await typeInto("c");
      expect(document.activeElement).toBe(text("p"));
      await act(async () => (document.activeElement as HTMLElement).blur());
      await settled();
      expect(documents.texts("doc-1")).toEqual(stored ? ["paraabc", "next"] : ["paraabc", "", "next"]);
    },
  );

  it("a divider inserted from the kind menu, then Enter and letters at once: the caret request the divider cannot take ends, the keys go on", async () => {
    documents.hold("insert_block");
    await caret("s", 5);
    await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="s"] .block-style-trigger')!.click());
    await act(async () =>
      [...container.querySelectorAll<HTMLButtonElement>('[role="menu"][aria-label="段落样式"] button')]
        .find((item) => item.textContent === "分隔线")!
        .click(),
    );
    await press("Enter");
    await press("q");
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    expect(document.activeElement).toBe(text("n2"));
    await typeInto("r");
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.kinds("doc-1").slice(0, 3)).toEqual(["paragraph", "paragraph", "thematicBreak"]);
    expect(documents.texts("doc-1").slice(0, 3)).toEqual(["start", "qr", ""]);
  });

  it("a format over a selection across blocks: the person who moved to the title before the answer keeps the caret there, and a letter replaces nothing", async () => {
    documents.hold("apply_editor_command");
    await caret("s", 0);
    await act(async () => selectOffsets(text("s"), 0, 5));
    await pressOn("s", "ArrowDown", { shiftKey: true });
    await pressOn("e", "ArrowDown", { shiftKey: true });
    await pressOn("d", "b", { ctrlKey: true });
    await act(async () => {
      await vi.waitFor(() => expect(documents.held.map((call) => call.command)).toEqual(["apply_editor_command"]));
    });
    await act(async () => title().focus());
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    expect(document.activeElement).toBe(title());
    expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).toBeNull();
    await press("z");
    expect(shell.commands()).not.toContain("cut_blocks");
  });

  it("Ctrl+X and Ctrl+V typed behind a split move the text as typed, and the cut text reaches the clipboard", async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (value: string) => (written.push(value), Promise.resolve()) },
    });
    try {
      documents.hold("split_block");
      await caret("s", 5);
      await press("Enter");
      for (const key of ["a", "b", "c"]) await press(key);
      await press("Home", { shiftKey: true });
      await press("x", { ctrlKey: true });
      await press("1");
      // The paste key's paste event carries what the clipboard held when it was pressed, not yet the cut.
      await paste("old clipboard");
      await act(async () => documents.held.shift()!.release(true));
      await settled();
      await act(async () => (document.activeElement as HTMLElement).blur());
      await settled();
      expect(documents.texts("doc-1").slice(0, 2)).toEqual(["start", "1abc"]);
      expect(written).toEqual(["abc"]);
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("a composition still running when the operation answers is never interrupted: its text lands once committed", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await press("a");
    await act(async () => sink().dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" })));
    await act(async () => documents.held.shift()!.release(true));
    await act(async () => undefined);
    expect(document.activeElement).toBe(sink());
    expect(workspace.hasUnsavedWork()).toBe(true);
    await act(async () => sink().dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "中文" })));
    await settled();
    expect(text("n1").textContent).toBe("a中文");
    expect(document.activeElement).toBe(text("n1"));
  });
});

describe("every way to another document lets what was typed land in this one first", () => {
  /** A refresh, which waits while work is on its way and then reads the workspace, and the one that ran. */
  const refreshed = async () => {
    void workspace.refresh();
    await vi.waitFor(() => expect(shell.commands()).toContain("bootstrap_workspace"), { timeout: 5000 });
    await workspace.refresh();
  };
  /** A document the native side answers for a creation or an import. */
  const made = () => documents.add("doc-3", "新文档", [["m", "made"]]);
  interface Switch {
    readonly name: string;
    /** Starts the switch (it waits for what is held) and answers what it opens. */
    readonly start: () => { readonly done: Promise<unknown>; readonly opens: string | null };
    /** The document is gone by then (purged on another device): what was typed into it cannot be stored. */
    readonly gone?: boolean;
  }
  const switches: Switch[] = [
    { name: "the sidebar", start: () => ({ done: workspace.openWorkspaceDocument("doc-2"), opens: "doc-2" }) },
    { name: "a search result", start: () => ({ done: workspace.openDocumentAt("doc-2", "z"), opens: "doc-2" }) },
    {
      name: "a new document",
      start: () => {
        shell.answer("create_document", () => made());
        return { done: workspace.createDocument(), opens: "doc-3" };
      },
    },
    {
      name: "a Markdown file dropped on the window",
      start: () => {
        shell.answer("import_markdown", () => made());
        return {
          done: workspace.importDroppedFiles([{ name: "新文档.md", type: "text/markdown", text: async () => "made" }]),
          opens: "doc-3",
        };
      },
    },
    {
      name: "a Markdown file opened from the desktop",
      start: () => {
        let batches = 1;
        shell.answer("import_pending_markdown_files", () =>
          batches-- > 0 ? { batchId: "b1", workspaceId: "w1", results: [{ document: made(), fileName: "新文档.md" }] } : null,
        );
        shell.answer("acknowledge_pending_markdown_files", () => true);
        workspace.workspaceId = "w1";
        return { done: workspace.importPendingMarkdownFiles(), opens: "doc-3" };
      },
    },
    {
      name: "a refresh that no longer lists the open document (purged elsewhere)",
      start: () => {
        shell.answer("bootstrap_workspace", () => {
          documents.remove("doc-1");
          return fixtureBootstrap({ activeDocument: documents.record("doc-2") });
        });
        workspace.workspaceId = "w1";
        workspace.ready = true;
        return { done: refreshed(), opens: "doc-2" };
      },
      gone: true,
    },
    { name: "leaving the document for its neighbour", start: () => ({ done: workspace.leaveDocument("doc-1", "doc-2"), opens: "doc-2" }) },
    { name: "leaving the document with no neighbour", start: () => ({ done: workspace.leaveDocument("doc-1", null), opens: null }) },
    { name: "an account change (the account layer waits for it)", start: () => ({ done: workspace.letHeldInputLand(), opens: "doc-1" }) },
  ];

  it.each(switches.map((entry) => [entry.name, entry] as const))("%s", async (_name, entry) => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    for (const key of ["x", "y"]) await press(key);
    expect(workspace.saveState("doc-1")).not.toBe("saved");
    let switched!: { readonly done: Promise<unknown>; readonly opens: string | null };
    await act(async () => {
      switched = entry.start();
    });
    // Nothing moves on while the keys wait for the split.
    expect(workspace.openId).toBe("doc-1");
    await act(async () => documents.held.shift()!.release(true));
    await act(async () => {
      await switched.done;
    });
    await settled();
    // A refresh that finds work on its way tries again a moment later.
    await act(async () => {
      await vi.waitFor(() => expect(workspace.openId).toBe(switched.opens));
    });
    // What was typed is stored in the line the split made, and nothing is left unsaved anywhere
    // (of a document gone meanwhile, nothing can be).
    if (!entry.gone) expect(documents.texts("doc-1")).toEqual(["start", "xy", "", "-", "tail", "other"]);
    expect(workspace.editing.heldInput.size).toBe(0);
    if (switched.opens !== "doc-1") expect(workspace.saveState("doc-1")).toBe("saved");
    expect(workspace.hasUnsavedWork()).toBe(false);
  });
});

describe("a press outside the editor while keys wait ends where the same press ends with nothing waiting", () => {
  // Enter's split held, "ab", then a press on a control outside the editor that takes the focus (an
  // outline entry, a sidebar row), and "X"; the split answers, then "Y". The engine sends a key to
  // the control and types it into the element holding the page's selection, giving that element
  // the focus: with nothing waiting, the block's text the caret was in, while keys wait the element
  // the caret waits in. A document asked for meanwhile replaces that text (with nothing waiting it
  // shows at once): the letters typed then type nothing.
  /** A key the engine sends to the focused element, then types where the page's selection is, if it is in editable text. */
  async function pressAsTheEngine(key: string): Promise<void> {
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
    await act(async () => void (document.activeElement ?? document.body).dispatchEvent(event));
    if (event.defaultPrevented) return;
    const anchor = document.getSelection()?.anchorNode ?? null;
    const host = (anchor instanceof Element ? anchor : anchor?.parentElement)?.closest<HTMLElement>('[contenteditable="true"]');
    if (!host) return;
    await act(async () => {
      host.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: key }));
    });
  }
  const cases: Array<[string, { readonly opens: readonly string[]; readonly stored: string; readonly caret: boolean }]> = [
    ["a control that takes the focus: typing goes on in the block", { opens: [], stored: "abXY", caret: true }],
    [
      "another document's row, then this one's: the letters typed after them type nothing",
      { opens: ["doc-2", "doc-1"], stored: "ab", caret: false },
    ],
  ];
  it.each(cases)("%s", async (_name, { opens, stored, caret: inBlock }) => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    // The engine puts the page's selection into the element it focuses.
    await act(async () => selectOffsets(sink(), 0));
    for (const key of ["a", "b"]) await pressAsTheEngine(key);
    const row = container.querySelector<HTMLButtonElement>(".sidebar-row")!;
    const shown: string[] = [];
    const unsubscribe = workspace.subscribe(() => shown.push(workspace.openId ?? ""));
    const opening: Promise<void>[] = [];
    for (const id of opens.length > 0 ? opens : [null]) {
      await pressMouse(row);
      await act(async () => {
        // The engine gives a button it presses the focus and leaves the page's selection where it was.
        const selection = document.getSelection()!;
        const range = selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
        row.focus();
        selection.removeAllRanges();
        if (range) selection.addRange(range);
        if (id !== null) opening.push(workspace.openWorkspaceDocument(id));
      });
    }
    await pressAsTheEngine("X");
    await act(async () => documents.held.shift()!.release(true));
    await act(async () => {
      await Promise.all(opening);
    });
    await settled();
    unsubscribe();
    // The document asked for last is shown, and no other was meanwhile.
    expect(workspace.openId).toBe("doc-1");
    expect(shown.filter((id) => id !== "doc-1")).toEqual([]);
    if (inBlock) {
      expect(document.activeElement).toBe(text("n1"));
      await typeInto("Y");
      await act(async () => (document.activeElement as HTMLElement).blur());
    } else {
      expect(document.activeElement).toBe(row);
      await pressAsTheEngine("Y");
    }
    await settled();
    expect(documents.texts("doc-1")).toEqual(["start", stored, "", "-", "tail", "other"]);
    expect(workspace.hasUnsavedWork()).toBe(false);
  });
});

describe("no key is dropped between an operation's answer and the moment its input lands", () => {
  it("a Backspace arriving while the split's answer is being shown merges the block the split made", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await act(async () => {
      documents.held.shift()!.release(true);
      // The answer is in, the document it made not yet shown: the key still waits for it.
      await vi.waitFor(() => expect(workspace.inFlight.size).toBe(0));
      (document.activeElement ?? document.body).dispatchEvent(
        new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true }),
      );
    });
    await settled();
    // The merge put the caret at the end of the block above: typing goes on there.
    expect(document.activeElement).toBe(text("s"));
    for (const key of ["+", "X"]) await typeInto(key);
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1")).toEqual(["start+X", "", "-", "tail", "other"]);
  });
});

describe("a key on its way to the element the caret waited in when the wait ends", () => {
  it("is played where the caret went, like the keys held before it", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await press("a");
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    // The key went to the waiting element; the landing moved the caret before the editor heard of it.
    expect(document.activeElement).toBe(text("n1"));
    await act(async () => void sink().dispatchEvent(new KeyboardEvent("keydown", { key: "b", bubbles: true, cancelable: true })));
    await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1")).toEqual(["start", "ab", "", "-", "tail", "other"]);
  });
});

describe("a refused change of the structure says so, whatever refused it, and the keys typed behind it keep every character", () => {
  const failures = [
    ["a full disk (sqlite_disk_full)", { code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。", diagnosticId: "diag-full" }],
    [
      "a lock another process holds (sqlite_locking_failure)",
      { code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。", diagnosticId: "diag-lock" },
    ],
    ["a stale hash", { code: "STALE_BLOCK_HASH", message: "目标段落已变化，无法安全拆分" }],
  ] as const;
  const cases = failures.flatMap(([name, error]) =>
    (["the save before the split", "the split itself"] as const).map((stage) => ({ name, error, stage })),
  );
  it.each(cases.map((c) => [`${c.name}, refusing ${c.stage}`, c] as const))("%s", async (_name, { error, stage }) => {
    // " MK0" typed (a draft), then Enter, "MKend", Enter and "more" at once.
    await caret("s", 5);
    for (const ch of " MK0") await typeInto(ch);
    documents.hold(stage === "the save before the split" ? "update_block" : "split_block");
    await press("Enter");
    for (const key of [..."MKend", "Enter", ..."more"]) await press(key);
    await act(async () => {
      await vi.waitFor(() => expect(documents.held).toHaveLength(1));
    });
    // Never "已保存" while what was typed is not all in the store.
    const states: string[] = [];
    const unsubscribe = workspace.subscribe(() => {
      if (documents.texts("doc-1")[1] !== "more") states.push(workspace.saveState("doc-1"));
    });
    let told: string | null | undefined;
    try {
      await act(async () => documents.held.shift()!.fail(error));
      await settled();
      // The refusal is told, and stays told though a split and saves ran behind it for the keys.
      told = workspace.errorBanner;
      await act(async () => (document.activeElement as HTMLElement).blur());
      await settled();
    } finally {
      unsubscribe();
    }
    expect(told).toBe(error.message);
    expect(states).not.toContain("saved");
    // The keys land where the refused split left the caret; the second Enter splits there.
    const texts = documents.texts("doc-1");
    expect(texts.slice(0, 2)).toEqual(["start MK0MKend", "more"]);
    // Leaving the block once everything landed is the person's own next step: it clears the message.
    expect(workspace.errorBanner).toBeNull();
    expect(workspace.saveState("doc-1")).toBe("saved");
  });
});

describe("held keys are played through the block's own handlers once the split they waited for answers", () => {
  // A heading puts the document's outline on the page, which looks its rows up by escaped id.
  beforeEach(() => {
    (globalThis as { CSS?: unknown }).CSS ??= { escape: (value: string) => value };
  });
  const keys =
    (...pressed: (string | [string, KeyboardEventInit])[]) =>
    async () => {
      for (const entry of pressed) await (typeof entry === "string" ? press(entry) : press(entry[0], entry[1]));
    };
  /** The window's menu, opened for held input, takes the first `count` keys handed to it and closes. */
  const menuTakes = (count: number) =>
    shell.answer("plugin:webview|popup_context_menu", () => {
      queueMicrotask(() => shell.emit("context-menu-closed", { shown: true, taken: count }));
      return null;
    });
  const cases: {
    readonly name: string;
    readonly type: () => Promise<void>;
    readonly texts: string[];
    readonly kinds?: string[];
    /** The keys each menu the window opened was handed. */
    readonly menus?: string[][];
  }[] = [
    {
      name: "letters, a deletion and a caret move, in order",
      type: keys("a", "c", "Backspace", "b", "ArrowLeft", "x"),
      texts: ["start", "axb", "", "-", "tail", "other"],
    },
    {
      name: "a click into another block: what follows is typed there",
      type: async () => {
        await press("1");
        await click(text("o"));
        await press("2");
      },
      texts: ["start", "1", "", "-", "tail", "other2"],
    },
    {
      name: "Escape leaves the block: what is typed after it reaches no text",
      type: keys("a", "Escape", "b"),
      texts: ["start", "a", "", "-", "tail", "other"],
    },
    {
      name: "Ctrl+Z takes back what was typed meanwhile, one input at a time",
      type: keys("x", "y", ["z", { ctrlKey: true }]),
      texts: ["start", "x", "", "-", "tail", "other"],
    },
    {
      name: "Shift+Enter is a line break",
      type: keys("a", ["Enter", { shiftKey: true }], "b"),
      texts: ["start", "a\nb", "", "-", "tail", "other"],
    },
    {
      name: "ArrowUp at the start goes to the end of the block above",
      type: keys("ArrowUp", "!"),
      texts: ["start!", "", "", "-", "tail", "other"],
    },
    { name: "Enter again splits the line it made", type: keys("a", "Enter", "b"), texts: ["start", "a", "b", "", "-", "tail", "other"] },
    {
      name: "a double click in another block selects the word there: the letter after it replaces it",
      type: async () => {
        await pressMouse(text("x"), { detail: 1 });
        await pressMouse(text("x"), { detail: 2 });
        await press("X");
      },
      texts: ["start", "", "", "-", "X", "other"],
    },
    {
      name: "a Shift+click in another block selects from the caret to there: the letter after it replaces it",
      type: async () => {
        await press("a");
        await pressMouse(text("x"), { shiftKey: true });
        await press("X");
      },
      // The selection from the end of the line typed begins at the start of the block after it.
      texts: ["start", "a", "X", "other"],
    },
    {
      name: "a middle click puts the caret there",
      type: async () => {
        await pressMouse(text("o"), { button: 1 });
        await press("!");
      },
      texts: ["start", "", "", "-", "tail", "other!"],
    },
    {
      name: "the Menu key opens the window's menu once the keys before it have landed; the keys after it are the menu's until it closes",
      type: async () => {
        menuTakes(1);
        await press("a");
        await press("ContextMenu");
        await press("Escape");
        await press("c");
      },
      texts: ["start", "ac", "", "-", "tail", "other"],
      menus: [["Escape", "c"]],
    },
    {
      name: "a secondary press puts the caret there and opens the menu, which takes the keys until a press closes it",
      type: async () => {
        menuTakes(2);
        await pressMouse(text("o"), { button: 2 });
        await press("ArrowDown", { shiftKey: true });
        await press("Enter");
        await press("z");
      },
      texts: ["start", "", "", "-", "tail", "otherz"],
      menus: [["Shift+ArrowDown", "Enter", "z"]],
    },
    {
      name: "the slash menu: a query and Enter convert the line, the rest goes into it",
      type: keys("/", "h", "2", "Enter", "t"),
      texts: ["start", "t", "", "-", "tail", "other"],
      kinds: ["paragraph", "heading2", "paragraph", "paragraph", "paragraph", "paragraph"],
    },
  ];
  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await c.type();
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    if (container.contains(document.activeElement)) await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1")).toEqual(c.texts);
    if (c.kinds) expect(documents.kinds("doc-1")).toEqual(c.kinds);
    const menus = shell.calls.filter((call) => call.command === "plugin:webview|popup_context_menu");
    expect(menus.map((call) => (call.body as { keys: string[] }).keys)).toEqual(c.menus ?? []);
    expect(document.activeElement === sink()).toBe(false);
  });

  it("keys typed after the wait ended, while the Menu key's menu is on its way, are that menu's; what it does not take lands", async () => {
    let asked = 0;
    shell.answer("plugin:webview|popup_context_menu", () => {
      asked += 1;
      return null;
    });
    shell.answer("plugin:webview|give_context_menu_keys", () => null);
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await press("a");
    await press("ContextMenu");
    await act(async () => documents.held.shift()!.release(true));
    // The menu is asked for; until it says it closed, the keys typed at it are its own.
    await act(async () => vi.waitFor(() => expect(asked).toBe(1)));
    // Typed at the menu before it shows: handed to it in order, Escape closes it, the letter is the page's.
    await press("ArrowDown");
    await press("Escape");
    await press("c");
    const given = shell.calls.filter((call) => call.command === "plugin:webview|give_context_menu_keys");
    expect(given.map((call) => (call.body as { keys: string[] }).keys)).toEqual([["ArrowDown"], ["Escape"], ["c"]]);
    await act(async () => shell.emit("context-menu-closed", { shown: true, taken: 2 }));
    await settled();
    if (container.contains(document.activeElement)) await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1")).toEqual(["start", "ac", "", "-", "tail", "other"]);
    expect(document.activeElement === sink()).toBe(false);
  });
});

describe("keys typed while the window's undo runs are held, and land after it", () => {
  /**
   * Holds "undo_change" back until the test answers it with the document as it stands (once the
   * undo has sent it: the undo first waits for what the editor has on its way).
   */
  function holdUndo(): () => Promise<void> {
    let answer: (() => void) | undefined;
    shell.answer(
      "undo_change",
      () => new Promise((resolve) => (answer = () => resolve({ document: documents.record("doc-1"), changeId: "undo-1" }))),
    );
    return async () => {
      await vi.waitFor(() => expect(answer).toBeDefined());
      answer!();
    };
  }

  it.each([
    ["the caret stays in the editor", false, ["start", "", "-", "tailab", "other"], () => text("x")],
    ["the person moves to the title meanwhile", true, ["start", "", "-", "tailab", "other"], () => title()],
  ] as const)("from a block: %s", async (_name, moves, texts, focus) => {
    await caret("s", 5);
    await press("Enter");
    await settled();
    await caret("x", 4);
    const release = holdUndo();
    let undo!: Promise<void>;
    await act(async () => {
      undo = workspace.undo("doc-1");
    });
    for (const key of ["a", "b"]) await press(key);
    expect(workspace.hasUnsavedWork()).toBe(true);
    if (moves) await act(async () => title().focus());
    await act(async () => {
      await release();
      await undo;
    });
    await settled();
    if (container.contains(document.activeElement) && document.activeElement !== title())
      await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
    expect(documents.texts("doc-1").filter((_, index) => index !== 1)).toEqual(texts);
    if (moves) {
      expect(document.activeElement).toBe(focus());
      expect(title().value).toBe("doc-1");
    }
  });

  it("from no block, the person then in the title: what was typed reaches no text, and nothing of it the title", async () => {
    await caret("s", 5);
    await press("Enter");
    await settled();
    await act(async () => (document.activeElement as HTMLElement).blur());
    const release = holdUndo();
    let undo!: Promise<void>;
    await act(async () => {
      undo = workspace.undo("doc-1");
    });
    for (const key of ["a", "b"]) await press(key);
    await act(async () => title().focus());
    await act(async () => {
      await release();
      await undo;
    });
    await settled();
    expect(document.activeElement).toBe(title());
    expect(title().value).toBe("doc-1");
    expect(documents.texts("doc-1")).toEqual(["start", "", "", "-", "tail", "other"]);
  });
});

describe("a dialog opened while keys wait", () => {
  afterEach(() => {
    dialogOpen = false;
  });

  it("keeps the keyboard, and the keys typed before it still land in the line they were typed for", async () => {
    dialogEscapes = 0;
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    for (const key of ["x", "y", "Escape"]) await press(key);
    dialogOpen = true;
    await act(async () => root.render(<Window />));
    const dialog = container.querySelector<HTMLElement>('[role="dialog"]')!;
    const field = container.querySelector<HTMLInputElement>('input[aria-label="对话框输入"]')!;
    // The dialog took the keyboard (jsdom lays nothing out: it holds the focus itself).
    const held = document.activeElement;
    expect(dialog.contains(held)).toBe(true);
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    // The held Escape left the block; it did not close the dialog, whose field still has the focus.
    expect(dialogEscapes).toBe(0);
    expect(document.activeElement).toBe(held);
    expect(field.value).toBe("");
    expect(documents.texts("doc-1")).toEqual(["start", "xy", "", "-", "tail", "other"]);
  });
});

describe("keys the page or the window acts on, typed while an operation holds the editor, act in the order typed", () => {
  beforeEach(() => {
    (globalThis as { CSS?: unknown }).CSS ??= { escape: (value: string) => value };
  });
  const key = (name: string, init: KeyboardEventInit) =>
    new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...init });
  const send = async (event: KeyboardEvent) => act(async () => void (document.activeElement ?? document.body).dispatchEvent(event));
  const landed = async () => {
    await act(async () => documents.held.shift()!.release(true));
    await settled();
    if (container.contains(document.activeElement)) await act(async () => (document.activeElement as HTMLElement).blur());
    await settled();
  };

  it("Ctrl+Shift+V goes on to the page: its paste is kept and lands before the letter typed after it", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    const pasteKey = key("V", { code: "KeyV", ctrlKey: true, shiftKey: true });
    await send(pasteKey);
    expect(pasteKey.defaultPrevented).toBe(false);
    await paste("plain");
    await press("a");
    await landed();
    expect(documents.texts("doc-1")).toEqual(["start", "plaina", "", "-", "tail", "other"]);
  });

  it("PageUp and PageDown are held with the keys around them", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    const keys = [key("PageDown", { code: "PageDown" }), key("PageUp", { code: "PageUp", shiftKey: true })];
    for (const pressed of keys) await send(pressed);
    expect(keys.map((pressed) => pressed.defaultPrevented)).toEqual([true, true]);
    await press("x");
    await landed();
    expect(documents.texts("doc-1")).toEqual(["start", "x", "", "-", "tail", "other"]);
  });

  it("a window's shortcut passes at once while nothing typed waits, and waits its turn behind held keys", async () => {
    const seen: string[] = [];
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "=") seen.push(`${isReplayedKey(event) ? "played" : "typed"} after “${document.activeElement?.textContent ?? ""}”`);
    };
    window.addEventListener("keydown", onKey);
    try {
      documents.hold("split_block");
      await caret("s", 5);
      await press("Enter");
      const first = key("=", { code: "Equal", ctrlKey: true });
      await send(first);
      expect(first.defaultPrevented).toBe(false);
      await press("a");
      const second = key("=", { code: "Equal", ctrlKey: true });
      await send(second);
      expect(second.defaultPrevented).toBe(true);
      await press("b");
      await landed();
    } finally {
      window.removeEventListener("keydown", onKey);
    }
    expect(seen).toEqual(["typed after “”", "played after “a”"]);
    expect(documents.texts("doc-1")).toEqual(["start", "ab", "", "-", "tail", "other"]);
  });

  it("Alt+Shift+ArrowUp with unsaved text saves it, and the second press waits for that save and moves the block", async () => {
    documents.hold("update_block");
    await caret("x", 4);
    await typeInto("!");
    const moveUp = () => key("ArrowUp", { code: "ArrowUp", altKey: true, shiftKey: true });
    const first = moveUp();
    await send(first);
    await act(async () => {
      await vi.waitFor(() => expect(documents.held).toHaveLength(1));
    });
    const second = moveUp();
    await send(second);
    expect(second.defaultPrevented).toBe(true);
    await press("?");
    await landed();
    expect(documents.texts("doc-1")).toEqual(["start", "", "tail!?", "-", "other"]);
  });

  it("letters whose block is gone when they land are told in the banner, not dropped without a word", async () => {
    documents.hold("split_block");
    await caret("s", 5);
    await press("Enter");
    await press("a");
    await press("b");
    // Another device deletes the block meanwhile; the split is refused (its block is gone).
    await act(async () => void workspace.acceptDocument(documents.removeBlock("doc-1", "s"), true));
    await act(async () => documents.held.shift()!.release(false));
    await settled();
    expect(workspace.activity.errorBanner).toBe("目标段落已不存在");
    expect(documents.texts("doc-1")).toEqual(["", "-", "tail", "other"]);
  });

  it("a control character typed into a block is left out, the rest of the text typed", async () => {
    await caret("x", 4);
    const node = text("x");
    const typed = new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: "\u007f" });
    await act(async () => void node.dispatchEvent(typed));
    expect(typed.defaultPrevented).toBe(true);
    const plain = new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: "y" });
    await act(async () => void node.dispatchEvent(plain));
    expect(plain.defaultPrevented).toBe(false);
  });
});
