// @vitest-environment jsdom
// The editor in a page: typing stays local, leaving a block commits it once,
// composition is never interrupted, a commit answered while typing went on
// rebases the newer text, and the structural keys call their callbacks.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BlockEditor,
  dropTargetIndex,
  type BlockEditorCallbacks,
  type BlockEditorHandle,
  type CommitAnswer,
  type EditorBlock,
} from "../../editor/BlockEditor";
import { selectOffsets } from "../../editor/domText";
import { fakeEditorCallbacks } from "../support/editorCallbacks";
import { installBrowserEditing } from "../support/browserEditing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const block = (id: string, source: string, hash: string, version = 1, kind = "paragraph"): EditorBlock => ({
  id,
  kind,
  content: source,
  markdownSource: source,
  contentHash: hash,
  version,
});

const callbacks = (overrides: Partial<BlockEditorCallbacks> = {}) =>
  fakeEditorCallbacks((id, content) => block(id, content, `hash:${content}`, 2), overrides);

let container: HTMLDivElement;
let root: Root;
let handle: BlockEditorHandle | null = null;

async function show(blocks: readonly EditorBlock[], calls: BlockEditorCallbacks, revision = 1): Promise<void> {
  await act(async () => {
    root.render(
      <BlockEditor blocks={blocks} documentRevision={revision} disabled={false} callbacks={calls} onHandle={(h) => (handle = h)} />,
    );
  });
}

const element = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"] [role="textbox"]`)!;

/** What the browser does on typing: the text node changes, then "input" fires. */
async function type(id: string, text: string, composing = false): Promise<void> {
  const node = element(id);
  await act(async () => {
    node.focus();
    node.textContent = text;
    selectOffsets(node, text.length);
    node.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: composing }));
  });
}

/** Types at the caret of the focused block, one input per character, as the browser does. */
async function typeAtCaret(id: string, text: string): Promise<void> {
  for (const ch of text) {
    await act(async () => {
      const node = element(id);
      const at = caretOffset(node);
      node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
      const now = node.textContent ?? "";
      node.textContent = now.slice(0, at) + ch + now.slice(at);
      selectOffsets(node, at + 1);
      node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
    });
  }
}

function caretOffset(node: HTMLElement): number {
  const selection = document.getSelection()!;
  const range = document.createRange();
  range.setStart(node, 0);
  range.setEnd(selection.focusNode!, selection.focusOffset);
  return range.toString().length;
}

