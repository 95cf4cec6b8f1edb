// @vitest-environment jsdom
// The library's delete confirmation, closed with the mouse: a deletion leaves
// the focus on the filter field, a cancel on the row's "more" button, as soon
// as the dialog is gone (no frame later, when something else may hold it).

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import { SourceLibraryStore } from "../../workspace/sources/sourceLibrary";
import { WorkspaceKnowledgePanel } from "../../workspace/sources/WorkspaceKnowledgePanel";
import { FakeShell } from "../support/fakeShell";
import { fixtureSourceFile } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The test's page has no CSS object; the ids here need no escaping.
(globalThis as { CSS?: { escape(text: string): string } }).CSS ??= { escape: (text) => text };

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  shell = new FakeShell().install();
  shell
    .answer("list_workspace_knowledge_sources", () => [
      fixtureSourceFile({ id: "s1", fileName: "deck.pptx", lifecycle: "workspace-knowledge" }),
    ])
    .answer("remove_workspace_knowledge_source", () => ({
      sourceFileId: "s1",
      retainedForTaskHistory: false,
      retainedForCloudReconciliation: false,
      cloudMirror: null,
    }));
  const library = new SourceLibraryStore({ addPendingSourceWork: () => undefined, showError: () => undefined });
  await library.toggleLibrary();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<WorkspaceKnowledgePanel library={library} detailShown={false} overlay={false} />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

const buttonOf = (scope: ParentNode, text: string) =>
  [...scope.querySelectorAll<HTMLButtonElement>("button")].find((button) => button.textContent === text)!;

it.each([
  ["deleting", "删除资料", "筛选工作区资料"],
  ["cancelling", "取消", "打开“deck.pptx”的资料操作"],
])("%s with the mouse puts the focus where the person goes on", async (_name, pressed, focused) => {
  await act(async () => container.querySelector<HTMLButtonElement>('[aria-label="打开“deck.pptx”的资料操作"]')!.click());
  await act(async () => buttonOf(container, "从资料库删除").click());
  const dialog = container.querySelector('[role="alertdialog"]')!;
  await act(async () => {
    buttonOf(dialog, pressed).click();
    // The removal's answer arrives.
    for (let turn = 0; turn < 4; turn += 1) await Promise.resolve();
  });
  expect(container.querySelector('[role="alertdialog"]')).toBeNull();
  expect(document.activeElement?.getAttribute("aria-label")).toBe(focused);
});
