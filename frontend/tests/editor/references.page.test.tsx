// @vitest-environment jsdom
// References, links and legacy tables in the editor's page: the "[[" and "@"
// picker inserts a reference as a local edit, the link card edits, removes
// and opens links, a legacy quoted-table run is one read-only table with its
// convert action, and focus comes back to a to-do's toggle after toggling.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BlockEditor, linkCardPlacement, type BlockEditorCallbacks, type EditorBlock } from "../../editor/BlockEditor";
import { selectOffsets } from "../../editor/domText";
import type { ReferenceCandidate } from "../../editor/references";
import { fakeEditorCallbacks } from "../support/editorCallbacks";
import { installBrowserEditing } from "../support/browserEditing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const block = (id: string, source: string, kind = "paragraph", extra: Partial<EditorBlock> = {}): EditorBlock => ({
  id,
  kind,
  content: source,
  markdownSource: source,
  contentHash: `h-${id}`,
  version: 1,
  ...extra,
});

const targets: ReferenceCandidate[] = [
  { kind: "document", id: "d1", label: "周报", status: "active", subtitle: "文档" },
  { kind: "document", id: "d2", label: "年度周报", status: "archived", subtitle: "已归档文档" },
  { kind: "source", id: "s1", label: "周报.pdf", status: "ready", subtitle: "PDF · 工作区资料" },
];

let container: HTMLDivElement;
let root: Root;

const callbacks = (overrides: Partial<BlockEditorCallbacks> = {}) =>
  fakeEditorCallbacks((id, content) => block(id, content, "paragraph", { contentHash: `c-${content}`, version: 2 }), overrides);

async function show(
  blocks: readonly EditorBlock[],
  calls: BlockEditorCallbacks,
  references: readonly ReferenceCandidate[] | undefined = targets,
) {
  await act(async () => {
    root.render(<BlockEditor blocks={blocks} documentRevision={1} disabled={false} callbacks={calls} referenceTargets={references} />);
  });
}

const element = (id: string) => container.querySelector<HTMLElement>(`[data-block-id="${id}"] [role="textbox"]`)!;
const picker = () => container.querySelector<HTMLElement>(".reference-picker");
const options = () => [...container.querySelectorAll<HTMLElement>(".reference-option")];
const card = () => document.querySelector<HTMLElement>(".link-card");
const button = (scope: ParentNode, text: string) => [...scope.querySelectorAll("button")].find((b) => b.textContent === text)!;

async function type(id: string, text: string) {
  const node = element(id);
  await act(async () => {
    node.focus();
    node.textContent = text;
    selectOffsets(node, text.length);
    node.dispatchEvent(new InputEvent("input", { bubbles: true }));
  });
}

async function key(target: HTMLElement, init: KeyboardEventInit) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
}

async function click(target: Element) {
  await act(async () => {
    target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  });
}

/** What a person typing into a text field does: the value changes, then "input" fires. */
async function fill(input: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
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
});