async function key(id: string, init: KeyboardEventInit): Promise<void> {
  await act(async () => {
    element(id).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
}

async function blur(id: string): Promise<void> {
  await act(async () => {
    element(id).blur();
    element(id).dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
    await Promise.resolve();
  });
}

let uninstallEditing: () => void = () => undefined;

beforeEach(() => {
  uninstallEditing = installBrowserEditing();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  uninstallEditing();
  await act(async () => root.unmount());
  container.remove();
  handle = null;
});

/**
 * The promise a mocked callback handed the editor. Awaited once the test has answered it, it
 * resumes after the editor's own reaction to the answer, which was registered first.
 */
const handedOut = (callback: unknown, call = 0) => (callback as ReturnType<typeof vi.fn>).mock.results[call]!.value as Promise<unknown>;

/** "one|two|three" selected with Shift and the arrows from offset 1 of "one" to offset 3 of "three", then "x" typed: "oxee" goes to the store. */
async function replaceAcross(calls: BlockEditorCallbacks): Promise<void> {
  await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
  await act(async () => {
    element("a").focus();
    selectOffsets(element("a"), 1, 3);
  });
  await key("a", { key: "ArrowDown", shiftKey: true });
  await key("b", { key: "ArrowDown", shiftKey: true });
  await key("c", { key: "x" });
  expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b", "c"], ["h1", "h2", "h3"], "o", "ee", { kind: "inlineText", text: "x" });
}

describe("the block editor", () => {
  it("typing stays local and marks the block dirty; leaving it commits once with the stored hash", async () => {
    const calls = callbacks();
    await show([block("a", "hello", "h1")], calls);
    await type("a", "hello **world**");
    expect(calls.onCommit).not.toHaveBeenCalled();
    expect(calls.dirty.at(-1)).toEqual(["a"]);
    // The delimiters stay visible as marker text inside the strong element.
    expect(element("a").querySelector("strong")?.textContent).toBe("**world**");
    expect(element("a").textContent).toBe("hello **world**");
    await blur("a");
    expect(calls.onCommit).toHaveBeenCalledTimes(1);
    expect(calls.onCommit).toHaveBeenCalledWith("a", "hello **world**", "h1");
    expect(calls.dirty.at(-1)).toEqual([]);
  });

  it("does not re-render, nor rebase, while an element composes; the end of composition renders once", async () => {
    const calls = callbacks();
    await show([block("a", "x", "h1")], calls);
    await act(async () => {
      element("a").dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    });
    await type("a", "x **中文**", true);
    // No rendering during composition: the typed text is one plain text node.
    expect(element("a").querySelector("strong")).toBeNull();
    // The stored block changes under the composition: nothing is re-rendered or rebased.
    await show([block("a", "y", "h2", 2)], calls, 2);
    expect(element("a").textContent).toBe("x **中文**");
    await act(async () => {
      element("a").dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "中文" }));
    });
    expect(element("a").querySelector("strong")?.textContent).toBe("**中文**");
    await blur("a");
    // The draft keeps the hash current when composition started.
    expect(calls.onCommit).toHaveBeenCalledWith("a", "x **中文**", "h1");
  });

  it("a commit answered while typing went on rebases the newer text on the answered hash", async () => {
    let answer!: (value: CommitAnswer) => void;
    const onCommit = vi
      .fn<BlockEditorCallbacks["onCommit"]>()
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
      .mockImplementation(async (id, content) => ({ block: block(id, content, "h3", 3), persisted: true }));
    const calls = callbacks({ onCommit });
    await show([block("a", "a", "h1")], calls);
    await type("a", "ab");
    await blur("a");
    await type("a", "abc");
    await act(async () => {
      answer({ block: block("a", "ab", "h2", 2), persisted: true });
      await Promise.resolve();
    });
    expect(element("a").textContent).toBe("abc");
    await blur("a");
    await act(async () => {
      await handle!.flushPendingEdits();
    });
    expect(onCommit).toHaveBeenNthCalledWith(2, "a", "abc", "h2");
  });

  it("a refused commit keeps the draft and the text", async () => {
    const calls = callbacks({ onCommit: vi.fn(async () => null) });
    await show([block("a", "a", "h1")], calls);
    await type("a", "ab");
    await blur("a");
    expect(element("a").textContent).toBe("ab");
    expect(calls.dirty.at(-1)).toEqual(["a"]);
    let flushed: boolean | undefined;
    await act(async () => {
      flushed = await handle!.flushPendingEdits();
    });
    expect(flushed).toBe(false);
  });

  it("Enter splits at the caret; Enter in a code block adds a line locally", async () => {
    const calls = callbacks();
    await show([block("a", "headtail", "h1"), block("c", "x", "hc", 1, "codeBlock")], calls);
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 4);
    });
    await key("a", { key: "Enter" });
    expect(calls.onSplit).toHaveBeenCalledWith("a", "head", "tail", "h1");
    await act(async () => {
      element("c").focus();
      selectOffsets(element("c"), 1);
    });
    await key("c", { key: "Enter" });
    expect(element("c").textContent).toBe("x\n");
    expect(calls.onSplit).toHaveBeenCalledTimes(1);
  });

  it("Ctrl+B formats the selected word and Ctrl+Z gives the plain word back without a command", async () => {
    const calls = callbacks();
    await show([block("a", "one word", "h1")], calls);
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 4, 8);
    });
    await key("a", { key: "b", ctrlKey: true });
    expect(element("a").textContent).toBe("one **word**");
    await key("a", { key: "z", ctrlKey: true });
    expect(element("a").textContent).toBe("one word");
    expect(calls.onCommit).not.toHaveBeenCalled();
  });

  describe("a structural operation saves the block's unsaved text first, then runs on the stored block", () => {
    const caretAt = (offset: number) =>
      act(async () => {
        element("a").focus();
        selectOffsets(element("a"), offset);
      });
    const fromKindMenu = (text: string) => async () => {
      await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="a"] .block-style-trigger')!.click());
      await act(async () =>
        [...container.querySelectorAll<HTMLButtonElement>('[role="menu"][aria-label="段落样式"] button')]
          .find((item) => item.textContent?.includes(text))!
          .click(),
      );
    };
    // Each case types its text into block a (stored as "" with hash "ha") and starts the operation,
    // which first saves the text the block then holds; the store answers a save of a text with the
    // hash "hash:<text>", which the operation then carries.
    const cases: [string, string, string, () => Promise<void>, string, keyof BlockEditorCallbacks, unknown[]][] = [
      [
        "Enter splits at the caret",
        "paragraph",
        "headtail",
        async () => {
          await caretAt(4);
          await key("a", { key: "Enter" });
        },
        "headtail",
        "onSplit",
        ["a", "head", "tail", "hash:headtail"],
      ],
      [
        "'##' and Space convert to a heading",
        "paragraph",
        "##",
        () => key("a", { key: " " }),
        "##",
        "onChangeKind",
        ["a", "heading2", "", "hash:##"],
      ],
      [
        "three backticks and Enter convert to code",
        "paragraph",
        "```",
        () => key("a", { key: "Enter" }),
        "```",
        "onChangeKind",
        ["a", "codeBlock", "", "hash:```"],
      ],
      [
        "the slash menu converts",
        "paragraph",
        "/",
        async () => {
          await type("a", "/h2");
          await key("a", { key: "Enter" });
        },
        "/h2",
        "onChangeKind",
        ["a", "heading2", "", "hash:/h2"],
      ],
      [
        "Ctrl+Enter saves the text with a paragraph after it",
        "paragraph",
        "words",
        () => key("a", { key: "Enter", ctrlKey: true }),
        "words",
        "onSplit",
        ["a", "words", "", "hash:words"],
      ],
      [
        "the kind menu converts",
        "paragraph",
        "words",
        fromKindMenu("二级标题"),
        "words",
        "onChangeKind",
        ["a", "heading2", "words", "hash:words"],
      ],
      [
        "the to-do's toggle",
        "todo",
        "task",
        () => act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="a"] .todo-toggle')!.click()),
        "task",
        "onSetTodoChecked",
        ["a", "task", true, "hash:task"],
      ],
    ];
    it.each(cases)("%s", async (name, kind, text, start, saved, callback, args) => {
      const calls = callbacks();
      await show([block("a", "", "ha", 1, kind), block("b", "next", "hb")], calls);
      await type("a", text);
      await start();
      const operation = calls[callback] as ReturnType<typeof vi.fn>;
      await act(async () => {
        await vi.waitFor(() => expect(operation).toHaveBeenCalledTimes(1));
      });
      expect(operation).toHaveBeenCalledWith(...args);
      const commits = (calls.onCommit as ReturnType<typeof vi.fn>).mock;
      // The save before an operation says so (refused, it refuses the operation with it); the kind
      // menu's press has left the block already, which saved it.
      expect(commits.calls).toEqual([["a", saved, "ha", ...(name === "the kind menu converts" ? [] : [true])]]);
      expect(commits.invocationCallOrder[0]).toBeLessThan(operation.mock.invocationCallOrder[0]!);
      expect(calls.dirty.at(-1)).toEqual([]);
    });

    it.each([
      ["the operation refused: the stored text shows again and nothing more is saved", false, []],
      ["the save refused: the operation does not run, the text stays a draft", true, ["a"]],
    ] as const)("%s", async (_name, refuseSave, dirty) => {
      vi.useFakeTimers();
      try {
        const calls = callbacks({
          onSplit: vi.fn(async () => false),
          ...(refuseSave ? { onCommit: vi.fn(async () => null) } : {}),
        });
        await show([block("a", "", "ha"), block("b", "next", "hb")], calls);
        await type("a", "headtail");
        await caretAt(4);
        await key("a", { key: "Enter" });
        await act(async () => {
          await vi.waitFor(() => expect(element("a").getAttribute("contenteditable")).toBe("true"));
        });
        expect(calls.onSplit).toHaveBeenCalledTimes(refuseSave ? 0 : 1);
        expect(element("a").textContent).toBe("headtail");
        expect(calls.dirty.at(-1)).toEqual(dirty);
        // The text given back is not saved, at once or by any timer later: only the save before
        // the operation went.
        await act(async () => {
          await vi.advanceTimersByTimeAsync(10000);
        });
        expect(calls.onCommit).toHaveBeenCalledTimes(1);
        // The caret is back where it was.
        expect(document.activeElement).toBe(element("a"));
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it.each([
    ["'-' and Space", "-", () => key("a", { key: " " }), "unorderedListItem", "-"],
    [
      "the slash menu",
      "/",
      async () => {
        await type("a", "/h2");
        await key("a", { key: "Enter" });
      },
      "heading2",
      "/h2",
    ],
  ])(
    "a conversion by %s disables the editor while it runs and shows the block empty; refused, the text comes back",
    async (_name, text, start, kind, typed) => {
      let answer!: (ok: boolean) => void;
      const calls = callbacks({ onChangeKind: vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve))) });
      await show([block("a", "", "ha"), block("b", "next", "hb")], calls);
      await type("a", text);
      await start();
      await act(async () => {
        await vi.waitFor(() => expect(calls.onChangeKind).toHaveBeenCalledWith("a", kind, "", `hash:${typed}`));
      });
      expect(element("a").textContent).toBe("");
      expect(["a", "b"].map((id) => element(id).getAttribute("contenteditable"))).toEqual(["false", "false"]);
      await act(async () => {
        answer(false);
        await vi.waitFor(() => expect(element("a").getAttribute("contenteditable")).toBe("true"));
      });
      expect(element("a").textContent).toBe(typed);
      expect(calls.onCommit).toHaveBeenCalledTimes(1);
    },
  );

  describe("the structural keys in an empty block: list items split and merge like any block", () => {
    const placeholder: EditorBlock = { id: "a", kind: "paragraph", content: "", markdownSource: ">", contentHash: "ha", version: 1 };
    const cases: [string, EditorBlock, string, keyof BlockEditorCallbacks, unknown[]][] = [
      ["Enter in an empty bullet adds an item", block("a", "", "ha", 1, "unorderedListItem"), "Enter", "onSplit", ["a", "", "", "ha"]],
      ["Enter in an empty to-do adds a to-do", block("a", "", "ha", 1, "todo"), "Enter", "onSplit", ["a", "", "", "ha"]],
      [
        "Backspace in an empty ordered item merges it backward",
        block("a", "", "ha", 1, "orderedListItem"),
        "Backspace",
        "onMergeBackward",
        ["a", "p", "", "ha", "hp"],
      ],
      [
        "Backspace in an empty to-do merges it backward",
        block("a", "", "ha", 1, "todo"),
        "Backspace",
        "onMergeBackward",
        ["a", "p", "", "ha", "hp"],
      ],
      [
        "Backspace in an empty paragraph merges it backward",
        block("a", "", "ha"),
        "Backspace",
        "onMergeBackward",
        ["a", "p", "", "ha", "hp"],
      ],
      [
        "Backspace in an empty quote makes it a paragraph",
        block("a", "", "ha", 1, "quote"),
        "Backspace",
        "onChangeKind",
        ["a", "paragraph", "", "ha"],
      ],
      [
        "Backspace in an empty quote placeholder makes it a paragraph",
        placeholder,
        "Backspace",
        "onChangeKind",
        ["a", "paragraph", "", "ha"],
      ],
    ];
    it.each(cases)("%s", async (_name, empty, pressed, callback, args) => {
      const calls = callbacks();
      await show([block("p", "before", "hp"), empty], calls);
      await act(async () => element("a").focus());
      await key("a", { key: pressed });
      const structural = ["onSplit", "onMergeBackward", "onChangeKind"] as const;
      expect(structural.filter((name) => (calls[name] as ReturnType<typeof vi.fn>).mock.calls.length > 0)).toEqual([callback]);
      expect(calls[callback]).toHaveBeenCalledWith(...args);
    });

    it("'[ ]' and Space in a bullet change nothing: shortcuts convert paragraphs only", async () => {
      const calls = callbacks();
      await show([block("p", "before", "hp"), block("a", "", "ha", 1, "unorderedListItem")], calls);
      await type("a", "[ ]");
      const space = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: " " });
      await act(async () => {
        element("a").dispatchEvent(space);
      });
      expect(space.defaultPrevented).toBe(false);
      expect(calls.onChangeKind).not.toHaveBeenCalled();
      expect(calls.onCommit).not.toHaveBeenCalled();
    });
  });

  describe("a refused save is not tried again by itself: the text stays a draft until the next blur, operation or flush", () => {
    // The engine's own blur: one "focusout".
    const leave = () => act(async () => element("a").blur());
    const triggers: [string, () => Promise<void>][] = [
      ["leaving the block", leave],
      [
        "Enter",
        async () => {
          await act(async () => {
            element("a").focus();
            selectOffsets(element("a"), 3);
          });
          await key("a", { key: "Enter" });
        },
      ],
      [
        "flushPendingEdits",
        async () => {
          await act(async () => {
            await handle!.flushPendingEdits();
          });
        },
      ],
    ];
    it.each(triggers)("saved again by %s", async (name, trigger) => {
      vi.useFakeTimers();
      try {
        let refuse = true;
        const onCommit = vi.fn(async (id: string, content: string): Promise<CommitAnswer | null> =>
          refuse ? null : { block: block(id, content, `hash:${content}`, 2), persisted: true },
        );
        const calls = callbacks({ onCommit });
        await show([block("a", "a", "h1")], calls);
        await type("a", "ab");
        await leave();
        expect(onCommit).toHaveBeenCalledTimes(1);
        refuse = false;
        await type("a", "abc");
        await act(async () => {
          await vi.advanceTimersByTimeAsync(10000);
        });
        expect(onCommit).toHaveBeenCalledTimes(1);
        expect(element("a").textContent).toBe("abc");
        expect(calls.dirty.at(-1)).toEqual(["a"]);
        await trigger();
        await act(async () => {
          await vi.advanceTimersByTimeAsync(0);
        });
        expect(onCommit).toHaveBeenCalledTimes(2);
        expect(onCommit).toHaveBeenLastCalledWith("a", "abc", "h1", ...(name === "Enter" ? [true] : []));
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it("Ctrl+Enter in a code block saves the code, then adds a paragraph below", async () => {
    const calls = callbacks();
    await show([block("c", "x", "hc", 1, "codeBlock")], calls);
    await type("c", "def mean(xs):\n    return 1");
    await key("c", { key: "Enter", ctrlKey: true });
    await act(async () => {
      await vi.waitFor(() => expect(calls.onInsert).toHaveBeenCalledWith("c", "paragraph"));
    });
    expect(calls.onCommit).toHaveBeenCalledWith("c", "def mean(xs):\n    return 1", "hc", true);
    expect(calls.onSplit).not.toHaveBeenCalled();
  });

  describe("a table: Tab or Enter in its last cell adds an empty row, whatever the last row holds", () => {
    const cell = (at: string) => container.querySelector<HTMLElement>(`[data-block-id="t"] [data-cell="${at}"]`)!;
    const press = (target: HTMLElement, init: KeyboardEventInit) =>
      act(async () => {
        target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
      });
    const filled = "| a | b |\n| --- | --- |\n| 1 | 2 |";
    const empty = `${filled}\n|  |  |`;
    it.each([
      ["Tab after a filled row", filled, "Tab", 2],
      ["Enter after a filled row", filled, "Enter", 2],
      ["Tab after an empty row", empty, "Tab", 3],
      ["Enter after an empty row", empty, "Enter", 3],
    ])("%s", async (_name, source, pressed, rows) => {
      const calls = callbacks();
      await show([block("p", "before", "hp"), block("t", source, "ht", 1, "table"), block("n", "after", "hn")], calls);
      await act(async () => cell(`${rows - 1}:1`).focus());
      await press(cell(`${rows - 1}:1`), { key: pressed });
      expect(calls.onCommit).toHaveBeenCalledWith("t", `${source}\n|  |  |`, "ht");
      expect(document.activeElement).toBe(cell(`${rows}:0`));
      expect(calls.onInsert).not.toHaveBeenCalled();
    });

    it("the arrows stay in the table, and leaving it stores the empty rows at its end as they are", async () => {
      const calls = callbacks();
      await show([block("p", "before", "hp"), block("t", empty, "ht", 1, "table"), block("n", "after", "hn")], calls);
      for (const [at, pressed] of [
        ["0:0", "ArrowUp"],
        ["0:0", "ArrowLeft"],
        ["2:1", "ArrowDown"],
        ["2:1", "ArrowRight"],
      ] as const) {
        await act(async () => {
          cell(at).focus();
          selectOffsets(cell(at), pressed === "ArrowRight" || pressed === "ArrowDown" ? (cell(at).textContent?.length ?? 0) : 0);
        });
        await press(cell(at), { key: pressed });
        expect([at, pressed, document.activeElement]).toEqual([at, pressed, cell(at)]);
      }
      await act(async () => {
        cell("1:0").focus();
        cell("1:0").textContent = "x";
        cell("1:0").dispatchEvent(new InputEvent("input", { bubbles: true }));
      });
      await act(async () => element("n").focus());
      expect(calls.onCommit).toHaveBeenCalledWith("t", "| a | b |\n| --- | --- |\n| x | 2 |\n|  |  |", "ht");
    });
  });

  it("the slash menu filters 'h2' to the second-level heading and Enter converts", async () => {
    const calls = callbacks();
    await show([block("a", "", "ha")], calls);
    await type("a", "/");
    expect(container.querySelector('[aria-label="更改段落样式"]')).not.toBeNull();
    await type("a", "/h2");
    const options = [...container.querySelectorAll('[role="option"]')].map((option) => option.querySelector(".slash-label")?.textContent);
    expect(options).toEqual(["二级标题"]);
    await key("a", { key: "Enter" });
    await act(async () => {
      await vi.waitFor(() => expect(calls.onChangeKind).toHaveBeenCalledWith("a", "heading2", "", "hash:/h2"));
    });
    // Once it is done the caret is in the converted block, at its end.
    expect(document.activeElement).toBe(element("a"));
  });

  it("a selection made with Shift and the arrows across three blocks is replaced by a typed letter", async () => {
    await replaceAcross(callbacks());
  });

  describe("a selection across blocks stands on a newer revision only while its blocks show the texts it was made on", () => {
    const cases = [
      // A save of a text the selection covers (or of any other block) moves no character.
      {
        name: "the same texts, newer hashes",
        next: [block("a", "one", "h1b", 2), block("b", "two", "h2b", 2), block("c", "three", "h3")],
        kept: true,
      },
      {
        name: "a block of it changed elsewhere",
        next: [block("a", "one", "h1"), block("b", "TWO", "h2b", 2), block("c", "three", "h3")],
        kept: false,
      },
      {
        name: "a block put between its ends",
        next: [block("a", "one", "h1"), block("n", "new", "hn"), block("b", "two", "h2"), block("c", "three", "h3")],
        kept: false,
      },
      { name: "a block of it deleted", next: [block("a", "one", "h1"), block("c", "three", "h3")], kept: false },
    ];
    it.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
      const calls = callbacks();
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, 3);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      await show(c.next, calls, 2);
      const focused = c.next.some((b) => b.id === "b") ? "b" : "a";
      await key(focused, { key: "x" });
      if (c.kept) expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b"], ["h1b", "h2b"], "o", "", { kind: "inlineText", text: "x" });
      else expect(calls.onCutBlocks).not.toHaveBeenCalled();
    });
  });

  describe("once a block's text is stored, Ctrl+Z no longer takes back the steps that led to it", () => {
    /** Types `text` at the caret one key at a time, as the browser does: "beforeinput", the text, "input". */
    async function typeKeys(id: string, text: string): Promise<void> {
      for (const ch of text) {
        await act(async () => {
          const node = element(id);
          node.focus();
          node.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType: "insertText", data: ch }));
          const next = `${node.textContent ?? ""}${ch}`;
          node.textContent = next;
          selectOffsets(node, next.length);
          node.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ch }));
        });
      }
    }
    /** Ctrl+Z in the block; answers whether the editor took it (else it goes on to the window's document undo). */
    async function undoKey(id: string): Promise<boolean> {
      const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "z", ctrlKey: true });
      await act(async () => {
        element(id).dispatchEvent(event);
      });
      return event.defaultPrevented;
    }
    const stored = "alpha beta gamma";
    const ways: [string, (calls: BlockEditorCallbacks) => Promise<void>][] = [
      [
        "by Enter, a split at the end",
        async (calls) => {
          await key("a", { key: "Enter" });
          await act(async () => {
            await vi.waitFor(() => expect(calls.onSplit).toHaveBeenCalledWith("a", stored, "", `hash:${stored}`));
          });
          expect(calls.onCommit).toHaveBeenCalledWith("a", stored, "h1", true);
        },
      ],
      [
        "by leaving the block",
        async (calls) => {
          await blur("a");
          expect(calls.onCommit).toHaveBeenCalledWith("a", stored, "h1");
        },
      ],
      [
        "by the document showing it so (stored elsewhere)",
        async (calls) => {
          await show([block("a", stored, "h2", 2), block("b", "second", "hb")], calls, 2);
        },
      ],
    ];
    it.each(ways)("stored %s", async (_name, store) => {
      const calls = callbacks();
      await show([block("a", "", "h1"), block("b", "second", "hb")], calls);
      await typeKeys("a", stored);
      await store(calls);
      // The document now holds the text: the editor shows what it answered, the block has no draft.
      await show([block("a", stored, "h2", 2), block("b", "second", "hb")], calls, 2);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), stored.length);
      });
      expect(await undoKey("a")).toBe(false);
      expect(element("a").textContent).toBe(stored);
    });

    it("words typed while the save is on its way stay undoable, down to the stored text", async () => {
      let answer!: (value: CommitAnswer) => void;
      const calls = callbacks({ onCommit: vi.fn(() => new Promise<CommitAnswer>((resolve) => (answer = resolve))) });
      await show([block("a", "", "h1")], calls);
      await typeKeys("a", "alpha");
      await act(async () => element("a").blur());
      expect(calls.onCommit).toHaveBeenCalledTimes(1);
      await typeKeys("a", " beta");
      await act(async () => {
        answer({ block: block("a", "alpha", "h2", 2), persisted: true });
        await handedOut(calls.onCommit);
      });
      // One input a step: back through " beta" a character at a time, down to the stored text.
      for (const expected of ["alpha bet", "alpha be", "alpha b", "alpha ", "alpha"]) {
        expect(await undoKey("a")).toBe(true);
        expect(element("a").textContent).toBe(expected);
      }
      expect(await undoKey("a")).toBe(false);
      expect(element("a").textContent).toBe("alpha");
    });

    it("every input is one step: Ctrl+Z takes back one typed character at a time, Shift+Ctrl+Z gives it again", async () => {
      const calls = callbacks();
      await show([block("a", "", "h1")], calls);
      await typeKeys("a", "abc");
      for (const expected of ["ab", "a", ""]) {
        expect(await undoKey("a")).toBe(true);
        expect(element("a").textContent).toBe(expected);
      }
      // Back at the stored text, without a draft: the key goes on to the document's undo.
      expect(await undoKey("a")).toBe(false);
      await act(async () => {
        element("a").dispatchEvent(
          new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "z", ctrlKey: true, shiftKey: true }),
        );
      });
      expect(element("a").textContent).toBe("a");
      expect(calls.onCommit).not.toHaveBeenCalled();
    });
  });

  describe("typing over a selection across blocks goes on while the replacement is on its way", () => {
    it.each([
      ["the person stays in the block: the newer text is saved when they leave it", false],
      ["the person left the block before the answer: the newer text is saved once it comes", true],
    ])("%s", async (_name, leaveEarly) => {
      let answer!: (value: { retainedBlock?: EditorBlock } | null) => void;
      const calls = callbacks({
        onCutBlocks: vi.fn(() => new Promise<{ retainedBlock?: EditorBlock } | null>((resolve) => (answer = resolve))),
        onCommit: vi.fn(async (id: string, content: string) => ({ block: block(id, content, "h5", 3), persisted: true })),
      });
      await replaceAcross(calls);
      // The kept block shows the replacement at once, takes the caret after the letter and stays editable.
      expect(container.querySelector('[data-block-id="b"]')).toBeNull();
      expect(element("a").textContent).toBe("oxee");
      expect(element("a").getAttribute("contenteditable")).toBe("true");
      expect(document.activeElement).toBe(element("a"));
      await typeAtCaret("a", "yz");
      expect(element("a").textContent).toBe("oxyzee");
      if (leaveEarly) await blur("a");
      expect(calls.onCommit).not.toHaveBeenCalled();
      await act(async () => {
        answer({ retainedBlock: block("a", "oxee", "h4", 2) });
        await handedOut(calls.onCutBlocks);
      });
      await show([block("a", "oxee", "h4", 2)], calls, 2);
      expect(element("a").textContent).toBe("oxyzee");
      if (!leaveEarly) {
        expect(calls.onCommit).not.toHaveBeenCalled();
        await blur("a");
      }
      // The save waits in the block's chain behind the replacement.
      await vi.waitFor(() => expect(calls.onCommit).toHaveBeenCalledTimes(1));
      expect(calls.onCommit).toHaveBeenCalledWith("a", "oxyzee", "h4");
    });

    it("a refused replacement brings the blocks, the first block's text and the selection back", async () => {
      let answer!: (value: { retainedBlock?: EditorBlock } | null) => void;
      const calls = callbacks({
        onCutBlocks: vi.fn(() => new Promise<{ retainedBlock?: EditorBlock } | null>((resolve) => (answer = resolve))),
      });
      await replaceAcross(calls);
      await act(async () => {
        answer(null);
        // The blocks come back once the replacement's chain has ended, as the draft is reported clean.
        await vi.waitFor(() => expect(calls.dirty.at(-1)).toEqual([]));
      });
      expect(element("a").textContent).toBe("one");
      expect(element("b").textContent).toBe("two");
      expect(element("c").textContent).toBe("three");
      expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).not.toBeNull();
      expect(calls.dirty.at(-1)).toEqual([]);
      expect(calls.onCommit).not.toHaveBeenCalled();
    });
  });

  describe("typing over a selection across blocks stores the replacement once, through the one range change", () => {
    /** A save the test answers itself (the first `held` saves), the others answered at once with "hash:<text>". */
    function heldSaves(held: number) {
      const answers: ((value: CommitAnswer | null) => void)[] = [];
      const onCommit = vi.fn((id: string, content: string) =>
        answers.length < held
          ? new Promise<CommitAnswer | null>((resolve) => answers.push(resolve))
          : Promise.resolve<CommitAnswer | null>({ block: block(id, content, `hash:${content}`, 2), persisted: true }),
      );
      return { onCommit, answers };
    }
    /** From offset 1 of block a to offset 3 of block c, made with Shift+ArrowDown twice, then "x" typed. */
    async function typeOverAtoC(): Promise<void> {
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, element("a").textContent!.length);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      await key("b", { key: "ArrowDown", shiftKey: true });
      await key("c", { key: "x" });
    }
    const leave = (id: string) => act(async () => element(id).blur());
    const others = (calls: BlockEditorCallbacks) =>
      (["onSplit", "onMergeBackward", "onPasteMarkdown", "onChangeKind", "onApplyEditorCommand"] as const).filter(
        (name) => (calls[name] as ReturnType<typeof vi.fn>).mock.calls.length > 0,
      );

    it.each([
      ["stored: the split runs on the stored block", { retainedBlock: block("a", "oxee", "h4", 2) }, ["a", "ox", "ee", "h4"]],
      ["refused: the split, cut from a text that is gone, does not run", null, null],
    ])("Enter right after the letter waits for the replacement; %s", async (_name, answer, split) => {
      let release!: (value: { retainedBlock?: EditorBlock } | null) => void;
      const calls = callbacks({
        onCutBlocks: vi.fn(() => new Promise<{ retainedBlock?: EditorBlock } | null>((resolve) => (release = resolve))),
      });
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
      await typeOverAtoC();
      await act(async () => selectOffsets(element("a"), 2));
      await key("a", { key: "Enter" });
      expect(calls.onSplit).not.toHaveBeenCalled();
      await act(async () => {
        release(answer);
        await vi.waitFor(() => expect(element("a").getAttribute("contenteditable")).toBe("true"));
      });
      if (split) expect(calls.onSplit).toHaveBeenCalledWith(...split);
      else {
        expect(calls.onSplit).not.toHaveBeenCalled();
        expect(["a", "b", "c"].map((id) => element(id).textContent)).toEqual(["one", "two", "three"]);
      }
      expect(calls.onCommit).not.toHaveBeenCalled();
    });

    it("keys typed after Enter behind a refused replacement go with it: they are not typed over the selection it gives back", async () => {
      let release!: (value: { retainedBlock?: EditorBlock } | null) => void;
      const calls = callbacks({
        onCutBlocks: vi.fn(() => new Promise<{ retainedBlock?: EditorBlock } | null>((resolve) => (release = resolve))),
      });
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
      await typeOverAtoC();
      await act(async () => selectOffsets(element("a"), 2));
      await key("a", { key: "Enter" });
      for (const pressed of ["N", "e", "Delete"]) await key("a", { key: pressed });
      await act(async () => {
        release(null);
        await vi.waitFor(() => expect(element("b")).not.toBeNull());
      });
      await act(async () => {
        await vi.waitFor(() => expect(document.activeElement).toBe(element("c")));
      });
      await act(async () => undefined);
      expect(["a", "b", "c"].map((id) => element(id).textContent)).toEqual(["one", "two", "three"]);
      expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).not.toBeNull();
      expect(calls.onCutBlocks).toHaveBeenCalledTimes(1);
      expect(others(calls)).toEqual([]);
      expect(calls.onCommit).not.toHaveBeenCalled();
      expect(calls.dirty.at(-1)).toEqual([]);
    });

    it("with the last block's save held back, leaving the first block sends nothing; the one change goes once the save is stored", async () => {
      const { onCommit, answers } = heldSaves(1);
      const calls = callbacks({ onCommit });
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
      await type("c", "three!");
      await leave("c");
      expect(onCommit).toHaveBeenCalledTimes(1);
      await typeOverAtoC();
      expect(element("a").textContent).toBe("oxee!");
      // The joined text is not the first block's to save: leaving it now stores nothing.
      await leave("a");
      expect(onCommit).toHaveBeenCalledTimes(1);
      expect(calls.onCutBlocks).not.toHaveBeenCalled();
      await act(async () => {
        answers[0]!({ block: block("c", "three!", "h3b", 2), persisted: true });
        await vi.waitFor(() => expect(calls.onCutBlocks).toHaveBeenCalledTimes(1));
      });
      expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b", "c"], ["h1", "h2", "h3b"], "o", "ee!", { kind: "inlineText", text: "x" });
      await show([block("a", "oxee!", "h4", 2)], calls, 2);
      await leave("a");
      await act(async () => {
        await handle!.flushPendingEdits();
      });
      expect(onCommit).toHaveBeenCalledTimes(1);
      expect(calls.onCutBlocks).toHaveBeenCalledTimes(1);
      expect(others(calls)).toEqual([]);
      expect(calls.dirty.at(-1)).toEqual([]);
    });

    it.each([
      ["stored", { retainedBlock: block("a", "oxee", "h4", 2) }, "oxee"],
      ["refused: the page shows what the store holds", null, "one!"],
    ])("with the first block's own save on its way, one keystroke is one stored change; %s", async (_name, answer, shown) => {
      const { onCommit, answers } = heldSaves(1);
      const calls = callbacks({ onCommit, onCutBlocks: vi.fn(async () => answer) });
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
      await type("a", "one!");
      await leave("a");
      await typeOverAtoC();
      await leave("a");
      expect(onCommit).toHaveBeenCalledTimes(1);
      await act(async () => {
        answers[0]!({ block: block("a", "one!", "h1b", 2), persisted: true });
        await vi.waitFor(() => expect(calls.onCutBlocks).toHaveBeenCalledTimes(1));
      });
      expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b", "c"], ["h1b", "h2", "h3"], "o", "ee", { kind: "inlineText", text: "x" });
      await act(async () => {
        await vi.waitFor(() => expect(element("a").textContent).toBe(shown));
      });
      if (answer === null) {
        expect(["b", "c"].map((id) => element(id).textContent)).toEqual(["two", "three"]);
      }
      // Nothing is left to save, and nothing more goes: the page and the store agree.
      expect(calls.dirty.at(-1)).toEqual([]);
      await leave("a");
      let flushed: boolean | undefined;
      await act(async () => {
        flushed = await handle!.flushPendingEdits();
      });
      expect(flushed).toBe(true);
      expect(onCommit).toHaveBeenCalledTimes(1);
      expect(calls.onCutBlocks).toHaveBeenCalledTimes(1);
      expect(others(calls)).toEqual([]);
    });
  });

  describe("whatever the person does while a replacement across blocks waits for another block's save, the joined text is stored only by the one range change", () => {
    // "one|two|three!||four": c's "!" is saved on leaving c and that save is held back; then a:1 to
    // c:3 is selected and "x" typed, so a shows "oxee!" while the replacement waits for c's save.
    // What the person does next must never store the joined text as a save of a: it is the range
    // change's to store, once, or (refused) nobody's.
    const blocks = () => [
      block("a", "one", "h1"),
      block("b", "two", "h2"),
      block("c", "three", "h3"),
      block("d", "", "hd"),
      block("e", "four", "he"),
    ];
    const trigger = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-style-trigger`)!;
    type Step = (settled: { promise?: Promise<void> }) => Promise<void>;
    const actions: [string, Step, (calls: BlockEditorCallbacks) => void][] = [
      [
        "Enter after “ox”",
        async () => {
          await act(async () => selectOffsets(element("a"), 2));
          await key("a", { key: "Enter" });
        },
        (calls) => expect(calls.onSplit).toHaveBeenCalledWith("a", "ox", "ee!", "h4"),
      ],
      [
        "Backspace in the empty block after it, merging into it",
        async () => {
          await act(async () => {
            element("d").focus();
            selectOffsets(element("d"), 0);
          });
          await key("d", { key: "Backspace" });
        },
        (calls) => expect(calls.onMergeBackward).toHaveBeenCalledWith("d", "a", "", "hd", "h4"),
      ],
      [
        "a conversion from its kind menu",
        async () => {
          await act(async () => trigger("a").click());
          await act(async () =>
            [...container.querySelectorAll<HTMLButtonElement>('[role="menu"][aria-label="段落样式"] button')]
              .find((item) => item.textContent?.includes("一级标题"))!
              .click(),
          );
        },
        (calls) => expect(calls.onChangeKind).toHaveBeenCalledWith("a", "heading1", "oxee!", "h4"),
      ],
      [
        "a second selection across blocks typed over from it",
        async () => {
          await act(async () => selectOffsets(element("a"), 1, 5));
          await key("a", { key: "ArrowDown", shiftKey: true });
          await key("d", { key: "ArrowDown", shiftKey: true });
          await key("e", { key: "End", shiftKey: true });
          await key("e", { key: "y" });
        },
        (calls) => {
          expect(calls.onCutBlocks).toHaveBeenCalledTimes(2);
          expect((calls.onCutBlocks as ReturnType<typeof vi.fn>).mock.calls[1]).toEqual([
            ["a", "d", "e"],
            ["h4", "hd", "he"],
            "o",
            "",
            { kind: "inlineText", text: "y" },
          ]);
        },
      ],
      [
        "a paste over a second selection across blocks from it",
        async () => {
          await act(async () => selectOffsets(element("a"), 1, 5));
          await key("a", { key: "ArrowDown", shiftKey: true });
          await key("d", { key: "ArrowDown", shiftKey: true });
          await key("e", { key: "End", shiftKey: true });
          await act(async () => {
            const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
            event.clipboardData = { getData: (type: string) => (type === "text/plain" ? "pasted" : ""), types: ["text/plain"] };
            element("e").dispatchEvent(event);
          });
        },
        (calls) => {
          expect(calls.onCutBlocks).toHaveBeenCalledTimes(2);
          expect((calls.onCutBlocks as ReturnType<typeof vi.fn>).mock.calls[1]).toEqual([
            ["a", "d", "e"],
            ["h4", "hd", "he"],
            "o",
            "",
            { kind: "inlineText", text: "pasted" },
          ]);
        },
      ],
      ["leaving the block", () => act(async () => element("a").blur()), () => undefined],
      [
        "撤销: the block is left and the editor's work awaited",
        async (settled) => {
          await act(async () => element("a").blur());
          settled.promise = handle!.settle();
        },
        () => undefined,
      ],
    ];
    const cases = actions.flatMap(([name, step, stored]) => [
      [`${name}; the replacement stored`, step, stored, true] as const,
      [`${name}; the replacement refused`, step, stored, false] as const,
    ]);

    it.each(cases)("%s", async (_name, step, afterStored, accepted) => {
      const saves: ((value: CommitAnswer | null) => void)[] = [];
      const onCommit = vi.fn((id: string, content: string) =>
        saves.length === 0
          ? new Promise<CommitAnswer | null>((resolve) => saves.push(resolve))
          : Promise.resolve<CommitAnswer | null>({ block: block(id, content, `hash:${content}`, 2), persisted: true }),
      );
      let cuts = 0;
      const calls = callbacks({
        onCommit,
        onCutBlocks: vi.fn(async () => {
          cuts += 1;
          if (!accepted) return null;
          return { retainedBlock: cuts === 1 ? block("a", "oxee!", "h4", 2) : block("a", "oy", "h5", 3) };
        }),
      });
      await show(blocks(), calls);
      await type("c", "three!");
      await act(async () => element("c").blur());
      expect(onCommit).toHaveBeenCalledTimes(1);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, 3);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      await key("b", { key: "ArrowDown", shiftKey: true });
      await key("c", { key: "x" });
      expect(element("a").textContent).toBe("oxee!");
      const settled: { promise?: Promise<void> } = {};
      await step(settled);
      let settledYet = false;
      void settled.promise?.then(() => (settledYet = true));
      await act(async () => undefined);
      // Nothing goes while c's save is on its way: neither the change nor a save of a.
      expect(calls.onCutBlocks).not.toHaveBeenCalled();
      expect(onCommit).toHaveBeenCalledTimes(1);
      expect(settledYet).toBe(false);
      await act(async () => {
        saves[0]!({ block: block("c", "three!", "h3b", 2), persisted: true });
        await vi.waitFor(() => expect(calls.onCutBlocks).toHaveBeenCalled());
      });
      // The window shows the document the change answered; what waited behind the change lands in it.
      if (accepted) await show([block("a", "oxee!", "h4", 2), block("d", "", "hd"), block("e", "four", "he")], calls, 2);
      await act(async () => {
        await handle!.settle();
      });
      await act(async () => settled.promise);
      expect((calls.onCutBlocks as ReturnType<typeof vi.fn>).mock.calls[0]).toEqual([
        ["a", "b", "c"],
        ["h1", "h2", "h3b"],
        "o",
        "ee!",
        { kind: "inlineText", text: "x" },
      ]);
      if (accepted) {
        afterStored(calls);
      } else {
        // Refused: nothing built on the joined text goes, and the page shows what the store holds.
        expect(calls.onCutBlocks).toHaveBeenCalledTimes(1);
        for (const name of ["onSplit", "onMergeBackward", "onChangeKind", "onPasteMarkdown"] as const)
          expect(calls[name]).not.toHaveBeenCalled();
        await act(async () => {
          await vi.waitFor(() => expect(element("b")).not.toBeNull());
        });
        expect(["a", "b", "c", "e"].map((id) => element(id).textContent)).toEqual(["one", "two", "three!", "four"]);
      }
      await act(async () => element("a").blur());
      await act(async () => {
        await handle!.flushPendingEdits();
      });
      // The one save is c's: the joined text never went as a's own.
      expect(onCommit.mock.calls.map((call) => call[0])).toEqual(["c"]);
      expect(calls.dirty.at(-1)).toEqual([]);
    });
  });

  it("a mouse drag across blocks shows the selection's toolbar once the button is released", async () => {
    const calls = callbacks();
    await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
    const toolbar = () => container.querySelector('[role="toolbar"][aria-label="所选内容格式"]');
    // The pointer is over the third row (the page has no layout here).
    Object.defineProperty(document, "elementFromPoint", { configurable: true, value: () => element("c") });
    try {
      await act(async () => {
        element("a").dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0, buttons: 1, clientX: 5, clientY: 5 }));
      });
      await act(async () => {
        document.dispatchEvent(new MouseEvent("pointermove", { bubbles: true, buttons: 1, clientX: 5, clientY: 80 }));
      });
      // The selection reaches the third row while the button is held; nothing covers the rows below.
      expect(container.querySelector('[data-block-id="c"]')?.classList.contains("block-in-range")).toBe(true);
      expect(toolbar()).toBeNull();
      await act(async () => {
        document.dispatchEvent(new MouseEvent("pointerup", { bubbles: true, button: 0, clientX: 5, clientY: 80 }));
      });
      expect(toolbar()).not.toBeNull();
    } finally {
      delete (document as { elementFromPoint?: unknown }).elementFromPoint;
    }
  });

  describe("an insert started from a block saves the block's unsaved text first, and goes after it", () => {
    const button = (selector: string, text: string) =>
      [...container.querySelectorAll<HTMLButtonElement>(selector)].find((item) => item.textContent?.trim() === text)!;
    const fromKindMenu = (text: string) => async () => {
      await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="a"] .block-style-trigger')!.click());
      await act(async () => button('[role="menu"][aria-label="段落样式"] button', text).click());
    };
    const fromTools = (text: string) => async () => {
      await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="a"] .block-handle')!.click());
      await act(async () => button('[role="toolbar"][aria-label="段落工具"] button', text).click());
    };
    const cases: [string, () => Promise<void>, keyof BlockEditorCallbacks, unknown[]][] = [
      ["kind menu → 分隔线", fromKindMenu("分隔线"), "onInsert", ["a", "thematicBreak"]],
      ["kind menu → 图片", fromKindMenu("图片"), "onInsertImage", ["a"]],
      ["kind menu → 流程图", fromKindMenu("流程图"), "onInsertMermaid", ["a"]],
      ["block tools → 插入图片", fromTools("插入图片"), "onInsertImage", ["a"]],
      ["block tools → 插入流程图", fromTools("插入流程图"), "onInsertMermaid", ["a"]],
    ];

    it.each(cases)("%s", async (_name, act_, callback, args) => {
      const calls = callbacks({ onInsertImage: vi.fn(async () => true) });
      await show([block("a", "", "ha"), block("b", "next", "hb")], calls);
      await type("a", "kept draft words");
      await act_();
      const inserted = calls[callback] as ReturnType<typeof vi.fn>;
      expect(calls.onCommit).toHaveBeenCalledWith("a", "kept draft words", "ha");
      expect(inserted).toHaveBeenCalledWith(...args);
      expect((calls.onCommit as ReturnType<typeof vi.fn>).mock.invocationCallOrder[0]).toBeLessThan(inserted.mock.invocationCallOrder[0]!);
      expect(element("a").textContent).toBe("kept draft words");
      expect(calls.dirty.at(-1)).toEqual([]);
    });

    it("a refused save inserts nothing and keeps the text as a draft", async () => {
      const calls = callbacks({ onCommit: vi.fn(async () => null) });
      await show([block("a", "", "ha")], calls);
      await type("a", "kept draft words");
      await fromKindMenu("分隔线")();
      expect(calls.onInsert).not.toHaveBeenCalled();
      expect(element("a").textContent).toBe("kept draft words");
      expect(calls.dirty.at(-1)).toEqual(["a"]);
    });
  });

  describe("text that is not a key press replaces a selection across two blocks, as typing does", () => {
    /** "one" from offset 1 to the end of "two", made with Shift+ArrowDown: the caret is at the end of "two". */
    async function selectAcross(calls: BlockEditorCallbacks): Promise<void> {
      await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "after", "h3")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, 3);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      expect(document.activeElement).toBe(element("b"));
    }
    const fire = (event: Event) => element("b").dispatchEvent(event);
    const composition = (type: string, data: string) => new CompositionEvent(type, { bubbles: true, data });
    const input = (type: "beforeinput" | "input", inputType: string, data: string | null, isComposing: boolean) =>
      new InputEvent(type, { bubbles: true, cancelable: type === "beforeinput", inputType, data, isComposing });
    /** The engine shows the text composed so far at the caret ("two|"), as marked text. */
    const compose = (text: string) => {
      element("b").textContent = `two${text}`;
      selectOffsets(element("b"), 3 + text.length);
    };
    // Pinyin "nihao" picked as "你好", as each engine reports it.
    const sequences: [string, () => void][] = [
      [
        "WebKitGTK: compositionend, then the committed text as insertFromComposition",
        () => {
          fire(composition("compositionstart", ""));
          for (const step of ["n", "ni", "你好"]) {
            fire(input("beforeinput", "insertCompositionText", step, true));
            fire(composition("compositionupdate", step));
            compose(step);
            fire(input("input", "insertCompositionText", step, true));
          }
          fire(composition("compositionend", "你好"));
          fire(input("beforeinput", "insertFromComposition", "你好", false));
          compose("你好");
          fire(input("input", "insertFromComposition", "你好", false));
        },
      ],
      [
        "an engine that ends with compositionend after the last composing input",
        () => {
          fire(composition("compositionstart", ""));
          for (const step of ["ni", "你好"]) {
            fire(composition("compositionupdate", step));
            fire(input("beforeinput", "insertCompositionText", step, true));
            compose(step);
            fire(input("input", "insertCompositionText", step, true));
          }
          fire(composition("compositionend", "你好"));
        },
      ],
      [
        "dictation: insertText without a key press",
        () => {
          fire(input("beforeinput", "insertText", "你好", false));
        },
      ],
      [
        "text replacement: insertReplacementText carrying its text as data transfer",
        () => {
          const event = input("beforeinput", "insertReplacementText", null, false);
          Object.defineProperty(event, "dataTransfer", { value: { getData: (type: string) => (type === "text/plain" ? "你好" : "") } });
          fire(event);
        },
      ],
    ];

    it.each(sequences)("%s", async (_name, events) => {
      const calls = callbacks({ onCutBlocks: vi.fn(() => new Promise<null>(() => undefined)) });
      await selectAcross(calls);
      await act(async () => {
        events();
        await vi.waitFor(() => expect(calls.onCutBlocks).toHaveBeenCalledTimes(1));
      });
      expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b"], ["h1", "h2"], "o", "", { kind: "inlineText", text: "你好" });
      // One block is left, showing the composed text in place of the selection; nothing was typed into "two".
      expect(container.querySelector('[data-block-id="b"]')).toBeNull();
      expect(element("a").textContent).toBe("o你好");
      expect(calls.onCommit).not.toHaveBeenCalled();
    });

    it("a cancelled composition leaves the selection and the text as they were", async () => {
      const calls = callbacks();
      await selectAcross(calls);
      // The editor settles a composition on its own next turn: that turn is run here, not waited for.
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      try {
        await act(async () => {
          fire(composition("compositionstart", ""));
          compose("n");
          fire(input("input", "insertCompositionText", "n", true));
          compose("");
          fire(composition("compositionend", ""));
          await vi.advanceTimersByTimeAsync(0);
        });
      } finally {
        vi.useRealTimers();
      }
      expect(calls.onCutBlocks).not.toHaveBeenCalled();
      expect(element("b").textContent).toBe("two");
      expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).not.toBeNull();
    });
  });

  describe("a paste over a selection across blocks follows the first block's rule", () => {
    const cases: [string, string, string, unknown][] = [
      ["code block first: two lines go in as the code's text", "codeBlock", "x = 1\ny = 2", { kind: "inlineText", text: "x = 1\ny = 2" }],
      ["code block first: a heading line stays text", "codeBlock", "# not a heading", { kind: "inlineText", text: "# not a heading" }],
      [
        "paragraph first: two lines are structured Markdown",
        "paragraph",
        "x = 1\ny = 2",
        { kind: "structuredMarkdown", markdown: "x = 1\ny = 2" },
      ],
      ["paragraph first: one line is inline text", "paragraph", "plain", { kind: "inlineText", text: "plain" }],
    ];
    it.each(cases)("%s", async (_name, kind, text, replacement) => {
      const calls = callbacks();
      await show([block("a", "one", "h1", 1, kind), block("b", "two", "h2")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, 3);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      const event = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "clipboardData", {
        value: { files: [], getData: (type: string) => (type === "text/plain" ? text : "") },
      });
      await act(async () => {
        element("b").dispatchEvent(event);
      });
      expect(calls.onCutBlocks).toHaveBeenCalledWith(["a", "b"], ["h1", "h2"], "o", "", replacement);
      expect(calls.onPasteMarkdown).not.toHaveBeenCalled();
    });
  });

  describe("a selection that only touches a block at its edge leaves that block's text alone", () => {
    /** From the end of "abcd" into "efgh" (Shift+ArrowDown), or from the start of "efgh" up to the start of "abcd" (Shift+ArrowUp). */
    const selections = {
      "from the end of a block down": async () => {
        await act(async () => {
          element("a").focus();
          selectOffsets(element("a"), 4);
        });
        await key("a", { key: "ArrowDown", shiftKey: true });
      },
      "from the start of the next block up": async () => {
        await act(async () => {
          element("b").focus();
          selectOffsets(element("b"), 0);
        });
        await key("b", { key: "ArrowUp", shiftKey: true });
      },
    };
    const paste = (text: string) => {
      const event = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "clipboardData", {
        value: { files: [], getData: (type: string) => (type === "text/plain" ? text : "") },
      });
      return event;
    };
    const cases: [string, keyof typeof selections, (calls: BlockEditorCallbacks) => Promise<void>][] = [
      [
        "a letter typed replaces the text of the one block taken",
        "from the end of a block down",
        async () => {
          await key((document.activeElement as HTMLElement).closest<HTMLElement>("[data-block-id]")!.dataset.blockId!, { key: "x" });
          expect(element("a").textContent).toBe("abcd");
          expect(element("b").textContent).toBe("x");
        },
      ],
      [
        "Backspace empties only the block taken",
        "from the start of the next block up",
        async () => {
          await key((document.activeElement as HTMLElement).closest<HTMLElement>("[data-block-id]")!.dataset.blockId!, {
            key: "Backspace",
          });
          expect(element("a").textContent).toBe("");
          expect(element("b").textContent).toBe("efgh");
        },
      ],
      [
        "two pasted lines go into the block taken",
        "from the end of a block down",
        async (calls) => {
          await act(async () => {
            document.activeElement!.dispatchEvent(paste("line one\nline two\n"));
          });
          expect(calls.onPasteMarkdown).toHaveBeenCalledWith("b", "", "line one\nline two\n", "", "h2");
        },
      ],
      [
        "Enter splits the block taken",
        "from the start of the next block up",
        async (calls) => {
          await key((document.activeElement as HTMLElement).closest<HTMLElement>("[data-block-id]")!.dataset.blockId!, { key: "Enter" });
          expect(calls.onSplit).toHaveBeenCalledWith("a", "", "", "h1");
        },
      ],
    ];
    it.each(cases)("%s (%s)", async (_name, selection, replace) => {
      const calls = callbacks();
      await show([block("a", "abcd", "h1"), block("b", "efgh", "h2"), block("c", "ijkl", "h3")], calls);
      await selections[selection]();
      expect(container.querySelector('[role="toolbar"][aria-label="所选内容格式"]')).not.toBeNull();
      await replace(calls);
      expect(calls.onCutBlocks).not.toHaveBeenCalled();
    });
  });

  it("the kind menu converts with the current text and indents a list item", async () => {
    const calls = callbacks();
    await show([block("a", "text", "h1"), block("l", "item", "hl", 1, "unorderedListItem")], calls);
    const open = async (id: string) =>
      act(async () => {
        container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-style-trigger`)!.click();
      });
    await open("a");
    const menu = container.querySelector('[role="menu"][aria-label="段落样式"]')!;
    expect(menu.querySelector('[aria-checked="true"]')?.textContent).toContain("正文");
    expect([...menu.querySelectorAll("button")].some((item) => item.textContent === "增加层级")).toBe(false);
    await act(async () => {
      [...menu.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]')]
        .find((item) => item.textContent?.includes("二级标题"))!
        .click();
    });
    expect(calls.onChangeKind).toHaveBeenCalledWith("a", "heading2", "text", "h1");
    await open("l");
    await act(async () => {
      [...container.querySelectorAll<HTMLButtonElement>('[role="menu"] button')].find((item) => item.textContent === "增加层级")!.click();
    });
    expect(calls.onApplyEditorCommand).toHaveBeenCalledWith(
      [{ blockId: "l", expectedHash: "hl", markdownSource: "item" }],
      { command: "indentList", delta: 1 },
      1,
    );
  });

  it("the selection's toolbar counts the blocks, merges them into one code block and sets list levels", async () => {
    const calls = callbacks();
    await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], calls);
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 0, 3);
    });
    await key("a", { key: "ArrowDown", shiftKey: true });
    const toolbar = () => container.querySelector<HTMLElement>('[role="toolbar"][aria-label="所选内容格式"]');
    expect(toolbar()?.querySelector(".selection-count")?.textContent).toBe("所选文字 · 2 段");
    const button = (label: string) => toolbar()!.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
    expect(["粗体", "斜体", "删除线", "行内代码", "链接"].map((label) => button(label).disabled)).toEqual([
      false,
      false,
      false,
      false,
      false,
    ]);
    expect(button("增加列表层级").disabled).toBe(true);
    expect(button("删除所选内容").disabled).toBe(false);
    const trigger = toolbar()!.querySelector<HTMLButtonElement>(".selection-kind-trigger")!;
    expect([trigger.textContent, trigger.title]).toEqual(["T", "正文"]);
    await act(async () => trigger.click());
    const menu = container.querySelector('[role="menu"][aria-label="将所选段落转换为"]')!;
    expect(menu.querySelector('[aria-checked="true"]')?.textContent).toContain("正文");
    // Escape closes the menu first, the selection stays.
    await key("b", { key: "Escape" });
    expect(container.querySelector('[aria-label="将所选段落转换为"]')).toBeNull();
    expect(toolbar()).not.toBeNull();
    await act(async () => trigger.click());
    await act(async () => {
      [...container.querySelectorAll<HTMLButtonElement>('[aria-label="将所选段落转换为"] button')]
        .find((item) => item.textContent?.includes("代码块"))!
        .click();
    });
    expect(calls.onApplyEditorCommand).toHaveBeenCalledWith(
      [
        { blockId: "a", expectedHash: "h1", markdownSource: "one" },
        { blockId: "b", expectedHash: "h2", markdownSource: "two" },
      ],
      { command: "mergeAsCodeBlock" },
      1,
    );

    const lists = callbacks();
    await show([block("x", "one", "hx", 1, "todo"), block("y", "two", "hy", 1, "unorderedListItem")], lists, 2);
    await act(async () => {
      element("x").focus();
      selectOffsets(element("x"), 1, 3);
    });
    await key("x", { key: "ArrowDown", shiftKey: true });
    expect(toolbar()?.querySelector(".selection-count")?.textContent).toBe("所选文字 · 2 段");
    expect(toolbar()!.querySelector(".selection-kind-trigger")!.textContent).toBe("混合样式");
    await act(async () => button("增加列表层级").click());
    expect(lists.onApplyEditorCommand).toHaveBeenCalledWith(
      [
        { blockId: "x", expectedHash: "hx", markdownSource: "one" },
        { blockId: "y", expectedHash: "hy", markdownSource: "two" },
      ],
      { command: "indentList", delta: 1 },
      2,
    );
  });

  it("its menus take the keyboard: the arrows, Home and End move among their items, Escape goes back", async () => {
    await show([block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")], callbacks());
    const focused = () => document.activeElement?.textContent?.trim() ?? "";
    const press = async (key: string) =>
      act(async () => {
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
    // The kind menu of a block: it opens on the block's own kind; Escape gives the keyboard to the handle.
    await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="c"] .block-style-trigger')!.click());
    const walk: Array<[string, string]> = [
      ["ArrowDown", "H1 一级标题"],
      ["ArrowUp", "¶ 正文"],
      ["ArrowUp", "流程图"],
      ["ArrowDown", "¶ 正文"],
      ["End", "流程图"],
      ["Home", "¶ 正文"],
    ];
    expect(focused()).toBe("¶ 正文");
    for (const [key, item] of walk) {
      await press(key);
      expect([key, focused()]).toEqual([key, item]);
    }
    await press("Escape");
    expect(container.querySelector('[aria-label="段落样式"]')).toBeNull();
    expect(document.activeElement).toBe(container.querySelector('[data-block-id="c"] .block-handle'));

    // The handle's tools: the first tool has the keyboard, the arrows go along the row of tools.
    await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="c"] .block-handle')!.click());
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^粗体/u);
    await press("ArrowRight");
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^斜体/u);
    await press("ArrowDown");
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^删除线/u);
    await press("End");
    expect(focused()).toBe("删除段落");
    await press("Escape");
    expect(container.querySelector(".block-tools")).toBeNull();
    expect(document.activeElement).toBe(container.querySelector('[data-block-id="c"] .block-handle'));

    // The selection toolbar's kind menu: opened by its trigger, left with Escape back on the trigger.
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 0, 3);
    });
    await key("a", { key: "ArrowDown", shiftKey: true });
    const trigger = container.querySelector<HTMLButtonElement>(".selection-kind-trigger")!;
    await act(async () => trigger.click());
    expect(focused()).toBe("¶ 正文");
    await press("ArrowUp");
    expect(focused()).toBe("</> 代码块");
    await press("Escape");
    expect(container.querySelector('[aria-label="将所选段落转换为"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(container.querySelector(".selection-toolbar")).not.toBeNull();
  });

  it("revealBlock puts the caret at a block's start once the editor can take it, and drops a block that is gone", async () => {
    const calls = callbacks();
    const blocks = [block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3")];
    await act(async () => {
      root.render(<BlockEditor blocks={blocks} documentRevision={1} disabled={true} callbacks={calls} onHandle={(h) => (handle = h)} />);
    });
    await act(async () => handle!.revealBlock("c"));
    expect(document.activeElement).not.toBe(element("c"));
    await show(blocks, calls);
    expect(document.activeElement).toBe(element("c"));
    expect(window.getSelection()?.anchorOffset).toBe(0);
    await act(async () => element("c").blur());
    await act(async () => handle!.revealBlock("gone"));
    await show([...blocks, block("gone", "late", "h4")], calls, 2);
    expect(document.activeElement).not.toBe(element("gone"));
  });

  it("an image block shows its stored picture and sends a layout choice as setImageLayout", async () => {
    const picture = { kind: "image", content: "plan", markdownSource: "![plan](orvo-attachment:att-1)", contentHash: "hi", version: 1 };
    const image: EditorBlock = { id: "i", ...picture, properties: { attachmentId: "att-1", imageSize: "large", imageAlign: "center" } };
    const onLoadImage = vi.fn(async (attachmentId: string) => ({ attachmentId, mediaType: "image/png", dataBase64: "iVBORw0KGgo=" }));
    const calls = callbacks({ onLoadImage });
    await show([block("a", "text", "ha"), image], calls);
    const img = container.querySelector<HTMLImageElement>('[data-block-id="i"] img')!;
    expect(onLoadImage).toHaveBeenCalledWith("att-1");
    expect([img.getAttribute("src"), img.alt, img.draggable]).toEqual(["data:image/png;base64,iVBORw0KGgo=", "plan", false]);
    const choice = (group: string, text: string) =>
      [...container.querySelectorAll<HTMLButtonElement>(`[data-block-id="i"] [aria-label="${group}"] button`)].find(
        (item) => item.textContent === text,
      )!;
    expect(choice("尺寸", "大").disabled).toBe(true);
    expect(choice("对齐", "中").disabled).toBe(true);
    await act(async () => choice("对齐", "左").click());
    expect(calls.onApplyEditorCommand).toHaveBeenCalledWith(
      [{ blockId: "i", expectedHash: "hi", markdownSource: "![plan](orvo-attachment:att-1)" }],
      { command: "setImageLayout", alignment: "left", size: "large" },
      1,
    );
    // Without a readable picture: the unavailable-picture notice in its place; without an attachment: the Markdown as text.
    const failing = callbacks({ onLoadImage: vi.fn(async () => Promise.reject(new Error("IMAGE_NOT_FOUND"))) });
    await show(
      [
        { ...image, id: "j", properties: { attachmentId: "att-2" } },
        { id: "k", ...picture },
      ],
      failing,
      2,
    );
    expect(container.querySelector('[data-block-id="j"] .document-image-status')?.textContent).toBe("图片资源不可用：plan");
    expect(element("k").textContent).toBe("![plan](orvo-attachment:att-1)");
  });

  it("a format over a range with a picture leaves the picture's Markdown as it is; its kinds are off", async () => {
    const source = "![plan](orvo-attachment:att-1)";
    const image: EditorBlock = {
      id: "i",
      kind: "image",
      content: "plan",
      markdownSource: source,
      contentHash: "hi",
      version: 1,
      properties: { attachmentId: "att-1" },
    };
    const calls = callbacks({
      onLoadImage: vi.fn(async () => ({ attachmentId: "att-1", mediaType: "image/png", dataBase64: "iVBORw0KGgo=" })),
    });
    await show([block("a", "one", "ha"), image], calls);
    await act(async () => element("a").focus());
    await key("a", { key: "a", ctrlKey: true });
    const toolbar = container.querySelector<HTMLElement>('[role="toolbar"][aria-label="所选内容格式"]')!;
    expect(toolbar.querySelector<HTMLButtonElement>(".selection-kind-trigger")!.disabled).toBe(true);
    await act(async () => toolbar.querySelector<HTMLButtonElement>('button[aria-label="粗体"]')!.click());
    expect(calls.onApplyEditorCommand).toHaveBeenCalledWith(
      [
        { blockId: "a", expectedHash: "ha", markdownSource: "**one**" },
        { blockId: "i", expectedHash: "hi", markdownSource: source },
      ],
      { command: "replaceMarkdownSources" },
      1,
    );
  });

  it("a paste without text (a picture, or nothing the page can read) changes nothing; a paste with text stays a text paste", async () => {
    const calls = callbacks();
    await show([block("a", "text", "ha")], calls);
    const paste = async (files: File[], text: string) => {
      const event = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "clipboardData", {
        value: { files, types: files.length > 0 ? ["Files"] : [], getData: (type: string) => (type === "text/plain" ? text : "") },
      });
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 4);
        element("a").dispatchEvent(event);
      });
      return event;
    };
    const picture = new File([new Uint8Array([0x89, 0x50])], "image.png", { type: "image/png" });
    for (const files of [[picture], []]) {
      expect((await paste(files, "")).defaultPrevented).toBe(true);
      expect(element("a").textContent).toBe("text");
    }
    expect(calls.dirty).toEqual([]);
    await paste([picture], " more");
    expect(element("a").textContent).toBe("text more");
    expect(calls.onPasteMarkdown).not.toHaveBeenCalled();
  });

  it("files dropped on the document are left to the window, which imports Markdown: the editor inserts no picture and types no path", async () => {
    const calls = callbacks();
    await show([block("a", "one", "ha"), block("b", "two", "hb")], calls);
    const picture = new File([new Uint8Array([0x89, 0x50])], "图.png", { type: "image/png" });
    const notes = new File(["# 标题"], "notes.md", { type: "" });
    for (const transfer of [
      // The engine's own files, and what WebKitGTK hands the page for a file manager's drag: the types, no files, no URIs.
      { types: ["Files"], files: [picture, notes], getData: () => "" },
      { types: ["text/uri-list", "text/html"], files: [], getData: () => "" },
    ]) {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: transfer });
      await act(async () => {
        element("a").dispatchEvent(event);
      });
      expect(event.defaultPrevented).toBe(false);
    }
    expect(calls.onInsert).not.toHaveBeenCalled();
    expect(calls.onPasteMarkdown).not.toHaveBeenCalled();
    expect(element("a").textContent).toBe("one");
  });

  it("a far block of a long document asked for is made and focused; the outline's jump makes its row", async () => {
    const many = Array.from({ length: 600 }, (_, index) => block(`b${index}`, `第 ${index} 段`, `h${index}`));
    const rows = () => container.querySelectorAll(".block-editor > [data-block-id]").length;
    const gaps = () =>
      [...container.querySelectorAll<HTMLElement>(".block-editor > .row-gap")].map((gap) => [gap.dataset.gapFrom, gap.dataset.gapTo]);
    // Asked for before its row is made: it is made with the rows around it, the rest stand in gaps.
    act(() => {
      root.render(
        <BlockEditor blocks={many} documentRevision={1} disabled={false} callbacks={callbacks()} onHandle={(h) => (handle = h)} />,
      );
    });
    expect(rows()).toBeLessThan(451);
    expect(gaps().length).toBeGreaterThan(0);
    expect(gaps()[0]![0]).toBe(String(rows()));
    await act(async () => handle!.requestFocus("b450", "start"));
    expect(document.activeElement).toBe(element("b450"));
    let revealed: HTMLElement | null = null;
    await act(async () => {
      revealed = handle!.realizeRow("b599");
    });
    expect(revealed).toBe(container.querySelector('[data-block-id="b599"]'));
    expect(element("b599").textContent).toBe("第 599 段");
    // The rows come in document order, a gap standing where rows are missing.
    const order = [...container.querySelectorAll<HTMLElement>(".block-editor > [data-block-id], .block-editor > .row-gap")].map((child) =>
      Number(child.dataset.blockId?.slice(1) ?? child.dataset.gapFrom),
    );
    expect(order).toEqual([...order].sort((a, b) => a - b));
  }, 30000);

  it("copying a whole block puts its Markdown with the prefix on the clipboard", async () => {
    const calls = callbacks();
    await show([block("h", "Title **x**", "hh", 1, "heading2")], calls);
    const data = new Map<string, string>();
    await act(async () => {
      element("h").focus();
      selectOffsets(element("h"), 0, "Title **x**".length);
      const event = new Event("copy", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      event.clipboardData = { setData: (type: string, value: string) => data.set(type, value), getData: () => "" };
      element("h").dispatchEvent(event);
    });
    expect(data.get("text/markdown")).toBe("## Title **x**");
    expect(data.get("text/plain")).toBe("## Title **x**");
  });

  it("a table cell's edit re-serialises the table as the draft; adding a row commits at once", async () => {
    const calls = callbacks();
    const source = "| a | b |\n| --- | --- |\n| 1 | 2 |";
    await show([block("t", source, "ht", 1, "table")], calls);
    const cell = container.querySelector<HTMLElement>('[aria-label="表格第 2 行第 1 列"]')!;
    expect(cell.textContent).toBe("1");
    await act(async () => {
      cell.focus();
      cell.textContent = "one\ntwo";
      cell.dispatchEvent(new InputEvent("input", { bubbles: true }));
    });
    expect(calls.dirty.at(-1)).toEqual(["t"]);
    expect(calls.onCommit).not.toHaveBeenCalled();
    await act(async () => {
      [...container.querySelectorAll<HTMLButtonElement>('[aria-label="表格操作"] button')]
        .find((item) => item.textContent === "行")!
        .click();
      await Promise.resolve();
    });
    expect(calls.onCommit).toHaveBeenCalledWith("t", "| a | b |\n| --- | --- |\n| one two | 2 |\n|  |  |", "ht");
  });

  const drops: Array<[string, number, number, number | null]> = [
    ["onto the lower half of the next row: one down", 0, 2, 1],
    ["onto the upper half of the next row: its own place", 0, 1, null],
    ["onto its own row's upper half", 1, 1, null],
    ["onto its own row's lower half", 1, 2, null],
    ["onto the first row's upper half", 2, 0, 0],
    ["past the last row", 0, 3, 2],
    ["past the end", 0, 5, null],
  ];
  it.each(drops)("a drop %s", (_name, from, position, target) => {
    expect(dropTargetIndex(from, position, 3)).toBe(target);
  });
  describe("keys typed while an operation runs reach the block that holds the caret when it ends, in order", () => {
    /**
     * Key presses as the browser sends them to whatever has the focus: while the editor is disabled
     * that may be the page itself (WebKit takes the focus from text that stops being editable).
     */
    async function pressKeys(keys: readonly string[], toPage: boolean): Promise<void> {
      for (const pressed of keys) {
        await act(async () => {
          const target = toPage ? document.body : (document.activeElement ?? document.body);
          target.dispatchEvent(new KeyboardEvent("keydown", { key: pressed, bubbles: true, cancelable: true }));
        });
      }
    }
    const letters = (text: string) => [...text];
    interface QueueCase {
      readonly name: string;
      readonly blocks: readonly EditorBlock[];
      readonly caret: readonly [string, number];
      readonly operation: readonly string[];
      readonly callback: "onSplit" | "onMergeBackward" | "onChangeKind";
      /** The document the store answers and where the window puts the caret. */
      readonly answer: { readonly blocks: readonly EditorBlock[]; readonly focus: readonly [string, "start" | "end"] };
      readonly typed: readonly string[];
      readonly toPage: boolean;
      readonly shown: readonly [string, string];
    }
    const cases: QueueCase[] = [
      {
        name: "“line”, Enter, “Next”: the new line holds “Next” whole",
        blocks: [block("a", "line", "ha"), block("z", "after", "hz")],
        caret: ["a", 4],
        operation: ["Enter"],
        callback: "onSplit",
        answer: { blocks: [block("a", "line", "ha2", 2), block("n", "", "hn"), block("z", "after", "hz")], focus: ["n", "start"] },
        typed: letters("Next"),
        toPage: false,
        shown: ["n", "Next"],
      },
      {
        name: "the same with the keys reaching the page while the editor is disabled",
        blocks: [block("a", "line", "ha"), block("z", "after", "hz")],
        caret: ["a", 4],
        operation: ["Enter"],
        callback: "onSplit",
        answer: { blocks: [block("a", "line", "ha2", 2), block("n", "", "hn"), block("z", "after", "hz")], focus: ["n", "start"] },
        typed: letters(" code"),
        toPage: true,
        shown: ["n", " code"],
      },
      {
        name: "Backspace merging an empty block: the text goes on at the end of the block above",
        blocks: [block("p", "prev", "hp"), block("e", "", "he")],
        caret: ["e", 0],
        operation: ["Backspace"],
        callback: "onMergeBackward",
        answer: { blocks: [block("p", "prev", "hp2", 2)], focus: ["p", "end"] },
        typed: letters("xy"),
        toPage: true,
        shown: ["p", "prevxy"],
      },
      {
        name: "a Markdown shortcut: the text goes into the converted block",
        blocks: [block("a", "-", "ha")],
        caret: ["a", 1],
        operation: [" "],
        callback: "onChangeKind",
        answer: { blocks: [block("a", "", "ha2", 2, "unorderedListItem")], focus: ["a", "start"] },
        typed: letters("item"),
        toPage: true,
        shown: ["a", "item"],
      },
      {
        name: "a deletion and a caret move are kept in order with the letters",
        blocks: [block("a", "line", "ha"), block("z", "after", "hz")],
        caret: ["a", 4],
        operation: ["Enter"],
        callback: "onSplit",
        answer: { blocks: [block("a", "line", "ha2", 2), block("n", "", "hn"), block("z", "after", "hz")], focus: ["n", "start"] },
        typed: ["a", "c", "Backspace", "b", "ArrowLeft", "x"],
        toPage: false,
        shown: ["n", "axb"],
      },
      {
        name: "a deletion and caret moves step over a character outside the Basic Multilingual Plane whole",
        blocks: [block("p", "a😀b😀", "hp"), block("e", "", "he")],
        caret: ["e", 0],
        operation: ["Backspace"],
        callback: "onMergeBackward",
        answer: { blocks: [block("p", "a😀b😀", "hp2", 2)], focus: ["p", "end"] },
        typed: ["Backspace", "ArrowLeft", "ArrowLeft", "x", "ArrowRight", "y"],
        toPage: true,
        shown: ["p", "ax😀yb"],
      },
    ];

    it.each(cases)("$name", async (c) => {
      let answer!: (ok: boolean) => void;
      const held = vi.fn(() => {
        // The window asks for the caret's place as the answer arrives, before the operation ends.
        handle!.requestFocus(c.answer.focus[0], c.answer.focus[1]);
        return new Promise<boolean>((resolve) => (answer = resolve));
      });
      const calls = callbacks({ [c.callback]: held });
      await show(c.blocks, calls);
      await act(async () => {
        element(c.caret[0]).focus();
        selectOffsets(element(c.caret[0]), c.caret[1]);
      });
      await key(c.caret[0], { key: c.operation[0]! });
      expect(held).toHaveBeenCalledTimes(1);
      // The editor is disabled while the operation runs; the keys typed meanwhile are kept.
      expect(element(c.caret[0]).getAttribute("contenteditable")).toBe("false");
      await pressKeys(c.typed, c.toPage);
      await act(async () => {
        answer(true);
        await handedOut(held);
      });
      await show(c.answer.blocks, calls, 2);
      await act(async () => {
        await vi.waitFor(() => expect(element(c.shown[0]).textContent).toBe(c.shown[1]));
      });
      expect(document.activeElement).toBe(element(c.shown[0]));
      // Typed as typing is: a draft, saved when the block is left.
      await act(async () => element(c.shown[0]).blur());
      expect(calls.onCommit).toHaveBeenCalledWith(c.shown[0], c.shown[1], expect.any(String));
    });

    it("a second Enter typed at once splits the new line too, and the letters after it go into the line it makes", async () => {
      const answers: ((ok: boolean) => void)[] = [];
      const focusTo = ["n", "m"];
      const onSplit = vi.fn(() => {
        handle!.requestFocus(focusTo[onSplit.mock.calls.length - 1]!, "start");
        return new Promise<boolean>((resolve) => answers.push(resolve));
      });
      const calls = callbacks({ onSplit });
      await show([block("a", "line", "ha")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 4);
      });
      await key("a", { key: "Enter" });
      await pressKeys(["Enter", ...letters("Next")], true);
      await act(async () => {
        answers[0]!(true);
        await handedOut(onSplit);
      });
      await show([block("a", "line", "ha2", 2), block("n", "", "hn")], calls, 2);
      await act(async () => {
        await vi.waitFor(() => expect(onSplit).toHaveBeenCalledTimes(2));
      });
      expect(onSplit.mock.calls[1]).toEqual(["n", "", "", "hn"]);
      await act(async () => {
        answers[1]!(true);
        await handedOut(onSplit, 1);
      });
      await show([block("a", "line", "ha2", 2), block("n", "", "hn"), block("m", "", "hm")], calls, 3);
      await act(async () => {
        await vi.waitFor(() => expect(element("m").textContent).toBe("Next"));
      });
      expect(element("n").textContent).toBe("");
    });

    it("a caret the window asked for in a block the answer does not hold does not hold the typing back: the keys go where they were typed", async () => {
      let answer!: (ok: boolean) => void;
      const onSplit = vi.fn(() => {
        handle!.requestFocus("gone", "start");
        return new Promise<boolean>((resolve) => (answer = resolve));
      });
      const calls = callbacks({ onSplit });
      await show([block("a", "line", "ha"), block("z", "after", "hz")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 4);
      });
      await key("a", { key: "Enter" });
      await pressKeys(letters("!?"), false);
      await act(async () => {
        answer(true);
        await handedOut(onSplit);
      });
      await show([block("a", "line", "ha2", 2), block("z", "after", "hz")], calls, 2);
      await act(async () => {
        await vi.waitFor(() => expect(element("a").textContent).toBe("line!?"));
      });
      expect(document.activeElement).toBe(element("a"));
    });

    const refusals: QueueCase[] = [
      { ...cases[0]!, name: "Enter’s split", typed: letters("Next"), shown: ["a", "lineNext"] },
      { ...cases[1]!, name: "Enter’s split, the keys reaching the page", typed: letters(" code"), shown: ["a", "line code"] },
      { ...cases[2]!, name: "Backspace merging an empty block", shown: ["e", "xy"] },
      { ...cases[3]!, name: "a Markdown shortcut’s conversion", shown: ["a", "-item"] },
      { ...cases[4]!, name: "Enter’s split, with a deletion and a caret move", shown: ["a", "lineaxb"] },
    ];
    it.each(refusals)(
      "$name refused: the block shows its text as it was and the keys typed meanwhile go on at the caret, kept as its draft",
      async (c) => {
        let answer!: (ok: boolean) => void;
        const held = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
        const calls = callbacks({ [c.callback]: held });
        await show(c.blocks, calls);
        await act(async () => {
          element(c.caret[0]).focus();
          selectOffsets(element(c.caret[0]), c.caret[1]);
        });
        await key(c.caret[0], { key: c.operation[0]! });
        expect(held).toHaveBeenCalledTimes(1);
        await pressKeys(c.typed, c.toPage);
        await act(async () => {
          answer(false);
          await handedOut(held);
        });
        await act(async () => {
          await vi.waitFor(() => expect(element(c.shown[0]).textContent).toBe(c.shown[1]));
        });
        // The caret is back in the block, after what was typed; the text is a draft, not stored.
        expect(document.activeElement).toBe(element(c.shown[0]));
        expect(calls.dirty.at(-1)).toEqual([c.shown[0]]);
        expect(calls.onCommit).not.toHaveBeenCalled();
        await act(async () => element(c.shown[0]).blur());
        expect(calls.onCommit).toHaveBeenCalledTimes(1);
        expect(calls.onCommit).toHaveBeenCalledWith(c.shown[0], c.shown[1], c.blocks.find((b) => b.id === c.shown[0])!.contentHash);
        expect(held).toHaveBeenCalledTimes(1);
      },
    );

    it("Enter typed behind a refused split splits the text given back, with what was typed before it", async () => {
      const answers: ((ok: boolean) => void)[] = [];
      const onSplit = vi.fn(() => new Promise<boolean>((resolve) => answers.push(resolve)));
      const calls = callbacks({ onSplit });
      await show([block("a", "line", "ha")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 4);
      });
      await key("a", { key: "Enter" });
      await pressKeys(["!", "Enter", ...letters("Next")], true);
      await act(async () => {
        answers[0]!(false);
        await handedOut(onSplit);
      });
      // The text typed before the second Enter is saved before it, as before any split.
      await act(async () => {
        await vi.waitFor(() => expect(onSplit).toHaveBeenCalledTimes(2));
      });
      expect(calls.onCommit).toHaveBeenCalledWith("a", "line!", "ha", true);
      expect(onSplit.mock.calls[1]).toEqual(["a", "line!", "", "hash:line!"]);
      await act(async () => {
        answers[1]!(false);
        await handedOut(onSplit, 1);
      });
      await act(async () => {
        await vi.waitFor(() => expect(element("a").textContent).toBe("line!Next"));
      });
      expect(document.activeElement).toBe(element("a"));
    });

    it("a conversion from the kind menu refused: the keys that went to the page go to the end of its block", async () => {
      let answer!: (ok: boolean) => void;
      const onChangeKind = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
      const calls = callbacks({ onChangeKind });
      await show([block("a", "text", "ha"), block("b", "next", "hb")], calls);
      await act(async () => container.querySelector<HTMLButtonElement>('[data-block-id="a"] .block-style-trigger')!.click());
      await act(async () =>
        [...container.querySelectorAll<HTMLButtonElement>('[role="menu"][aria-label="段落样式"] button')]
          .find((item) => item.textContent?.includes("一级标题"))!
          .click(),
      );
      expect(onChangeKind).toHaveBeenCalledWith("a", "heading1", "text", "ha");
      await act(async () => (document.activeElement as HTMLElement | null)?.blur());
      await pressKeys(letters(" more"), true);
      await act(async () => {
        answer(false);
        await handedOut(onChangeKind);
      });
      await act(async () => {
        await vi.waitFor(() => expect(element("a").textContent).toBe("text more"));
      });
      expect(document.activeElement).toBe(element("a"));
      await act(async () => element("a").blur());
      expect(calls.onCommit).toHaveBeenCalledWith("a", "text more", "ha");
    });

    it("a refused operation does not take the caret back from where the person put it meanwhile", async () => {
      let answer!: (ok: boolean) => void;
      const onSplit = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
      const calls = callbacks({ onSplit });
      await show([block("a", "line", "ha")], calls);
      const outside = document.createElement("textarea");
      document.body.append(outside);
      try {
        await act(async () => {
          element("a").focus();
          selectOffsets(element("a"), 4);
        });
        await key("a", { key: "Enter" });
        await act(async () => outside.focus());
        await act(async () => {
          answer(false);
          await handedOut(onSplit);
        });
        await act(async () => {
          await vi.waitFor(() => expect(element("a").getAttribute("contenteditable")).toBe("true"));
        });
        expect(document.activeElement).toBe(outside);
        expect(element("a").textContent).toBe("line");
      } finally {
        outside.remove();
      }
    });
  });

  describe("the keys of a selection across blocks and of a block's text, as the key table has them", () => {
    const three = () => [block("a", "one", "h1"), block("b", "two", "h2"), block("c", "three", "h3"), block("d", "four", "h4")];
    /** a:1 to c:3, made with Shift and the arrows; the caret ends in c. */
    async function selectAtoC(): Promise<void> {
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 1, 3);
      });
      await key("a", { key: "ArrowDown", shiftKey: true });
      await key("b", { key: "ArrowDown", shiftKey: true });
    }
    const toolbar = () => container.querySelector('[role="toolbar"][aria-label="所选内容格式"]');

    it.each([
      ["Tab", async () => key("c", { key: "Tab" })],
      ["a focus moved into another block", async () => act(async () => element("d").focus())],
    ])("%s ends the selection: what is typed next replaces nothing", async (_name, leave) => {
      const calls = callbacks();
      await show(three(), calls);
      await selectAtoC();
      expect(toolbar()).not.toBeNull();
      await leave();
      expect(toolbar()).toBeNull();
      // Where the browser's Tab put the caret: the next block.
      await act(async () => {
        element("d").focus();
        selectOffsets(element("d"), 4);
      });
      await key("d", { key: "z" });
      await type("d", "fourz");
      await act(async () => element("d").blur());
      expect(calls.onCutBlocks).not.toHaveBeenCalled();
      expect(["a", "b", "c"].map((id) => element(id).textContent)).toEqual(["one", "two", "three"]);
      expect(calls.onCommit).toHaveBeenCalledWith("d", "fourz", "h4");
    });

    it("Ctrl+B, a word, Ctrl+B, a word: the second Ctrl+B steps out of the run instead of writing another pair", async () => {
      const calls = callbacks();
      await show([block("a", "", "h1")], calls);
      await act(async () => {
        element("a").focus();
        selectOffsets(element("a"), 0);
      });
      await typeAtCaret("a", "Alpha ");
      await key("a", { key: "b", ctrlKey: true });
      await typeAtCaret("a", "beta");
      await key("a", { key: "b", ctrlKey: true });
      await typeAtCaret("a", " gamma");
      expect(element("a").textContent).toBe("Alpha **beta** gamma");
      await act(async () => element("a").blur());
      expect(calls.onCommit).toHaveBeenCalledWith("a", "Alpha **beta** gamma", "h1");
    });

    it("Ctrl+B on a selection gives the caret back to the editor with the selection: Shift+ArrowRight extends it", async () => {
      const calls = callbacks({ onRangeSelectionChange: vi.fn() });
      await show(three(), calls);
      await selectAtoC();
      await key("c", { key: "b", ctrlKey: true });
      expect(calls.onApplyEditorCommand).toHaveBeenCalledTimes(1);
      await show(
        [block("a", "o**ne**", "h1b", 2), block("b", "**two**", "h2b", 2), block("c", "**thr**ee", "h3b", 2), block("d", "four", "h4")],
        calls,
        2,
      );
      // Selected again once the answered document is shown (checked frame by frame).
      await vi.waitFor(async () => {
        await act(async () => undefined);
        expect(toolbar()).not.toBeNull();
      });
      expect(document.activeElement).toBe(element("c"));
      await key("c", { key: "ArrowRight", shiftKey: true });
      const payload = (calls.onRangeSelectionChange as ReturnType<typeof vi.fn>).mock.calls.at(-1)![0];
      // It ended at c:5, after “thr”; one character further now.
      expect(payload.blocks.at(-1)).toMatchObject({ blockId: "c", end: 6 });
    });

    it("Shift+ArrowUp from a selection that reaches the start of a one-line block moves its focus up, the anchor kept", async () => {
      const calls = callbacks({ onRangeSelectionChange: vi.fn() });
      await show([block("p", "alpha", "hp"), block("q", "beta", "hq"), block("r", "gamma", "hr")], calls);
      await act(async () => {
        element("p").focus();
        selectOffsets(element("p"), 2, 5);
      });
      await key("p", { key: "ArrowDown", shiftKey: true });
      await key("q", { key: "ArrowDown", shiftKey: true });
      await key("r", { key: "Home", shiftKey: true });
      await key("r", { key: "ArrowUp", shiftKey: true });
      expect(toolbar()).not.toBeNull();
      expect(document.activeElement).toBe(element("q"));
      const payload = (calls.onRangeSelectionChange as ReturnType<typeof vi.fn>).mock.calls.at(-1)![0];
      // The selection runs from p:2 to q:0: the end of p and the break after it.
      expect(payload.blocks.map((part: { blockId: string; start: number; end: number }) => [part.blockId, part.start, part.end])).toEqual([
        ["p", 2, 5],
      ]);
      expect(caretOffset(element("q"))).toBe(0);
    });

    it.each([
      ["unorderedListItem", "onInsert"],
      ["todo", "onInsert"],
      ["quote", "onInsert"],
      ["heading2", "onSplit"],
      ["paragraph", "onSplit"],
    ] as const)("Ctrl+Enter in a %s with unsaved text saves it and gives an empty paragraph below", async (kind, callback) => {
      const calls = callbacks();
      await show([block("a", "text", "ha", 1, kind)], calls);
      await type("a", "text more");
      await key("a", { key: "Enter", ctrlKey: true });
      await act(async () => {
        await vi.waitFor(() => expect(calls[callback]).toHaveBeenCalled());
      });
      if (callback === "onInsert") {
        // Saved first, then the paragraph: a split would continue the block's own kind.
        expect(calls.onCommit).toHaveBeenCalledWith("a", "text more", "ha", true);
        expect(calls.onInsert).toHaveBeenCalledWith("a", "paragraph");
        expect(calls.onSplit).not.toHaveBeenCalled();
      } else {
        expect(calls.onSplit).toHaveBeenCalledWith("a", "text more", "", "hash:text more");
      }
    });

    it.each([["Backspace"], ["Delete"]])(
      "%s with two blocks selected and the caret in one deletes the selected blocks",
      async (pressed) => {
        const calls = callbacks();
        await act(async () =>
          root.render(
            <BlockEditor blocks={three()} documentRevision={1} disabled={false} callbacks={calls} selectedBlockIds={["b", "c"]} />,
          ),
        );
        await act(async () => {
          element("c").focus();
          selectOffsets(element("c"), 2);
        });
        await key("c", { key: pressed });
        expect(calls.onCutBlocks).toHaveBeenCalledWith(["b", "c"], ["h2", "h3"], "", "", null);
        expect(element("c").textContent).toBe("three");
      },
    );

    it.each([
      ["an empty paragraph, Ctrl+Backspace: merged like Backspace", "paragraph", { ctrlKey: true }, "onMergeBackward"],
      ["an empty quote, Backspace: a paragraph", "quote", {}, "onChangeKind"],
      ["an empty quote, Ctrl+Backspace: merged (only Backspace alone converts a quote)", "quote", { ctrlKey: true }, "onMergeBackward"],
    ] as const)("%s", async (_name, kind, modifiers, callback) => {
      const calls = callbacks();
      await show([block("p", "prev", "hp"), block("e", "", "he", 1, kind)], calls);
      await act(async () => {
        element("e").focus();
        selectOffsets(element("e"), 0);
      });
      await key("e", { key: "Backspace", ...modifiers });
      expect(calls[callback]).toHaveBeenCalledTimes(1);
      for (const other of ["onMergeBackward", "onChangeKind"] as const) if (other !== callback) expect(calls[other]).not.toHaveBeenCalled();
    });
  });

  describe("a table's cells: the arrows stay in the cell, Ctrl+Z goes on to the document's undo, every edit is one step", () => {
    const source = "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |";
    const cell = (at: string) => container.querySelector<HTMLElement>(`[data-block-id="t"] [data-cell="${at}"]`)!;
    const pressIn = async (target: HTMLElement, init: KeyboardEventInit) => {
      let event!: KeyboardEvent;
      await act(async () => {
        event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
        target.dispatchEvent(event);
      });
      return event;
    };
    const showTable = async (calls: BlockEditorCallbacks) =>
      show([block("p", "before", "hp"), block("t", source, "ht", 1, "table")], calls);

    it.each([["ArrowUp"], ["ArrowDown"]])("%s in a middle row keeps the caret in its cell", async (pressed) => {
      await showTable(callbacks());
      await act(async () => {
        cell("2:1").focus();
        selectOffsets(cell("2:1"), 1);
      });
      const event = await pressIn(cell("2:1"), { key: pressed });
      expect(event.defaultPrevented).toBe(false);
      expect(document.activeElement).toBe(cell("2:1"));
    });

    it("Ctrl+Z with nothing to undo and no draft is left to the document's undo; with a draft it is kept from it", async () => {
      await showTable(callbacks());
      await act(async () => cell("1:0").focus());
      expect((await pressIn(cell("1:0"), { key: "z", ctrlKey: true })).defaultPrevented).toBe(false);
      await act(async () => {
        cell("1:0").textContent = "9";
        cell("1:0").dispatchEvent(new InputEvent("input", { bubbles: true }));
      });
      // The typed "9" had no step recorded in this test (no beforeinput), and a draft exists.
      expect((await pressIn(cell("1:0"), { key: "z", ctrlKey: true })).defaultPrevented).toBe(true);
    });

    it.each([
      [
        "a paste",
        async () =>
          act(async () => {
            const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
            event.clipboardData = { getData: (type: string) => (type === "text/plain" ? "pasted" : ""), types: ["text/plain"] };
            cell("1:0").dispatchEvent(event);
          }),
        "1pasted",
      ],
      ["a format toggle", async () => void (await pressIn(cell("1:0"), { key: "b", ctrlKey: true })), "**1**"],
    ])("%s in a cell is one undo step, as typing is", async (_name, edit, edited) => {
      const calls = callbacks();
      await showTable(calls);
      await act(async () => {
        cell("1:0").focus();
        if (edited === "**1**") selectOffsets(cell("1:0"), 0, 1);
        else selectOffsets(cell("1:0"), 1);
      });
      await edit();
      expect(cell("1:0").textContent).toBe(edited);
      const undo = await pressIn(cell("1:0"), { key: "z", ctrlKey: true });
      expect(undo.defaultPrevented).toBe(true);
      expect(cell("1:0").textContent).toBe("1");
    });

    it("a focus request for a table puts the caret in its first cell (the answer of 插入 → 表格)", async () => {
      await showTable(callbacks());
      await act(async () => handle!.requestFocus("t", "start"));
      expect(document.activeElement).toBe(cell("0:0"));
      await act(async () => handle!.requestFocus("t", "end"));
      expect(document.activeElement).toBe(cell("2:1"));
    });
  });
});

