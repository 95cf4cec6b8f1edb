// @vitest-environment jsdom
// Ctrl+Z at the window, through the whole main window as it is wired: with an
// undoable change of the open document and nothing over it, the key undoes
// it; with any surface the person opened over the document, by the control
// a person uses, it does not. A surface the window forgot to count would let
// the key through here.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { WorkspaceShell } from "../../workspace/WorkspaceShell";
import { personalOverviewFixture, signedInAnswerFixture } from "../support/accountFixtures";
import { FakeShell } from "../support/fakeShell";
import { fixtureBlock, fixtureBootstrap, fixtureDocument, fixtureSourceFile } from "../support/recordFixtures";
import { installResizeObserverStub } from "../support/resizeObserverStub";
import { inlineRewrite, varied } from "./agent/fixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const opened = fixtureDocument({ id: "doc-1", title: "周报", revision: 7, blocks: [fixtureBlock({ id: "b1", content: "甲" })] });
const attachment = fixtureSourceFile({ id: "s1", fileName: "数据.md", format: "markdown" });
// A conversation of the open document, listed in its history.
const conversation = varied(inlineRewrite(), (d) => {
  d.task.taskPurpose = "conversation";
  d.task.status = "completed";
  d.proposals = [];
  d.messages = [{ id: "m1", taskId: "task-1", sequence: 0, role: "user", content: "讲了什么？", createdAt: "2026-12-14T10:00:00Z" }];
});

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  installResizeObserverStub();
  shell = new FakeShell().install();
  shell
    .answer("get_account_session", () => signedInAnswerFixture())
    .answer("get_gateway_overview", () => personalOverviewFixture())
    .answer("bootstrap_workspace", () => fixtureBootstrap({ activeDocument: opened }))
    .answer("get_document", () => opened)
    // A change saved from the quick capture is the open document's undoable change.
    .answer("peek_quick_capture_update", () => ({ documentId: opened.id, documentRevision: 7, latestUndoableChangeId: "change-1" }))
    .answer("list_tasks", () => [conversation])
    .answer("list_external_agent_tasks", () => [])
    .answer("list_document_source_files", () => [attachment])
    .answer("get_source_locator", () => ({ source: attachment }))
    .answer("undo_change", () => ({ document: { ...opened, revision: 8 }, changeId: "change-2" }));
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<WorkspaceShell />));
  await until(() => undoOffered());
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

/** What `probe` answers once it answers something, the window's replies and renders run meanwhile. */
async function until<T>(probe: () => T | null | undefined | false): Promise<T> {
  let found: T | undefined;
  await act(async () => {
    await vi.waitFor(() => {
      const answer = probe();
      expect(answer).toBeTruthy();
      found = answer as T;
    });
  });
  return found!;
}
const undoOffered = () =>
  [...container.querySelectorAll<HTMLButtonElement>(".document-toolbar button")].some((b) => b.textContent === "撤销" && !b.disabled);
const button =
  (text: string, scope: ParentNode = container) =>
  () =>
    [...scope.querySelectorAll<HTMLButtonElement>("button")].find((entry) => entry.textContent?.trim().startsWith(text));
/** Clicks what `find` answers, once the window shows it. */
async function click(find: () => Element | null | undefined) {
  const target = await until(find);
  await act(async () => void target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
}
/** A key pressed where the focus is; answers whether the window took it (marked it handled). */
async function key(init: KeyboardEventInit): Promise<boolean> {
  // A surface's own field is left first, as the key must reach the window.
  (document.activeElement as HTMLElement | null)?.blur();
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  await act(async () => void document.body.dispatchEvent(event));
  return event.defaultPrevented;
}
const ctrlZ = () => key({ key: "z", ctrlKey: true });
const undone = () => shell.commands().filter((command) => command === "undo_change").length;

describe("Ctrl+Z at the window", () => {
  it("undoes the open document's last change with nothing over it", async () => {
    expect(await ctrlZ()).toBe(true);
    await until(() => shell.lastBody("undo_change"));
    expect(shell.lastBody("undo_change")).toEqual({ documentId: opened.id, changeId: "change-1" });
  });

  // Each surface opened as a person opens it, and closed again.
  const surfaces: Array<[string, () => Promise<void>, string]> = [
    [
      "the task drawer",
      async () => {
        await click(button("Agent 对话"));
        await click(() => container.querySelector(".agent-history-row"));
      },
      ".task-drawer",
    ],
    ["the conversation history", () => click(button("Agent 对话")), ".agent-session-history"],
    [
      "the source locator",
      async () => {
        await click(() => container.querySelector(".document-sources button"));
      },
      ".source-locator",
    ],
    [
      "the workspace agent",
      async () => {
        await key({ key: "K", ctrlKey: true, shiftKey: true });
      },
      ".workspace-agent-dialog",
    ],
    [
      "the search",
      async () => {
        await key({ key: "k", ctrlKey: true });
      },
      ".search-panel",
    ],
    ["the library", () => click(() => container.querySelector("#workspace-knowledge-trigger")), ".workspace-knowledge-layer"],
    ["the local agents", () => click(button("本地 Agent")), '[aria-modal="true"]'],
    [
      "the settings",
      async () => {
        await click(() => container.querySelector("button.account-entry"));
        await click(() => container.querySelector("button.account-menu-settings"));
      },
      ".settings-dialog",
    ],
    [
      "the deletion's confirmation",
      async () => {
        await click(() => container.querySelector('[data-document-id="doc-1"] .sidebar-row-more'));
        await click(button("移到废纸篓"));
      },
      '[role="alertdialog"]',
    ],
  ];
  it.each(surfaces)("leaves the document alone under %s", async (_name, open, shown) => {
    await open();
    await until(() => container.querySelector(shown) ?? document.querySelector(shown));
    expect(await ctrlZ()).toBe(false);
    expect(undone()).toBe(0);
    expect(undoOffered()).toBe(true);
  });
});
