// @vitest-environment jsdom
// Files dragged over the main window: only a drag that carries files shows the
// hint (another application's web link carries none, which only the native
// side can tell), and every such drag reads how a Markdown file is taken,
// whatever the files are and wherever the pointer is.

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
/** The names of the files each drop handed to the import. */
let imported: string[][] = [];
const store = {
  importDroppedFiles: async (files: readonly { name: string }[]) => void imported.push(files.map((file) => file.name)),
  showError: () => undefined,
} as unknown as WorkspaceStore;

function Probe() {
  const [hint] = useFileDrags(store);
  return hint ? <p className="hint">{`${hint.title}|${hint.detail}`}</p> : null;
}

beforeEach(async () => {
  imported = [];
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

async function drag(type: string, over: Element, transfer: { types: string[]; items?: { kind: string; type: string }[]; files?: File[] }) {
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

const kMarkdownHint = "拖入 Markdown|将按标题、段落、列表、待办、引用和代码块解析";

it.each([
  ["a web link (no files)", [], ".row", null],
  ["a picture over the document's text", [entry("图.png")], ".row", kMarkdownHint],
  ["a picture over the title", [entry("图.PNG")], ".title", kMarkdownHint],
  ["a picture and a Markdown file", [entry("a.png"), entry("笔记.md")], ".row", kMarkdownHint],
  ["a Markdown file", [entry("笔记.md")], ".title", kMarkdownHint],
  ["a PDF", [entry("paper.pdf")], ".row", kMarkdownHint],
])("another application's drag of %s", async (_name, entries, over, shown) => {
  shell.answer("list_dropped_files", () => entries);
  await act(async () => root.render(<Probe />));
  await drag("dragenter", container.querySelector(over)!, uriList);
  await drag("dragover", container.querySelector(over)!, uriList);
  expect(hint()).toBe(shown);
  expect(shell.commands()).toEqual(["list_dropped_files"]);
  await drag("dragleave", container.querySelector(over)!, uriList);
  expect(hint()).toBeNull();
});

it("the engine's own files show the hint at once, whatever their kinds; it stays over the window and ends with the drop", async () => {
  await act(async () => root.render(<Probe />));
  const files = {
    types: ["Files"],
    items: [
      { kind: "file", type: "image/png" },
      { kind: "file", type: "" },
    ],
  };
  await drag("dragenter", container.querySelector(".title")!, files);
  expect(hint()).toBe(kMarkdownHint);
  await drag("dragenter", container.querySelector(".row")!, files);
  await drag("dragleave", container.querySelector(".title")!, files);
  expect(hint()).toBe(kMarkdownHint);
  await drag("drop", container.querySelector(".row")!, files);
  expect(hint()).toBeNull();
  expect(shell.commands()).toEqual([]);
});

it("an answer about a drag that already left changes nothing", async () => {
  let answer: (entries: unknown) => void = () => undefined;
  shell.answer("list_dropped_files", () => new Promise((resolve) => (answer = resolve)));
  await act(async () => root.render(<Probe />));
  await drag("dragenter", container.querySelector(".row")!, uriList);
  await drag("dragleave", container.querySelector(".row")!, uriList);
  await act(async () => answer([entry("图.png")]));
  expect(hint()).toBeNull();
});

it("a drop hands every file to the import, which takes the first Markdown file or refuses: none is kept by the document", async () => {
  shell.answer("list_dropped_files", () => [entry("图.png"), entry("笔记.md")]);
  await act(async () => root.render(<Probe />));
  await drag("dragenter", container.querySelector(".row")!, uriList);
  await drag("drop", container.querySelector(".row")!, uriList);
  await act(async () => undefined);
  const picture = new File(["p"], "图.png", { type: "image/png" });
  await drag("drop", container.querySelector(".row")!, { types: ["Files"], files: [picture] });
  expect(imported).toEqual([["图.png", "笔记.md"], ["图.png"]]);
  expect(hint()).toBeNull();
});