describe("the agent's hooks in the editor", () => {
  it("reports text selected inside one block as the selection, kept while focus is in the composer dock", async () => {
    const reported: unknown[] = [];
    await show(
      [block("a", "中a 第二句", "ha"), block("b", "另一段", "hb")],
      callbacks({ onRangeSelectionChange: (payload) => reported.push(payload) }),
    );
    const dock = document.createElement("div");
    dock.className = "composer-dock";
    const field = document.createElement("textarea");
    dock.append(field);
    document.body.append(dock);
    // What the browser does: the selection moves, "selectionchange" fires, the editor reads it in the next frame.
    const select = (run: () => void) =>
      act(async () => {
        run();
        document.dispatchEvent(new Event("selectionchange"));
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
    try {
      await select(() => selectOffsets(element("a"), 4, 1));
      expect(reported).toEqual([
        {
          documentRevision: 1,
          markdown: "a 第",
          direction: "backward",
          blocks: [{ blockId: "a", expectedHash: "ha", markdownSource: "中a 第二句", start: 1, end: 4 }],
        },
      ]);
      // The same selection again reports nothing new; focus in the dock keeps it.
      await select(() => selectOffsets(element("a"), 4, 1));
      await select(() => field.focus());
      expect(reported).toHaveLength(1);
      // A caret, or focus elsewhere in the page, ends it.
      await select(() => {
        field.blur();
        selectOffsets(element("a"), 2);
      });
      expect(reported.at(-1)).toBeNull();
      expect(reported).toHaveLength(2);
      await select(() => selectOffsets(element("b"), 0, 3));
      expect(reported.at(-1)).toMatchObject({ markdown: "另一段", direction: "forward" });
      await select(() => document.getSelection()!.removeAllRanges());
      expect(reported.at(-1)).toBeNull();
    } finally {
      dock.remove();
    }
  });

  // Two quote rows of one table are a legacy run: one row on screen, its answer place after its last block.
  const blocks = [
    block("p", "引言", "hp"),
    block("q1", "| a | b |", "hq1", 1, "quote"),
    block("q2", "| --- | --- |", "hq2", 1, "quote"),
    block("z", "结尾", "hz"),
  ];

  it("offers a place after every row, marks the chosen one and reports a pick with the row's last block", async () => {
    const chosen: string[] = [];
    const render = (anchor: string | null) =>
      act(async () => {
        root.render(
          <BlockEditor
            blocks={blocks}
            documentRevision={1}
            disabled={false}
            callbacks={callbacks()}
            afterBlock={(id) => <i data-after={id} />}
            showInsertionAnchors
            insertionAnchorBlockId={anchor}
            onSelectInsertionAnchor={(id) => chosen.push(id)}
          />,
        );
      });
    await render("z");
    const anchors = () => [...container.querySelectorAll<HTMLButtonElement>(".insertion-anchor")];
    expect(anchors().map((button) => button.textContent)).toEqual(["插入到此处", "插入到此处", "将插入到此处"]);
    // What follows each block of the run comes after the table, in order.
    expect([...container.querySelectorAll("[data-after]")].map((node) => node.getAttribute("data-after"))).toEqual(["p", "q1", "q2", "z"]);
    await act(async () => anchors()[1]!.click());
    await act(async () => anchors()[0]!.click());
    expect(chosen).toEqual(["q2", "p"]);
    await render("p");
    expect(anchors()[0]!.getAttribute("aria-pressed")).toBe("true");
    await act(async () => root.render(<BlockEditor blocks={blocks} documentRevision={1} disabled={false} callbacks={callbacks()} />));
    expect(anchors()).toEqual([]);
  });

  it("reports handle clicks as block selections and marks a selection of several blocks", async () => {
    const selected: Array<[string, boolean]> = [];
    let cleared = 0;
    const calls = callbacks({ onSelect: (id, extend) => selected.push([id, extend]), onClearSelection: () => (cleared += 1) });
    const render = (ids: readonly string[]) =>
      act(async () =>
        root.render(<BlockEditor blocks={blocks} documentRevision={1} disabled={false} callbacks={calls} selectedBlockIds={ids} />),
      );
    await render([]);
    const handle = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
    await act(async () => handle("p").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    for (const modifier of ["shiftKey", "ctrlKey", "metaKey"] as const) {
      await act(async () => handle("z").dispatchEvent(new MouseEvent("click", { bubbles: true, [modifier]: true })));
    }
    expect(selected).toEqual([
      ["p", false],
      ["z", true],
      ["z", true],
      ["z", true],
    ]);
    // A plain click opens the block's tools; a click that extends does not.
    expect(handle("p").getAttribute("aria-expanded")).toBe("true");
    expect(handle("z").getAttribute("aria-expanded")).toBe("false");

    await render(["p"]);
    expect(container.querySelectorAll(".is-block-selected")).toHaveLength(0);
    await render(["q1", "q2", "z"]);
    expect([...container.querySelectorAll(".is-block-selected")].map((row) => row.getAttribute("data-block-id"))).toEqual(["q1", "z"]);
    expect(handle("z").getAttribute("aria-label")).toBe("段落操作；当前已连续选择多个段落");
    expect(handle("p").getAttribute("aria-label")).toBe("段落操作；Shift 或 Ctrl 点击可连续选择；拖动可排序");

    await key("z", { key: "Escape" });
    expect(cleared).toBe(1);
  });

  it("deletes a selection of several blocks as one range from its handle's keys or its tools", async () => {
    const paragraphs = [block("a", "一", "ha"), block("b", "二二", "hb"), block("c", "三", "hc"), block("d", "四", "hd")];
    const handle = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
    const cases: { readonly how: string; readonly act: () => Promise<void> }[] = [
      {
        how: "Backspace",
        act: () =>
          act(
            async () => void handle("c").dispatchEvent(new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true })),
          ),
      },
      {
        how: "Delete",
        act: () =>
          act(async () => void handle("b").dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true, cancelable: true }))),
      },
      {
        how: "the tools",
        act: async () => {
          await act(async () => handle("b").dispatchEvent(new MouseEvent("click", { bubbles: true })));
          const tool = [...container.querySelectorAll<HTMLButtonElement>(".block-tools button")].find(
            (button) => button.textContent === "删除所选 2 个段落",
          );
          expect(tool).toBeDefined();
          await act(async () => tool!.click());
        },
      },
    ];
    for (const { how, act: press } of cases) {
      let cleared = 0;
      const calls = callbacks({ onClearSelection: () => (cleared += 1) });
      await act(async () =>
        root.render(
          <BlockEditor blocks={paragraphs} documentRevision={1} disabled={false} callbacks={calls} selectedBlockIds={["b", "c"]} />,
        ),
      );
      await press();
      expect(calls.onCutBlocks, how).toHaveBeenCalledTimes(1);
      expect(calls.onCutBlocks, how).toHaveBeenCalledWith(["b", "c"], ["hb", "hc"], "", "", null);
      expect(cleared, how).toBe(1);
      expect(calls.onDelete, how).not.toHaveBeenCalled();
    }
    // Outside a selection of several blocks the keys do nothing and the tool deletes its own block.
    const calls = callbacks();
    await act(async () =>
      root.render(<BlockEditor blocks={paragraphs} documentRevision={2} disabled={false} callbacks={calls} selectedBlockIds={["a"]} />),
    );
    await act(
      async () => void handle("a").dispatchEvent(new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true })),
    );
    await act(async () => handle("a").dispatchEvent(new MouseEvent("click", { bubbles: true })));
    const single = [...container.querySelectorAll<HTMLButtonElement>(".block-tools button")].find(
      (button) => button.textContent === "删除段落",
    );
    await act(async () => single!.click());
    expect(calls.onCutBlocks).not.toHaveBeenCalled();
    expect(calls.onDelete).toHaveBeenCalledWith("a");
  });
});