describe("the reference picker", () => {
  it("'[[' lists documents; Enter inserts the chosen one as a link, locally, and Ctrl+Z takes it back", async () => {
    const calls = callbacks();
    await show([block("a", "")], calls);
    await type("a", "见 [[周");
    expect(picker()?.getAttribute("aria-label")).toBe("引用文档");
    expect(picker()?.textContent).toContain("2 篇文档");
    expect(options().map((option) => option.textContent)).toEqual(["文周报文档 · 可用", "文年度周报已归档文档 · 已归档"]);
    await key(element("a"), { key: "ArrowDown" });
    expect(options()[1]?.getAttribute("aria-selected")).toBe("true");
    await key(element("a"), { key: "ArrowUp" });
    await key(element("a"), { key: "Enter" });
    expect(element("a").textContent).toBe("见 [周报](orvo-doc:d1)");
    expect(picker()).toBeNull();
    expect(element("a").querySelector(".markdown-reference.reference-status-active")).not.toBeNull();
    expect(calls.onSplit).not.toHaveBeenCalled();
    expect(calls.onCommit).not.toHaveBeenCalled();
    await key(element("a"), { key: "z", ctrlKey: true });
    expect(element("a").textContent).toBe("见 [[周");
  });

  it("'@' puts workspace sources first and counts both kinds; Escape closes it and keeps the text", async () => {
    const calls = callbacks();
    await show([block("a", "")], calls);
    await type("a", "@周报");
    expect(picker()?.getAttribute("aria-label")).toBe("引用文档或工作区资料");
    expect(picker()?.textContent).toContain("工作区资料优先 · 也可引用文档");
    expect(picker()?.textContent).toContain("1 份资料 · 2 篇文档");
    expect(options()[0]?.textContent).toBe("资周报.pdfPDF · 工作区资料 · 可用");
    await key(element("a"), { key: "Escape" });
    expect(picker()).toBeNull();
    expect(element("a").textContent).toBe("@周报");
  });

  it("a click on an option inserts it", async () => {
    await show([block("a", "")], callbacks());
    await type("a", "@周报.p");
    await act(async () => {
      options()[0]!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    });
    expect(element("a").textContent).toBe("[周报.pdf](orvo-source:s1)");
  });

  it("with no candidate it says so, and Enter closes it and then splits the block as usual", async () => {
    const calls = callbacks();
    await show([block("a", "")], calls);
    await type("a", "[[无此文档");
    expect(picker()?.textContent).toContain("没有匹配的文档");
    await key(element("a"), { key: "Enter" });
    expect(picker()).toBeNull();
    // The typed text is saved first; the split builds on the saved block.
    expect(calls.onCommit).toHaveBeenCalledWith("a", "[[无此文档", "h-a", true);
    expect(calls.onSplit).toHaveBeenCalledWith("a", "[[无此文档", "", "c-[[无此文档");
  });

  it("is not offered in a code block", async () => {
    await show([block("c", "", "codeBlock")], callbacks());
    await type("c", "x = [[y");
    expect(picker()).toBeNull();
  });
});

