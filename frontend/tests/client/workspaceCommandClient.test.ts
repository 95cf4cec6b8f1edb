import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { invokeCommand, kNoShellMessage, subscribeEvent } from "../../client/invoke";
import { installShellTransport } from "../../client/transport";
import { workspaceCommandClient } from "../../client/workspaceCommandClient";
import { FakeShell } from "../support/fakeShell";

function snakeCase(name: string): string {
  return name.replace(/[A-Z]/g, (letter) => "_" + letter.toLowerCase());
}

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => installShellTransport(undefined));

describe("WorkspaceCommandClient", () => {
  it("has 99 methods, each sending its name in snake case (bootstrap excepted)", async () => {
    const methods = Object.entries(workspaceCommandClient) as Array<[string, (...args: unknown[]) => Promise<unknown>]>;
    expect(methods).toHaveLength(99);
    for (const [name, method] of methods) {
      const args = name === "startDocumentAgentResourceTask" ? ["d", "i", [], { anchor: { blockId: "b", hash: "h" } }] : [];
      // The fake shell answers null, which most commands' declared shapes refuse: only what was sent counts here.
      await method(...args).catch(() => undefined);
      const expected = name === "bootstrap" ? "bootstrap_workspace" : snakeCase(name);
      expect(shell.calls.at(-1)!.command, name).toBe(expected);
    }
  });

  const argumentCases: Array<[string, () => Promise<unknown>, string, unknown]> = [
    [
      "createDocument without a notebook leaves the key out",
      () => workspaceCommandClient.createDocument("未命名文档"),
      "create_document",
      { title: "未命名文档" },
    ],
    [
      "createDocument with a notebook",
      () => workspaceCommandClient.createDocument("计划", "nb-1"),
      "create_document",
      { title: "计划", notebookId: "nb-1" },
    ],
    [
      "moveDocumentsToNotebook out of any notebook sends null as null",
      () => workspaceCommandClient.moveDocumentsToNotebook(["a"], null),
      "move_documents_to_notebook",
      { documentIds: ["a"], notebookId: null },
    ],
    [
      "exportDocument defaults diagramAssets to an empty list",
      () => workspaceCommandClient.exportDocument("d1", 7, "pdf"),
      "export_document",
      { documentId: "d1", expectedRevision: 7, format: "pdf", diagramAssets: [] },
    ],
    [
      "keepUnsavedTexts sends the texts as its arguments",
      () => workspaceCommandClient.keepUnsavedTexts({ blocks: [], titles: [{ documentId: "d1", title: "标题" }] }),
      "keep_unsaved_texts",
      { blocks: [], titles: [{ documentId: "d1", title: "标题" }] },
    ],
    ["listTasks without a document lists the workspace", () => workspaceCommandClient.listTasks(), "list_tasks", {}],
    [
      "listExternalAgentTasks for a document",
      () => workspaceCommandClient.listExternalAgentTasks("d1"),
      "list_external_agent_tasks",
      { documentId: "d1" },
    ],
    [
      "saveQuickCapture without a source application",
      () => workspaceCommandClient.saveQuickCapture("c1", "text", "想法", "2026-12-13T10:00:00Z"),
      "save_quick_capture",
      { captureId: "c1", kind: "text", content: "想法", capturedAt: "2026-12-13T10:00:00Z" },
    ],
    [
      "preflightDocumentAgentTask defaults the delivery mode to answer",
      () => workspaceCommandClient.preflightDocumentAgentTask("d1", "总结", null, ["s1"], "searchFirst"),
      "preflight_document_agent_task",
      {
        documentId: "d1",
        instruction: "总结",
        preferredAnchorBlockId: null,
        sourceFileIds: ["s1"],
        retrievalPolicy: "searchFirst",
        deliveryMode: "answer",
      },
    ],
    [
      "updateBlock keys in parameter order",
      () => workspaceCommandClient.updateBlock("d1", "b1", "文本", "h1"),
      "update_block",
      { documentId: "d1", blockId: "b1", content: "文本", expectedHash: "h1" },
    ],
  ];
  it.each(argumentCases)("%s", async (_name, send, command, body) => {
    await send().catch(() => undefined);
    const call = shell.calls.at(-1)!;
    expect(call.command).toBe(command);
    expect(call.body).toStrictEqual(body);
    expect(Object.keys(call.body)).toEqual(Object.keys(body as object));
  });

  it("flattens the preflight answer into the resource task's arguments", async () => {
    const sent = workspaceCommandClient.startDocumentAgentResourceTask("d1", "逐段检查", ["s1", "s2"], {
      proposedTaskId: "t1",
      frozenAt: "2026-12-13T10:00:00Z",
      expectedRevision: 4,
      anchor: { blockId: "b9", hash: "ah" },
      retrievalPolicy: "coverageFirst",
      coverageSchema: { id: "document-qa-v1", version: 1 },
      deliveryMode: "answer",
      scopeHash: "sh",
      selectionHash: "selh",
      manifestHash: "mh",
    });
    await sent.catch(() => undefined);
    expect(shell.lastBody("start_document_agent_resource_task")).toStrictEqual({
      proposedTaskId: "t1",
      frozenAt: "2026-12-13T10:00:00Z",
      documentId: "d1",
      instruction: "逐段检查",
      expectedRevision: 4,
      anchorBlockId: "b9",
      expectedAnchorHash: "ah",
      sourceFileIds: ["s1", "s2"],
      retrievalPolicy: "coverageFirst",
      coverageSchema: { id: "document-qa-v1", version: 1 },
      deliveryMode: "answer",
      expectedScopeHash: "sh",
      expectedSelectionHash: "selh",
      expectedManifestHash: "mh",
    });
  });
});