describe("a block's handle: a press that may drag the block keeps its default (the handle takes the focus), any other keeps the caret", () => {
  const grip = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
  const paragraphs = [block("a", "一", "ha"), block("b", "二", "hb"), block("c", "三", "hc")];
  /** The primary button pressed on `id`'s handle and the pointer moved `by` pixels down with it held. */
  async function pressAndMove(id: string, by: number): Promise<boolean> {
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, buttons: 1, clientX: 10, clientY: 10 });
    await act(async () => void grip(id).dispatchEvent(down));
    await act(async () => {
      grip(id).dispatchEvent(new MouseEvent("mousemove", { bubbles: true, buttons: 1, clientX: 10, clientY: 10 + by }));
      grip(id).dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 0, clientX: 10, clientY: 10 + by }));
      grip(id).dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0, detail: 1, clientX: 10, clientY: 10 + by }));
    });
    return down.defaultPrevented;
  }
  const cases: {
    readonly name: string;
    readonly selected?: readonly string[];
    readonly unsaved?: boolean;
    readonly by: number;
    /** Whether the press keeps its default, as a press that may drag the block does. */
    readonly drags: boolean;
    readonly saved: boolean;
    readonly toolsOpen: boolean;
  }[] = [
    { name: "with every text stored, a click", by: 0, drags: true, saved: false, toolsOpen: true },
    // The tools take the focus: the text left is saved as leaving it saves it.
    { name: "over text not yet saved, a click", unsaved: true, by: 2, drags: false, saved: true, toolsOpen: true },
    {
      name: "over text not yet saved, a press moved as a drag saves the text and opens nothing",
      unsaved: true,
      by: 3,
      drags: false,
      saved: true,
      toolsOpen: false,
    },
    {
      name: "on a block of a selection of several, a press moved as a drag opens nothing",
      selected: ["a", "b"],
      by: 8,
      drags: false,
      saved: false,
      toolsOpen: false,
    },
  ];
  it.each(cases)("$name", async (c) => {
    const calls = callbacks();
    await act(async () =>
      root.render(
        <BlockEditor blocks={paragraphs} documentRevision={1} disabled={false} callbacks={calls} selectedBlockIds={c.selected} />,
      ),
    );
    if (c.unsaved) await type("c", "三!");
    expect(await pressAndMove("b", c.by)).toBe(!c.drags);
    if (c.saved) expect(calls.onCommit).toHaveBeenCalledWith("c", "三!", "hc");
    else expect(calls.onCommit).not.toHaveBeenCalled();
    expect(grip("b").getAttribute("aria-expanded")).toBe(String(c.toolsOpen));
    // A press moved as a drag over text not yet saved leaves the caret in that text.
    if (c.unsaved && !c.toolsOpen) expect(document.activeElement).toBe(element("c"));
  });

  it("a secondary press keeps the caret where it is", async () => {
    await show(paragraphs, callbacks());
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 2 });
    await act(async () => void grip("b").dispatchEvent(down));
    expect(down.defaultPrevented).toBe(true);
  });
});

