// @vitest-environment jsdom
// The editor and the composer together, as the main window wires them: an
// answer's insertion place picked among the editor's anchors and confirmed,
// and whole blocks selected with the handles becoming the composer's scope.

import { act, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../../client/transport";
import { DocumentStage } from "../../../workspace/DocumentView";
import { AgentComposer } from "../../../workspace/agent/AgentComposer";
import { useDocumentReview } from "../../../workspace/agent/AgentLayer";
import { AgentStore } from "../../../workspace/agent/agentStore";
import { SourceLibraryStore } from "../../../workspace/sources/sourceLibrary";
import { WorkspaceStore } from "../../../workspace/workspaceStore";
import { FakeShell } from "../../support/fakeShell";
import { inlineRewrite, kBlockId, kDocumentId, openDocument, varied } from "./fixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let workspace: WorkspaceStore;
let agent: AgentStore;
let library: SourceLibraryStore;
let container: HTMLDivElement;
let root: Root;
const drafts = new Map();

function Window() {
  useSyncExternalStore(workspace.subscribe, workspace.getVersion);
  useSyncExternalStore(agent.subscribe, agent.getVersion);
  const { review, selection } = useDocumentReview(agent, workspace);
  return (
    <>
      <DocumentStage store={workspace} library={library} headingDrafts={drafts} review={review} />
      <AgentComposer
        agent={agent}
        library={library}
        selection={selection.range}
        selectedBlockIds={selection.blockIds}
        documentBusy={false}
      />
    </>
  );
}

beforeEach(async () => {
  shell = new FakeShell().install();
  shell.answer("list_workspace_knowledge_sources", () => []);
  workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  workspace.acceptDocument(openDocument, true);
  agent = new AgentStore(workspace, {
    access: () => ({ available: true, reason: null, transition: false }),
    intentTasks: () => false,
    signedIn: () => true,
    announce: () => undefined,
  });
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
});

const buttons = (text: string) => [...container.querySelectorAll("button")].filter((entry) => entry.textContent === text);
const pill = () => container.querySelector("#agent-scope-status")!.textContent;
const handle = (id: string) => container.querySelector<HTMLButtonElement>(`[data-block-id="${id}"] .block-handle`)!;
async function click(target: Element | undefined, init: MouseEventInit = {}) {
  expect(target).toBeTruthy();
  await act(async () => target!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init })));
}