describe("the link card", () => {
  const openCard = async (id: string) => {
    await click(element(id).querySelector(".markdown-link .markdown-marker")!);
    return card()!;
  };

  it("opens under a clicked reference with its status; 打开 saves the block first, then opens the target", async () => {
    const order: string[] = [];
    const onOpenReference = vi.fn(() => order.push("open"));
    const calls = callbacks({ onOpenReference });
    const commit = calls.onCommit;
    calls.onCommit = vi.fn(async (...args: Parameters<BlockEditorCallbacks["onCommit"]>) => {
      order.push("commit");
      return commit(...args);
    });
    await show([block("a", "看 [年度周报](orvo-doc:d2)")], calls);
    await type("a", "先看 [年度周报](orvo-doc:d2)");
    const dialog = await openCard("a");
    expect(dialog.getAttribute("aria-label")).toBe("编辑内部引用");
    expect(dialog.querySelector<HTMLInputElement>("input")?.value).toBe("年度周报");
    expect(dialog.textContent).toContain("已归档");
    await click(button(dialog, "打开"));
    expect(onOpenReference).toHaveBeenCalledWith({ kind: "document", id: "d2" });
    expect(order).toEqual(["commit", "open"]);
    expect(card()).toBeNull();
  });

  it("a refused save of the block does not open the target", async () => {
    const onOpenReference = vi.fn();
    const calls = callbacks({ onOpenReference, onCommit: vi.fn(async () => null) });
    await show([block("a", "[周报](orvo-doc:d1)")], calls);
    await type("a", "[周报](orvo-doc:d1) x");
    await click(button(await openCard("a"), "打开"));
    expect(onOpenReference).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "saving a new label escapes it and keeps the reference",
      source: "a [周报](orvo-doc:d1) b",
      edit: { label: "新*名" },
      action: "保存",
      result: "a [新\\*名](orvo-doc:d1) b",
    },
    {
      name: "an unchanged label keeps its source text",
      source: "[**粗** 名](orvo-doc:d1)",
      edit: {},
      action: "保存",
      result: "[**粗** 名](orvo-doc:d1)",
    },
    { name: "取消引用 leaves the label", source: "a [周报](orvo-doc:d1) b", edit: {}, action: "取消引用", result: "a 周报 b" },
    {
      name: "an ordinary link's address is encoded",
      source: "[站点](https://a.example)",
      edit: { address: "https://b.example/a b(1)" },
      action: "保存",
      result: "[站点](https://b.example/a%20b%281%29)",
    },
    { name: "移除链接 leaves the label", source: "x [站点](https://a.example)", edit: {}, action: "移除链接", result: "x 站点" },
    {
      name: "取消 changes nothing",
      source: "[站点](https://a.example)",
      edit: { label: "别的" },
      action: "取消",
      result: "[站点](https://a.example)",
    },
  ])("$name", async ({ source, edit, action, result }) => {
    const calls = callbacks();
    await show([block("a", source)], calls);
    const dialog = await openCard("a");
    const [labelField, addressField] = [...dialog.querySelectorAll<HTMLInputElement>("input")];
    if ("label" in edit) await fill(labelField!, edit.label!);
    if ("address" in edit) await fill(addressField!, edit.address!);
    await click(button(dialog, action));
    expect(card()).toBeNull();
    expect(element("a").textContent).toBe(result);
    expect(calls.onCommit).not.toHaveBeenCalled();
  });

  it("保存 is disabled while the text or the address is empty", async () => {
    await show([block("a", "[站点](https://a.example)")], callbacks());
    const dialog = await openCard("a");
    expect(dialog.getAttribute("aria-label")).toBe("编辑链接");
    const [labelField, addressField] = [...dialog.querySelectorAll<HTMLInputElement>("input")];
    await fill(addressField!, " ");
    expect(button(dialog, "保存").disabled).toBe(true);
    await fill(addressField!, "https://c.example");
    await fill(labelField!, "");
    expect(button(dialog, "保存").disabled).toBe(true);
  });

  it("a reference to a target no longer in the catalogue reads as missing, and reads again when it returns", async () => {
    const calls = callbacks();
    const blocks = [block("a", "[旧](orvo-doc:gone)")];
    await show(blocks, calls);
    expect(element("a").querySelector(".reference-status-missing")).not.toBeNull();
    await show(blocks, calls, [...targets, { kind: "document", id: "gone", label: "旧", status: "active", subtitle: "文档" }]);
    expect(element("a").querySelector(".reference-status-active")).not.toBeNull();
  });

  it.each([
    { link: { left: 100, bottom: 200 }, viewport: { width: 1000, height: 800 }, place: { top: 208, left: 100 } },
    { link: { left: 900, bottom: 700 }, viewport: { width: 1000, height: 800 }, place: { top: 580, left: 668 } },
    { link: { left: 0, bottom: 10 }, viewport: { width: 1000, height: 800 }, place: { top: 18, left: 12 } },
  ])("sits 8 pixels under the link, inside the viewport: $place", ({ link, viewport, place }) => {
    expect(linkCardPlacement(link, viewport)).toEqual(place);
  });
});