describe("a block's handle dragged: a line shows where the block lands, the release drops it wherever the pointer rests", () => {
  const grip = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
  const paragraphs = [block("a", "一", "ha"), block("b", "二", "hb"), block("c", "三", "hc")];
  const line = () => container.querySelector<HTMLElement>(".block-drop-line");
  const shownLine = () => {
    const shown = line();
    return shown && !shown.hidden
      ? `${shown.dataset.below === "true" ? "below" : "above"} ${shown.dataset.blockId} at ${shown.style.top}`
      : null;
  };
  /**
   * The rows 38 px high, 2 px apart, from the top of the page, in a stage 400 px wide and `height`
   * high that scrolls them: the pointer over a row finds it, between rows the editor, right of
   * them the stage, left of the page (x < 0) the window's sidebar.
   */
  function layOut(height = 400): HTMLElement {
    container.classList.add("document-stage");
    const editor = container.querySelector<HTMLElement>(".block-editor")!;
    const rows = () => [...editor.querySelectorAll<HTMLElement>(":scope > [data-block-id]")];
    for (const [at, row] of rows().entries()) row.getBoundingClientRect = () => new DOMRect(0, at * 40 - container.scrollTop, 400, 38);
    editor.getBoundingClientRect = () => new DOMRect(0, -container.scrollTop, 400, 118);
    container.getBoundingClientRect = () => new DOMRect(0, 0, 400, height);
    const sidebar = document.createElement("nav");
    document.body.append(sidebar);
    (document as { elementFromPoint?: unknown }).elementFromPoint = (x: number, y: number) =>
      x < 0
        ? sidebar
        : x > 400
          ? container
          : (rows().find((row) => row.getBoundingClientRect().top <= y && row.getBoundingClientRect().bottom > y) ?? editor);
    return sidebar;
  }
  afterEach(() => {
    delete (document as { elementFromPoint?: unknown }).elementFromPoint;
    container.classList.remove("document-stage");
    container.scrollTop = 0;
  });
  const mouse = (type: string, x: number, y: number, buttons: number) =>
    new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons, clientX: x, clientY: y });
  /** The handle of `id` pressed at (10, its row's top + 10) and moved to each point with the button held. */
  async function pressAndDrag(id: string, points: readonly (readonly [number, number])[]): Promise<void> {
    const top = grip(id).closest<HTMLElement>("[data-block-id]")!.getBoundingClientRect().top;
    await act(async () => void grip(id).dispatchEvent(mouse("mousedown", 10, top + 10, 1)));
    for (const [x, y] of points) await act(async () => void grip(id).dispatchEvent(mouse("mousemove", x, y, 1)));
  }
  const release = (x: number, y: number) =>
    act(async () => {
      document.body.dispatchEvent(mouse("mouseup", x, y, 0));
      document.body.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
    });

  const cases: {
    readonly name: string;
    readonly from: string;
    /** Where the pointer goes with the button held; the last is where it rests. */
    readonly points: readonly (readonly [number, number])[];
    /** The line shown where the pointer rests. */
    readonly shown: string | null;
    /** Where the button is released (null: Escape instead). */
    readonly released: readonly [number, number] | null;
    readonly moved: readonly [string, number] | null;
  }[] = [
    // One move away from the handle, a rest, then the release with no move before it.
    {
      name: "onto the lower half of the last row: below it",
      from: "a",
      points: [[200, 110]],
      shown: "below c at 118px",
      released: [200, 110],
      moved: ["a", 2],
    },
    {
      name: "onto the upper half of a row: above it",
      from: "c",
      points: [[200, 45]],
      shown: "above b at 40px",
      released: [200, 45],
      moved: ["c", 1],
    },
    // Between two rows, or beside them, the nearest row by height takes the drop.
    {
      name: "into the space between two rows",
      from: "a",
      points: [[200, 79]],
      shown: "below b at 78px",
      released: [200, 79],
      moved: ["a", 1],
    },
    {
      name: "beside the rows, at the height of the last one's lower half",
      from: "a",
      points: [[450, 110]],
      shown: "below c at 118px",
      released: [450, 110],
      moved: ["a", 2],
    },
    { name: "over its own row: nothing moves, no line", from: "b", points: [[200, 50]], shown: null, released: [200, 50], moved: null },
    {
      name: "onto the row after its own, upper half: nothing moves, no line",
      from: "a",
      points: [[200, 45]],
      shown: null,
      released: [200, 45],
      moved: null,
    },
    {
      name: "released over the sidebar: nothing moves",
      from: "a",
      points: [
        [200, 110],
        [-20, 110],
      ],
      shown: null,
      released: [-20, 110],
      moved: null,
    },
    {
      name: "Escape: nothing moves, the line goes",
      from: "a",
      points: [[200, 110]],
      shown: "below c at 118px",
      released: null,
      moved: null,
    },
  ];
  it.each(cases)("$name", async (c) => {
    const calls = callbacks();
    await show(paragraphs, calls);
    layOut();
    await pressAndDrag(c.from, c.points);
    expect(shownLine()).toBe(c.shown);
    if (c.released) await release(...c.released);
    else {
      const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
      await act(async () => void document.body.dispatchEvent(escape));
      expect(escape.defaultPrevented).toBe(true);
      await release(200, 110);
    }
    expect(line()).toBeNull();
    if (c.moved) expect(calls.onMove).toHaveBeenCalledWith(...c.moved);
    else expect(calls.onMove).not.toHaveBeenCalled();
    expect(grip(c.from).getAttribute("aria-expanded")).toBe("false");
  });

  it("the button released where the page heard no release (outside the window): nothing moves", async () => {
    const calls = callbacks();
    await show(paragraphs, calls);
    layOut();
    await pressAndDrag("a", [[200, 110]]);
    await act(async () => void document.body.dispatchEvent(mouse("mousemove", 200, 110, 0)));
    expect(line()).toBeNull();
    await release(200, 110);
    expect(calls.onMove).not.toHaveBeenCalled();
  });

  // The stage shows 100 px of the 118 the rows take; the pointer rests 5 px inside its edge.
  it.each([
    { edge: "bottom", start: 0, from: "a", at: 95, stops: 18, shown: "below c at 118px", moved: ["a", 2] },
    { edge: "top", start: 18, from: "c", at: 5, stops: 0, shown: "above a at 0px", moved: ["c", 0] },
  ])("held near the stage's $edge edge the stage scrolls under the resting pointer, and the line follows the rows", async (c) => {
    const calls = callbacks();
    await show(paragraphs, calls);
    let scrolled = c.start;
    Object.defineProperty(container, "scrollTop", {
      configurable: true,
      get: () => scrolled,
      set: (value: number) => void (scrolled = Math.max(0, Math.min(18, value))),
    });
    layOut(100);
    await pressAndDrag(c.from, [[200, c.at]]);
    await vi.waitFor(() => expect(scrolled).toBe(c.stops));
    // The stage has gone as far as it goes: the line stands where the pointer rests now.
    expect(shownLine()).toBe(c.shown);
    await release(200, c.at);
    expect(calls.onMove).toHaveBeenCalledWith(...c.moved);
    delete (container as { scrollTop?: number }).scrollTop;
  });

  it("while the editor waits for a split the line shows too, and the block goes there once the split has answered", async () => {
    let answer!: (ok: boolean) => void;
    const onSplit = vi.fn(() => {
      handle!.requestFocus("n", "start");
      return new Promise<boolean>((resolve) => (answer = resolve));
    });
    const calls = callbacks({ onSplit });
    await show([block("a", "line", "ha"), block("z", "after", "hz")], calls);
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 4);
    });
    await key("a", { key: "Enter" });
    layOut();
    // The engine sends a press on a disabled row the pointer's events only.
    await act(async () => {
      grip("a").dispatchEvent(mouse("pointerdown", 10, 10, 1));
      grip("a").dispatchEvent(mouse("pointermove", 200, 70, 1));
    });
    expect(shownLine()).toBe("below z at 78px");
    await act(async () => void grip("a").dispatchEvent(mouse("pointerup", 200, 70, 0)));
    expect(line()).toBeNull();
    expect(calls.onMove).not.toHaveBeenCalled();
    await act(async () => {
      answer(true);
      await handedOut(onSplit);
    });
    await show([block("a", "line", "ha2", 2), block("n", "", "hn"), block("z", "after", "hz")], calls, 2);
    await act(async () => {
      await vi.waitFor(() => expect(calls.onMove).toHaveBeenCalledWith("a", 2));
    });
  });

  it("over text not yet saved a press moved as a drag saves that text instead: no line, nothing moves, nothing opens", async () => {
    const calls = callbacks();
    await show(paragraphs, calls);
    layOut();
    await type("c", "三!");
    await pressAndDrag("a", [[200, 110]]);
    expect(line()).toBeNull();
    expect(calls.onCommit).toHaveBeenCalledWith("c", "三!", "hc");
    await release(200, 110);
    expect(calls.onMove).not.toHaveBeenCalled();
    expect(grip("a").getAttribute("aria-expanded")).toBe("false");
  });
});