describe("choosing where an answer goes", () => {
  it("shows the anchors from the last block, takes the one picked and confirms with its hash", async () => {
    shell.answer("create_answer_insert_task", () => varied(inlineRewrite(), (d) => (d.task.id = "insert-1")));
    await act(async () =>
      agent.beginInsertion(
        "conv-1",
        { id: "m-1", taskId: "conv-1", sequence: 1, role: "assistant", content: "回答", createdAt: "2026-12-14T10:00:00Z" },
        null,
      ),
    );
    expect(container.textContent).toContain("已标记插入位置；确认后会生成绿色审阅预览，正文仍不会立即改变。");
    // Preselected: the document's last block.
    expect(buttons("将插入到此处")).toHaveLength(1);
    expect(buttons("将插入到此处")[0]!.previousElementSibling?.getAttribute("data-block-id")).toBe("b2");
    await click(buttons("插入到此处")[0]);
    expect(buttons("将插入到此处")[0]!.previousElementSibling?.getAttribute("data-block-id")).toBe(kBlockId);
    await click(buttons("确认插入")[0]);
    expect(shell.lastBody("create_answer_insert_task")).toEqual({
      conversationTaskId: "conv-1",
      messageId: "m-1",
      documentId: kDocumentId,
      expectedRevision: 7,
      anchorBlockId: kBlockId,
      expectedAnchorHash: "hash-a",
    });
    expect(agent.insertion).toBeNull();
    expect(buttons("插入到此处")).toHaveLength(0);
    expect(agent.activeTaskId).toBe("insert-1");
  });

  // An answer that no anchor can take ends the choice with the failure; a stale place is chosen again.
  it.each([
    ["ANSWER_INSERT_TOO_LARGE", "一次最多插入 16 个段落", false],
    ["INVALID_CONVERSATION_SEED", "找不到要插入的回答", false],
    ["DOCUMENT_TASK_STALE", "插入位置内容已经变化，请重新选择", true],
  ])("after %s shows “%s”, the anchors kept: %s", async (code, message, kept) => {
    shell.answer("create_answer_insert_task", () => {
      throw { code, message };
    });
    await act(async () =>
      agent.beginInsertion(
        "conv-1",
        { id: "m-1", taskId: "conv-1", sequence: 1, role: "assistant", content: "回答", createdAt: "2026-12-14T10:00:00Z" },
        null,
      ),
    );
    await click(buttons("确认插入")[0]);
    expect(workspace.errorBanner).toBe(message);
    expect(buttons("确认插入")).toHaveLength(kept ? 1 : 0);
    expect(buttons("插入到此处").length + buttons("将插入到此处").length > 0).toBe(kept);
  });

  it("forgets the place on 取消 and sends nothing", async () => {
    await act(async () =>
      agent.beginInsertion(
        "conv-1",
        { id: "m-1", taskId: "conv-1", sequence: 1, role: "assistant", content: "回答", createdAt: "2026-12-14T10:00:00Z" },
        kBlockId,
      ),
    );
    expect(buttons("将插入到此处")[0]!.previousElementSibling?.getAttribute("data-block-id")).toBe(kBlockId);
    await click(buttons("取消")[0]);
    expect(buttons("插入到此处").length + buttons("将插入到此处").length).toBe(0);
    expect(shell.commands()).not.toContain("create_answer_insert_task");
  });
});

describe("whole blocks selected with the handles", () => {
  it("become the composer's scope from the second block, and are sent whole in UTF-8 bytes", async () => {
    await click(handle(kBlockId));
    expect(pill()).toBe("当前文档（全文）");
    await click(handle("b2"), { shiftKey: true });
    expect(pill()).toBe("所选 2 段切换全文");
    expect(container.querySelector('textarea[aria-label="Agent 指令"]')!.getAttribute("placeholder")).toBe(
      "基于所选 2 段提问，或告诉 Agent 想完成什么…",
    );

    shell.answer("start_conversation_task", () => varied(inlineRewrite(), (d) => (d.task.status = "running")));
    const field = container.querySelector<HTMLTextAreaElement>('textarea[aria-label="Agent 指令"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "这两段讲了什么？");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(container.querySelector('button[aria-label="发送给 Agent"]')!);
    // The document is settled first (the editor's work, then its focused text), then the task goes.
    await act(async () => {
      await vi.waitFor(() => expect(shell.lastBody("start_conversation_task")).toBeDefined());
    });
    expect(shell.lastBody("start_conversation_task")).toMatchObject({
      documentId: kDocumentId,
      selection: {
        expectedRevision: 7,
        blocks: [
          { blockId: kBlockId, expectedHash: "hash-a", start: 0, end: 30 },
          { blockId: "b2", expectedHash: "hash-b", start: 0, end: 9 },
        ],
      },
    });
  });

  it("return the scope to the document when switched, or when Escape ends the selection", async () => {
    await click(handle("b2"));
    await click(handle(kBlockId), { ctrlKey: true });
    expect(pill()).toBe("所选 2 段切换全文");
    await click(buttons("所选 2 段切换全文")[0]);
    expect(pill()).toBe("当前文档（全文） 切换所选 2 段");
    await click(buttons("当前文档（全文） 切换所选 2 段")[0]);
    expect(pill()).toBe("所选 2 段切换全文");
    const text = container.querySelector<HTMLElement>(`[data-block-id="b2"] [role="textbox"]`)!;
    await act(async () => text.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Escape" })));
    expect(pill()).toBe("当前文档（全文）");
  });
});
