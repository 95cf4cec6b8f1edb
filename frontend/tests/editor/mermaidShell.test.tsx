// @vitest-environment jsdom
// The Mermaid shell of the block editor: a diagram block shows its preview,
// the flowchart editor's changes become the block's draft and a final one is
// committed through the editor's commit path, and a diagram inserted from the
// editor opens in the flowchart editor.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../editor/mermaid/render", () => ({
  mermaidRenderer: () => ({
    render: async (source: string) => ({
      svg: `<svg role="img" aria-label="Mermaid 流程图"><text>${source.length}</text></svg>`,
      width: 1,
      height: 1,
    }),
  }),
}));

import { BlockEditor, newMermaidBlockIds, type BlockEditorCallbacks, type EditorBlock } from "../../editor/BlockEditor";
import { fakeEditorCallbacks } from "../support/editorCallbacks";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const kTemplate = 'flowchart LR\n    A["主题"]\n    B["分支一"]\n\n    A --> B\n';

const diagram = (id: string, text: string, hash = "h1"): EditorBlock => ({
  id,
  kind: "codeBlock",
  content: text,
  contentHash: hash,
  version: 1,
  properties: { language: "mermaid" },
  body: { language: "mermaid", text },
});
const paragraph = (id: string): EditorBlock => ({
  id,
  kind: "paragraph",
  content: "x",
  markdownSource: "x",
  contentHash: `h-${id}`,
  version: 1,
});

const callbacks = (overrides: Partial<BlockEditorCallbacks> = {}) =>
  fakeEditorCallbacks((id, content) => diagram(id, content, `hash:${content}`), overrides);

let container: HTMLDivElement;
let root: Root;

async function show(blocks: readonly EditorBlock[], calls: BlockEditorCallbacks, revision = 1): Promise<void> {
  await act(async () => {
    root.render(<BlockEditor blocks={blocks} documentRevision={revision} disabled={false} callbacks={calls} />);
  });
}

const modeButton = (text: string) =>
  [...container.querySelectorAll<HTMLButtonElement>('[aria-label="流程图编辑模式"] button')].find((button) => button.textContent === text)!;

async function click(element: HTMLElement): Promise<void> {
  await act(async () => {
    element.click();
  });
}

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("newMermaidBlockIds", () => {
  it.each([
    { name: "a new diagram", known: ["p"], blocks: [paragraph("p"), diagram("m", kTemplate)], expected: ["m"] },
    { name: "a known diagram", known: ["p", "m"], blocks: [paragraph("p"), diagram("m", kTemplate)], expected: [] },
    { name: "a new paragraph", known: ["p"], blocks: [paragraph("p"), paragraph("q")], expected: [] },
  ])("$name", ({ known, blocks, expected }) => {
    expect(newMermaidBlockIds(new Set(known), blocks)).toEqual(expected);
  });
});

describe("Mermaid shell", () => {
  it("shows the diagram by default and the source on request", async () => {
    await show([diagram("m", kTemplate)], callbacks());
    expect(modeButton("预览").getAttribute("aria-pressed")).toBe("true");
    expect(container.querySelector('svg[role="img"][aria-label="Mermaid 流程图"]')).not.toBeNull();
    expect(container.querySelector('[data-block-id="m"] [role="textbox"]')).toBeNull();

    await click(modeButton("编辑源码"));
    expect(modeButton("编辑源码").getAttribute("aria-pressed")).toBe("true");
    expect(container.querySelector('[data-block-id="m"] [role="textbox"]')?.textContent).toBe(kTemplate);
  });

  it("commits a final flowchart change through the commit path", async () => {
    const calls = callbacks();
    await show([diagram("m", kTemplate)], calls);
    await click(modeButton("图形编辑"));
    await click([...container.querySelectorAll<HTMLButtonElement>("button")].find((button) => button.textContent === "向下")!);
    expect(calls.onCommit).toHaveBeenCalledTimes(1);
    const [id, content, hash] = (calls.onCommit as ReturnType<typeof vi.fn>).mock.calls[0]!;
    expect([id, hash]).toEqual(["m", "h1"]);
    expect(content).toMatch(/^flowchart TB\n/u);
    expect(content).toContain('A["主题"]');
  });

  it("opens a diagram inserted from the editor in the flowchart editor", async () => {
    const before = [paragraph("p")];
    const after = [paragraph("p"), diagram("m", kTemplate)];
    const calls: BlockEditorCallbacks = callbacks({
      onInsertMermaid: vi.fn(async () => {
        await show(after, calls, 2);
        return true;
      }),
    });
    await show(before, calls);
    await click(container.querySelector<HTMLButtonElement>(".block-handle")!);
    await click(container.querySelector<HTMLButtonElement>('button[title="插入 Mermaid 流程图"]')!);
    expect(calls.onInsertMermaid).toHaveBeenCalledWith("p");
    expect(modeButton("图形编辑").getAttribute("aria-pressed")).toBe("true");
    expect(container.querySelector('[aria-label="A 节点文字"]')).not.toBeNull();
  });
});