describe("a press on a block's handle while an operation holds the editor lands as the same press idle, after the keys typed before it", () => {
  // jsdom has no PointerEvent, which the editor makes when it plays a press again.
  beforeAll(() => {
    (globalThis as { PointerEvent?: unknown }).PointerEvent ??= class extends MouseEvent {};
  });
  afterEach(() => {
    delete (document as { elementFromPoint?: unknown }).elementFromPoint;
  });
  const grip = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
  const row = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"]`)!;
  /**
   * A press on `id`'s handle as the engine sends it while the editor waits: the pointer's events
   * only, and the click when it is released where it went down; with `to`, the pointer goes there
   * with the button held and is released over that block's row (or over no row).
   */
  async function pressHandle(id: string, init: MouseEventInit, to?: { readonly y: number; readonly over: string | null }): Promise<void> {
    const pointer = (type: string, y: number, buttons: number) =>
      new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons, clientX: 10, clientY: y, ...init });
    await act(async () => {
      grip(id).dispatchEvent(pointer("pointerdown", 100, 1));
      if (to) {
        // The rows are 40 pixels high from the top of the page, for the place the drag is released at.
        for (const candidate of container.querySelectorAll<HTMLElement>("[data-block-id]"))
          candidate.getBoundingClientRect = () => new DOMRect(0, 0, 400, 40);
        (document as { elementFromPoint?: unknown }).elementFromPoint = () => (to.over === null ? document.body : row(to.over));
        grip(id).dispatchEvent(pointer("pointermove", to.y, 1));
        grip(id).dispatchEvent(pointer("pointerup", to.y, 0));
        container.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: 1 }));
      } else {
        grip(id).dispatchEvent(pointer("pointerup", 100, 0));
        grip(id).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: 1, ...init }));
      }
    });
  }
  interface HeldPressCase {
    readonly name: string;
    readonly typed: readonly string[];
    readonly press: () => Promise<void>;
    readonly selected: readonly (readonly [string, boolean])[];
    readonly toolsOpen: readonly string[];
    readonly moved: readonly [string, number] | null;
    /** The text saved in the line Enter made (null: nothing). */
    readonly saved: string | null;
  }
  const cases: HeldPressCase[] = [
    ...(["shiftKey", "ctrlKey", "metaKey"] as const).map((modifier) => ({
      name: `${modifier}: the selection of blocks extends and nothing opens`,
      typed: [],
      press: () => pressHandle("z", { [modifier]: true }),
      selected: [["z", true] as const],
      toolsOpen: [],
      moved: null,
      saved: null,
    })),
    {
      name: "a plain click selects the block and opens its tools, once",
      typed: [],
      press: () => pressHandle("z", {}),
      selected: [["z", false]],
      toolsOpen: ["z"],
      moved: null,
      saved: null,
    },
    {
      // The line the split made is above it by then: one more row to go past.
      name: "a drag onto the lower half of the last row moves the block below it, in the document the answer shows",
      typed: [],
      press: () => pressHandle("a", {}, { y: 30, over: "z" }),
      selected: [],
      toolsOpen: [],
      moved: ["a", 2],
      saved: null,
    },
    {
      name: "a drag onto the upper half of a row moves the block above it",
      typed: [],
      press: () => pressHandle("z", {}, { y: 10, over: "a" }),
      selected: [],
      toolsOpen: [],
      moved: ["z", 0],
      saved: null,
    },
    {
      name: "a drag released over no row moves nothing and opens nothing",
      typed: [],
      press: () => pressHandle("a", {}, { y: 30, over: null }),
      selected: [],
      toolsOpen: [],
      moved: null,
      saved: null,
    },
    {
      name: "letters typed before a drag are text not yet saved when it lands: it saves them instead of moving",
      typed: ["x", "y"],
      press: () => pressHandle("a", {}, { y: 30, over: "z" }),
      selected: [],
      toolsOpen: [],
      moved: null,
      saved: "xy",
    },
  ];
  it.each(cases)("$name", async (c) => {
    let answer!: (ok: boolean) => void;
    const selected: [string, boolean][] = [];
    const onSplit = vi.fn(() => {
      handle!.requestFocus("n", "start");
      return new Promise<boolean>((resolve) => (answer = resolve));
    });
    const calls = callbacks({ onSplit, onSelect: (id, extend) => selected.push([id, extend]) });
    await show([block("a", "line", "ha"), block("z", "after", "hz")], calls);
    await act(async () => {
      element("a").focus();
      selectOffsets(element("a"), 4);
    });
    await key("a", { key: "Enter" });
    for (const typed of c.typed)
      await act(
        async () =>
          void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: typed, bubbles: true, cancelable: true })),
      );
    await c.press();
    // Nothing of the press acts while the editor waits.
    expect(selected).toEqual([]);
    expect(calls.onMove).not.toHaveBeenCalled();
    await act(async () => {
      answer(true);
      await handedOut(onSplit);
    });
    await show([block("a", "line", "ha2", 2), block("n", "", "hn"), block("z", "after", "hz")], calls, 2);
    await act(async () => {
      await vi.waitFor(() => expect(container.querySelector(".block-editor")!.getAttribute("aria-busy")).toBeNull());
    });
    expect(selected).toEqual(c.selected);
    expect(
      [...container.querySelectorAll('.block-handle[aria-expanded="true"]')].map((node) =>
        node.closest("[data-block-id]")!.getAttribute("data-block-id"),
      ),
    ).toEqual(c.toolsOpen);
    if (c.moved) expect(calls.onMove).toHaveBeenCalledWith(...c.moved);
    else expect(calls.onMove).not.toHaveBeenCalled();
    if (c.saved !== null) expect(calls.onCommit).toHaveBeenCalledWith("n", c.saved, "hn");
    else expect(calls.onCommit).not.toHaveBeenCalled();
  });
});