describe("legacy quoted tables", () => {
  const run = [
    block("p", "before"),
    block("q1", "| 名称 | 数量 |", "quote"),
    block("q2", "| --- | ---: |", "quote"),
    block("q3", "| 苹果 | 3 |", "quote"),
    block("e", ""),
  ];

  it("a run of quote rows shows as one read-only table in its first row", async () => {
    await show(run, callbacks());
    expect([...container.querySelectorAll(".block-row")].map((row) => row.getAttribute("data-block-id"))).toEqual(["p", "q1", "e"]);
    const table = container.querySelector(".legacy-table table")!;
    expect([...table.querySelectorAll("th, td")].map((cell) => cell.textContent)).toEqual(["名称", "数量", "苹果", "3"]);
    expect(table.querySelector("[contenteditable]")).toBeNull();
    expect(container.querySelector<HTMLButtonElement>('[data-block-id="q1"] .block-style-trigger')?.disabled).toBe(true);
  });

  it("转换为可编辑表格 replaces the run by its quoted Markdown in one cut", async () => {
    const calls = callbacks();
    await show(run, calls);
    await click(button(container, "转换为可编辑表格"));
    expect(calls.onCutBlocks).toHaveBeenCalledWith(["q1", "q2", "q3"], ["h-q1", "h-q2", "h-q3"], "", "", {
      kind: "structuredMarkdown",
      markdown: "> | 名称 | 数量 |\n> | --- | ---: |\n> | 苹果 | 3 |",
    });
  });

  it("Backspace in an empty block after the run focuses the convert button instead of merging", async () => {
    const calls = callbacks();
    await show(run, calls);
    await act(async () => element("e").focus());
    await key(element("e"), { key: "Backspace" });
    expect(calls.onMergeBackward).not.toHaveBeenCalled();
    expect(document.activeElement?.textContent).toBe("转换为可编辑表格");
  });

  it("ArrowUp at the start of the block after the run steps over the run", async () => {
    await show(run, callbacks());
    await act(async () => {
      element("e").focus();
      selectOffsets(element("e"), 0);
    });
    await key(element("e"), { key: "ArrowUp" });
    expect(document.activeElement).toBe(element("p"));
  });

  it("Shift+ArrowDown into the run takes the whole run into the selection", async () => {
    const onRangeSelectionChange = vi.fn();
    await show(run, callbacks({ onRangeSelectionChange }));
    await act(async () => {
      element("p").focus();
      selectOffsets(element("p"), 6);
    });
    await key(element("p"), { key: "ArrowDown", shiftKey: true });
    const payload = onRangeSelectionChange.mock.calls.at(-1)?.[0];
    expect(payload?.blocks.map((part: { blockId: string }) => part.blockId)).toEqual(["q1", "q2", "q3"]);
  });

  it("quotes separated by a blank line are no run", async () => {
    const apart = run.map((b) => (b.id === "q1" ? { ...b, originalMarkdown: "> | 名称 | 数量 |\n\n" } : b));
    await show(apart, callbacks());
    expect(container.querySelector(".legacy-table")).toBeNull();
    expect(container.querySelectorAll(".block-row")).toHaveLength(5);
  });
});

describe("the to-do toggle", () => {
  it.each([
    { name: "a focused toggle gets focus back after the toggle", from: "toggle" },
    { name: "the text gets focus back at its caret", from: "text" },
  ] as const)("$name", async ({ from }) => {
    let finish!: (ok: boolean) => void;
    const calls = callbacks({ onSetTodoChecked: vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve))) });
    await show([block("t", "买菜", "todo", { properties: { checked: false } })], calls);
    const toggle = () => container.querySelector<HTMLButtonElement>(".todo-toggle")!;
    await act(async () => {
      if (from === "toggle") toggle().focus();
      else {
        element("t").focus();
        selectOffsets(element("t"), 1);
      }
    });
    await click(toggle());
    expect(calls.onSetTodoChecked).toHaveBeenCalledWith("t", "买菜", true, "h-t");
    // While it runs the editor is disabled, which takes focus away (to the page's body).
    expect(toggle().disabled).toBe(true);
    await act(async () => {
      const away = document.createElement("input");
      document.body.append(away);
      away.focus();
      away.remove();
    });
    expect(document.activeElement).toBe(document.body);
    await act(async () => finish(true));
    await show([block("t", "买菜", "todo", { properties: { checked: true }, version: 2 })], calls);
    if (from === "toggle") expect(document.activeElement).toBe(toggle());
    else {
      expect(document.activeElement).toBe(element("t"));
      expect(getSelection()?.focusOffset).toBe(1);
    }
  });

  it("focus moved elsewhere meanwhile stays there", async () => {
    let finish!: (ok: boolean) => void;
    const calls = callbacks({ onSetTodoChecked: vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve))) });
    const outside = document.createElement("input");
    document.body.append(outside);
    await show([block("t", "买菜", "todo", { properties: { checked: false } })], calls);
    const toggle = container.querySelector<HTMLButtonElement>(".todo-toggle")!;
    await act(async () => toggle.focus());
    await click(toggle);
    await act(async () => outside.focus());
    await act(async () => finish(true));
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});
