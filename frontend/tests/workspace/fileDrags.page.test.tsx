// @vitest-environment jsdom
// Files dragged over the main window: only a drag that carries files shows the
// hint (another application's web link carries none, which only the native
// side can tell), and the hint says what happens to the pictures and to the
// Markdown where the pointer is.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { useFileDrags } from "../../workspace/shell/markdownDrops";
import type { WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;
const store = { importDroppedFiles: async () => undefined, showError: () => undefined } as unknown as WorkspaceStore;

function Probe(props: { readonly editable: boolean }) {
  const [hint] = useFileDrags(store, props.editable);
  return hint ? <p className="hint">{`${hint.title}|${hint.detail}`}</p> : null;
}

beforeEach(async () => {
  shell = new FakeShell().install();
  container = document.createElement("div");
  container.innerHTML = `<div class="document-stage"><div class="block-editor"><p class="row">一段</p></div><h1 class="title">标题</h1></div>`;
  document.body.append(container);
  root = createRoot(document.body.appendChild(document.createElement("div")));
});

afterEach(async () => {
  await act(async () => root.unmount());
  document.body.replaceChildren();
});

const hint = () => document.querySelector(".hint")?.textContent ?? null;

async function drag(type: string, over: Element, transfer: { types: string[]; items?: { kind: string; type: string }[] }) {
  await act(async () => {
    const event = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, "dataTransfer", { value: { files: [], items: [], ...transfer } });
    over.dispatchEvent(event);
    // The native side's answer about the drag arrives.
    await Promise.resolve();
    await Promise.resolve();
  });
}

const uriList = { types: ["text/uri-list", "text/plain"] };
const entry = (fileName: string) => ({ uri: `file:///tmp/${encodeURIComponent(fileName)}`, fileName });

it.each([
  ["a web link (no files)", [], true, ".row", null],
  ["a picture over the document's text", [entry("图.png")], true, ".row", "插入图片|松开后，图片插入到所指段落之后"],
  ["a picture over the title", [entry("图.PNG")], true, ".title", "插入图片|拖到文档正文中松开，图片插入到所指段落之后"],
  ["a picture with no document to take it", [entry("a.jpg")], false, ".row", "插入图片|请先打开一篇可编辑的文档，再把图片拖到正文中"],
  [
    "a picture and a Markdown file over the text",
    [entry("a.png"), entry("笔记.md")],
    true,
    ".row",
    "插入图片并导入 Markdown|图片插入到所指段落之后，Markdown 文件导入为新文档",
  ],
  [
    "a picture and a Markdown file over the title",
    [entry("a.png"), entry("笔记.md")],
    true,
    ".title",
    "拖入 Markdown|Markdown 文件导入为新文档；图片需拖到文档正文中才会插入",
  ],
  ["a Markdown file", [entry("笔记.md")], true, ".row", "拖入 Markdown|将按标题、段落、列表、待办、引用和代码块解析"],
  ["a PDF", [entry("paper.pdf")], true, ".row", "拖入 Markdown|将按标题、段落、列表、待办、引用和代码块解析"],
])("another application's drag of %s", async (_name, entries, editable, over, shown) => {
  shell.answer("list_dropped_files", () => entries);
  await act(async () => root.render(<Probe editable={editable} />));
  await drag("dragenter", container.querySelector(over)!, uriList);
  await drag("dragover", container.querySelector(over)!, uriList);
  expect(hint()).toBe(shown);
  expect(shell.commands()).toEqual(["list_dropped_files"]);
  await drag("dragleave", container.querySelector(over)!, uriList);
  expect(hint()).toBeNull();
});

it("the engine's own files say their kinds while dragged; the hint follows the pointer and ends with the drop", async () => {
  await act(async () => root.render(<Probe editable />));
  const files = {
    types: ["Files"],
    items: [
      { kind: "file", type: "image/png" },
      { kind: "file", type: "" },
    ],
  };
  await drag("dragenter", container.querySelector(".title")!, files);
  expect(hint()).toBe("拖入 Markdown|Markdown 文件导入为新文档；图片需拖到文档正文中才会插入");
  await drag("dragenter", container.querySelector(".row")!, files);
  await drag("dragleave", container.querySelector(".title")!, files);
  expect(hint()).toBe("插入图片并导入 Markdown|图片插入到所指段落之后，Markdown 文件导入为新文档");
  await drag("drop", container.querySelector(".row")!, files);
  expect(hint()).toBeNull();
  expect(shell.commands()).toEqual([]);
});

it("an answer about a drag that already left changes nothing", async () => {
  let answer: (entries: unknown) => void = () => undefined;
  shell.answer("list_dropped_files", () => new Promise((resolve) => (answer = resolve)));
  await act(async () => root.render(<Probe editable />));
  await drag("dragenter", container.querySelector(".row")!, uriList);
  await drag("dragleave", container.querySelector(".row")!, uriList);
  await act(async () => answer([entry("图.png")]));
  expect(hint()).toBeNull();
});
