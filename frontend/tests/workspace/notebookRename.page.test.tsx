// @vitest-environment jsdom
// A notebook's name being typed in its rename field is the person's text,
// unsaved until the field is left: it counts for the close question as a title
// does, goes when the field is done (Escape, Enter), and the application's end
// stores it as leaving the field does.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";
import { TestSidebar } from "../support/sidebar";
import { fixtureBootstrap, fixtureDocument, fixtureNotebook, fixtureSummary } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const notebook = fixtureNotebook({ id: "n1", name: "计划" });
const document1 = fixtureDocument({ id: "a", title: "文稿 a", revision: 1, notebookId: "n1" });

let shell: FakeShell;
let store: WorkspaceStore;
let container: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  // A stored rename puts the focus back on the notebook by its id; jsdom has no CSS.escape (the id needs none).
  (globalThis as { CSS?: { escape(text: string): string } }).CSS ??= { escape: (text) => text };
  localStorage.clear();
  shell = new FakeShell().install();
  shell.answer("rename_notebook", (body) => ({ ...notebook, name: (body as { name: string }).name }));
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  store.applyBootstrap(fixtureBootstrap({ documents: [fixtureSummary(document1)], notebooks: [notebook], activeDocument: document1 }));
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<TestSidebar store={store} />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

const field = () => container.querySelector<HTMLInputElement>('input[aria-label="重命名笔记本"]');

/** Opens the notebook's rename field from its menu. */
async function rename(): Promise<HTMLInputElement> {
  await act(async () => container.querySelector<HTMLElement>('[aria-label="打开“计划”的笔记本操作"]')!.click());
  const item = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((node) => node.textContent === "重命名")!;
  await act(async () => item.click());
  expect(field()).toBeTruthy();
  return field()!;
}

async function type(input: HTMLInputElement, text: string): Promise<void> {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const key = (input: HTMLInputElement, name: string) =>
  act(async () => void input.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true })));

describe("a notebook's name being typed", () => {
  it.each([
    ["a new name", "新计划", true],
    ["its own name again, spaced", " 计划 ", false],
    ["nothing", "", false],
  ])("%s: counts as unsaved = %s", async (_name, text, unsaved) => {
    await type(await rename(), text);
    expect(store.hasUnsavedWork()).toBe(unsaved);
  });

  it.each([
    ["Escape gives it up", "Escape", []],
    ["Enter stores it", "Enter", [{ notebookId: "n1", name: "新计划" }]],
  ])("%s, and the field done leaves nothing unsaved", async (_name, pressed, renames) => {
    const input = await rename();
    await type(input, "新计划");
    await key(input, pressed);
    expect(field()).toBeNull();
    expect(store.hasUnsavedWork()).toBe(false);
    expect(shell.calls.filter((call) => call.command === "rename_notebook").map((call) => call.body)).toEqual(renames);
  });

  it("is handed over and stored as the application ends, the field still open", async () => {
    await type(await rename(), "新计划");
    expect(store.unsavedTexts().notebooks).toEqual([{ notebookId: "n1", name: "新计划" }]);
    await act(async () => store.commitNotebookNameDraft());
    expect(shell.lastBody("rename_notebook")).toEqual({ notebookId: "n1", name: "新计划" });
    expect(store.notebooks.map((entry) => entry.name)).toEqual(["新计划"]);
    expect(store.hasUnsavedWork()).toBe(false);
  });
});