describe("failed calls", () => {
  const refusal = "command save_quick_capture is not allowed for window quick-capture";
  const failures: Array<[string, unknown, string]> = [
    ["a permission refusal is a plain text, shown unchanged", refusal, refusal],
    [
      "a command error object shows its message",
      { code: "REVISION_CONFLICT", message: "文稿已被修改，请刷新后重试", diagnosticId: "diag-1" },
      "文稿已被修改，请刷新后重试",
    ],
    ["a command error with an empty message shows the fallback", { code: "INTERNAL", message: "" }, kMainWindowFallback],
  ];
  it.each(failures)("%s", async (_name, failure, shown) => {
    shell.answer("open_document", () => {
      throw failure;
    });
    const rejection = await workspaceCommandClient.openDocument("d1").then(
      () => undefined,
      (error: unknown) => error,
    );
    expect(rejection).toBe(failure); // arrives unchanged, never wrapped
    expect(commandErrorMessage(rejection, kMainWindowFallback)).toBe(shown);
  });

  it("answers null for a command without a result", async () => {
    shell.answer("delete_source_file", () => undefined);
    await expect(workspaceCommandClient.deleteSourceFile("s1")).resolves.toBeNull();
  });

  it("rejects with a page error outside the shell", async () => {
    installShellTransport(null);
    await expect(invokeCommand("bootstrap_workspace")).rejects.toThrow(kNoShellMessage);
  });
});

describe("event subscriptions", () => {
  it("drops deliveries after disposal and unregisters", async () => {
    const seen: unknown[] = [];
    const subscription = subscribeEvent("workspace-sync-updated", (event) => seen.push(event.payload));
    await subscription.registered;
    shell.emit("workspace-sync-updated", null);
    subscription.dispose();
    shell.emit("workspace-sync-updated", null);
    expect(seen).toEqual([null]);
    expect(shell.listenerCount("workspace-sync-updated")).toBe(0);
  });

  it("unregisters as soon as a pending registration resolves after disposal", async () => {
    const seen: unknown[] = [];
    const subscription = subscribeEvent("agent-task-updated", (event) => seen.push(event.payload));
    subscription.dispose();
    await subscription.registered;
    shell.emit("agent-task-updated", { taskId: "t1" });
    expect(seen).toEqual([]);
    expect(shell.listenerCount("agent-task-updated")).toBe(0);
  });
});
