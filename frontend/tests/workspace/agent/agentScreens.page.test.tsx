// @vitest-environment jsdom
// The agent's screens against a stand-in native side: the drawer's decisions
// on a document-agent proposal, the coverage confirmation in the composer
// dock, the drawer's texts for paused and failed runs, its thread kept at the
// bottom, the deletions the history offers, and the inline review.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../../client/transport";
import { AgentComposer } from "../../../workspace/agent/AgentComposer";
import { AgentSessionHistory } from "../../../workspace/agent/AgentSessionHistory";
import { AgentStore, type AgentAccessNow } from "../../../workspace/agent/agentStore";
import { inlineReviewModel } from "../../../workspace/agent/inlineReviewModel";
import { InlineTaskReview } from "../../../workspace/agent/ProposalReview";
import { TaskDrawer } from "../../../workspace/agent/TaskDrawer";
import type { AgentTaskDetail } from "../../../workspace/agent/taskTypes";
import { SourceLibraryStore } from "../../../workspace/sources/sourceLibrary";
import { WorkspaceStore } from "../../../workspace/workspaceStore";
import { FakeShell } from "../../support/fakeShell";
import { installResizeObserverStub } from "../../support/resizeObserverStub";
import { fixtureBlock } from "../../support/recordFixtures";
import { inlineRewrite, kDocumentId, openDocument, preflight, varied } from "./fixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let workspace: WorkspaceStore;
let agent: AgentStore;
let access: AgentAccessNow;
let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  shell = new FakeShell().install();
  workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  workspace.acceptDocument(openDocument, true);
  access = { available: true, reason: null, transition: false };
  agent = new AgentStore(workspace, { access: () => access, intentTasks: () => false, signedIn: () => true, announce: () => undefined });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
});

const button = (text: string) => [...container.querySelectorAll("button")].find((entry) => entry.textContent === text);
async function click(target: Element | undefined) {
  expect(target).toBeTruthy();
  await act(async () => target!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
}

async function showDrawer(detail: AgentTaskDetail) {
  agent.acceptTaskDetail(detail, true);
  const render = () =>
    root.render(
      <TaskDrawer
        agent={agent}
        detail={agent.activeTask() ?? detail}
        openDocument={workspace.openDocument}
        documentTitle={(id) => id}
        agentAvailable={access.available}
        busy={agent.busy()}
        onOpenDocument={() => undefined}
        onOpenSettings={() => undefined}
        onLocateCitation={() => undefined}
        lastSelectedBlockId={null}
      />,
    );
  await act(async () => render());
  return render;
}

/** A document-agent run whose proposal inserts one block after the second. */
function loopReview(): AgentTaskDetail {
  return varied(inlineRewrite(), (d) => {
    d.task.executionMode = "documentLoopV1";
    d.task.entryPoint = "document";
    d.proposals[0].proposal.operations = [
      { operation: "insert_block", block: fixtureBlock({ id: "new-1", content: "新段落" }), after_block_id: "b2" },
    ];
    d.proposals[0].proposal.diff = [{ blockId: "new-1", before: "", after: "新段落", beforeKind: "paragraph", afterKind: "paragraph" }];
  });
}

describe("task drawer", () => {
  it("decides a document-agent proposal through the task proposal commands", async () => {
    shell
      .answer("accept_task_proposal", () => ({
        document: { ...openDocument, revision: 8 },
        task: varied(loopReview(), (d) => ((d.task.status = "completed"), (d.task.updatedAt = "2026-12-14T12:00:00Z"))),
        changeId: "change-1",
      }))
      .answer("reject_task_proposal", () => varied(loopReview(), (d) => (d.task.status = "completed")));
    await showDrawer(loopReview());
    expect(container.textContent).toContain("新增内容");
    await click(button("接受变更"));
    expect(shell.lastBody("accept_task_proposal")).toEqual({ taskId: "task-1", proposalId: "proposal-1" });
    expect(workspace.undoIds.get(kDocumentId)).toBe("change-1");

    agent.tasks = [];
    await showDrawer(varied(loopReview(), (d) => (d.task.id = "task-2")));
    await click(button("拒绝"));
    expect(shell.lastBody("reject_task_proposal")).toEqual({ taskId: "task-2", proposalId: "proposal-1" });
    expect(shell.commands()).toEqual(["accept_task_proposal", "reject_task_proposal"]);
  });

  it.each([
    [
      "a paused budget run",
      { status: "paused", pauseReason: "budget_exhausted", executionMode: "documentLoopV1", taskPurpose: "conversation" },
      ["暂停原因：工作预算已用完；继续前需要确认追加预算"],
      "确认追加预算",
      false,
    ],
    [
      "a stale failed run",
      { status: "failed", lastError: "DOCUMENT_AGENT_RESOURCE_STALE", executionMode: "documentLoopV1" },
      ["文档或资料已发生变化，请基于最新内容重新检查"],
      "基于最新内容重新检查",
      true,
    ],
    ["a settings error", { status: "failed", lastError: "BYOK_NOT_CONFIGURED" }, ["打开 BYOK 设置"], "重试", false],
  ])("shows %s", async (_name, change, texts, retry, followUpDisabled) => {
    await showDrawer(varied(inlineRewrite(), (d) => ((d.proposals = []), Object.assign(d.task, change))));
    for (const text of texts) expect(container.textContent).toContain(text);
    expect(button(retry)).toBeTruthy();
    expect(container.querySelector<HTMLInputElement>('input[aria-label="继续任务"]')!.disabled).toBe(followUpDisabled);
  });

  it("retries a rejected answer insertion as the same answer, with no follow-up a model would write", async () => {
    /** An answer inserted after the first block, with its proposal in `status`. */
    const insertion = (status: "pending" | "rejected", attempt: number) =>
      varied(loopReview(), (d) => {
        d.task.executionMode = "fastEdit";
        d.task.entryPoint = "inline";
        d.task.attempt = attempt;
        d.task.status = status === "pending" ? "awaitingReview" : "paused";
        d.task.pauseReason = status === "pending" ? undefined : "proposal_rejected";
        d.task.currentProposalId = status === "pending" ? `proposal-${attempt}` : undefined;
        d.task.scope.instruction = "插入讨论回答";
        d.task.scope.conversationSeed = { taskId: "conversation-1", messageId: "answer-1", contentHash: "0".repeat(64) };
        d.proposals[0].status = status;
        d.proposals[0].taskAttempt = attempt;
        d.proposals[0].proposal.id = `proposal-${attempt}`;
      });
    shell.answer("retry_task", () => insertion("pending", 2));
    const render = await showDrawer(insertion("rejected", 1));
    expect(container.querySelector('input[aria-label="继续任务"]')).toBeNull();
    expect(button("继续")).toBeUndefined();
    await click(button("重试"));
    expect(shell.commands()).toEqual(["retry_task"]);
    await act(async () => render());
    expect(container.textContent).toContain("新段落");
    expect(button("接受变更")).toBeTruthy();
    expect(container.querySelector('input[aria-label="继续任务"]')).toBeNull();
  });

  // A retried attempt that fails again is shown whole: the drawer never reads "执行失败" for the
  // new attempt without that attempt's own reason, even while the stored failure is still being read.
  it("shows a failed retry with its own reason, never the stage alone", async () => {
    const failedAt = (attempt: number, updatedAt: string) =>
      varied(inlineRewrite(), (d) => {
        d.proposals = [];
        d.task.status = "failed";
        d.task.attempt = attempt;
        d.task.lastError = `这不是一份草稿（诊断编号：d-${attempt}）`;
        d.task.updatedAt = updatedAt;
      });
    const queued = varied(failedAt(1, "2026-12-14T11:00:00Z"), (d) => ((d.task.status = "queued"), delete d.task.lastError));
    let stored = queued;
    let answerRead: () => void = () => undefined;
    shell.answer("retry_task", () => queued).answer("get_task", () => new Promise((resolve) => (answerRead = () => resolve(stored))));
    const render = await showDrawer(failedAt(1, "2026-12-14T10:00:00Z"));
    await click(button("重试"));
    const progress = (stage: string, occurredAt: string) => ({ taskId: "task-1", occurredAt, attempt: 2, stage, entryPoint: "inline" });
    const seen: Array<[string | undefined, string | undefined, string | undefined]> = [];
    const look = async () => {
      await act(async () => render());
      seen.push([
        container.querySelector(".eyebrow")?.textContent ?? undefined,
        container.querySelector(".task-status")?.textContent ?? undefined,
        container.querySelector(".task-error span")?.textContent ?? undefined,
      ]);
    };
    await act(async () => void agent.onProgress(progress("queued", "2026-12-14T11:00:01Z")));
    await look();
    // The native side stores the failure, then says so; the window reads the stored task.
    stored = failedAt(2, "2026-12-14T11:00:05Z");
    let said!: Promise<void>;
    await act(async () => void (said = agent.onProgress(progress("failed", "2026-12-14T11:00:05Z"))));
    await look();
    answerRead();
    await act(async () => said);
    await look();
    for (const [eyebrow, status, error] of seen) {
      if (status === "执行失败" && eyebrow?.includes("第 2 次执行")) expect(error).toBe("这不是一份草稿（诊断编号：d-2）");
    }
    expect(seen.at(-1)?.[1]).toBe("执行失败");
    expect(seen.at(-1)?.[2]).toBe("这不是一份草稿（诊断编号：d-2）");
  });

  it("shows a waiting conversation as ready to continue, without a retry", async () => {
    await showDrawer(
      varied(inlineRewrite(), (d) => {
        d.proposals = [];
        d.task.taskPurpose = "conversation";
        d.task.status = "paused";
        d.task.pauseReason = "waiting_for_user";
      }),
    );
    expect(container.querySelector('[role="status"]')?.textContent).toBe("可继续讨论");
    expect(button("重试")).toBeUndefined();
    expect(container.querySelector<HTMLInputElement>('input[aria-label="继续任务"]')!.disabled).toBe(false);
  });

  it("keeps a reader at the bottom when a message grows after it was drawn, and no one who scrolled away", async () => {
    const observers = installResizeObserverStub();
    try {
      await showDrawer(
        varied(inlineRewrite(), (d) => {
          d.proposals = [];
          d.task.taskPurpose = "conversation";
          d.task.status = "completed";
          d.messages = [
            { id: "m1", role: "user", content: "画一张图", createdAt: "2026-12-14T10:00:00Z" },
            { id: "m2", role: "assistant", content: "```mermaid\nflowchart LR\n  A --> B\n```", createdAt: "2026-12-14T10:00:01Z" },
          ];
        }),
      );
      const drawer = container.querySelector<HTMLElement>(".task-drawer")!;
      let height = 1200;
      Object.defineProperty(drawer, "scrollHeight", { configurable: true, get: () => height });
      Object.defineProperty(drawer, "clientHeight", { configurable: true, get: () => 500 });
      const grow = async (to: number) => {
        height = to;
        await act(async () => observers.resize());
      };
      // The diagram is drawn: the thread is taller, and the reader at its bottom stays there.
      await grow(1261);
      expect(drawer.scrollTop).toBe(1261);
      expect(button("回到最新")).toBeUndefined();
      // Scrolled up, the reader is left where they are and offered the way back.
      await act(async () => {
        drawer.scrollTop = 300;
        drawer.dispatchEvent(new Event("scroll"));
      });
      await grow(1400);
      expect(drawer.scrollTop).toBe(300);
      await click(button("回到最新"));
      expect(drawer.scrollTop).toBe(1400);
      expect(button("回到最新")).toBeUndefined();
    } finally {
      observers.remove();
    }
  });

  it("refuses a scope request whose blocks are gone", async () => {
    await showDrawer(
      varied(inlineRewrite(), (d) => {
        d.proposals = [];
        d.task.taskPurpose = "conversation";
        d.task.status = "paused";
        d.task.pauseReason = "scope_change_requested";
        d.scopeRequest = {
          id: "r",
          status: "pending",
          kind: "editBlocks",
          documentId: kDocumentId,
          blockIds: ["gone"],
          reason: "需要修改",
        };
      }),
    );
    expect(container.textContent).toContain("目标内容已经变化，不能批准。请取消后基于最新文档重新发起。");
    expect(button("允许并生成修改")!.disabled).toBe(true);
  });
});

describe("conversation history", () => {
  it("offers deleting only the sessions the store deletes", async () => {
    const session = (id: string, question: string, executionMode: "fastEdit" | "documentLoopV1") =>
      varied(inlineRewrite(), (d) => {
        d.proposals = [];
        d.task.id = id;
        d.task.taskPurpose = "conversation";
        d.task.executionMode = executionMode;
        d.task.status = "paused";
        d.task.pauseReason = "waiting_for_user";
        d.messages = [{ id: `${id}-m`, role: "user", content: question, createdAt: "2026-12-14T10:00:00Z" }];
      });
    agent.tasks = [session("quick", "快速问题", "fastEdit"), session("loop", "带资料的问题", "documentLoopV1")];
    shell.answer("delete_agent_session", () => ({ taskIds: ["quick"] }));
    await act(async () => root.render(<AgentSessionHistory agent={agent} documentId={kDocumentId} onNewConversation={() => undefined} />));
    const rows = [...container.querySelectorAll(".agent-history-list li")];
    expect(rows.map((row) => row.querySelector("strong")?.textContent)).toEqual(["快速问题", "带资料的问题"]);
    // The document agent's row says nothing of deleting, not even "later".
    expect(rows[1]!.querySelectorAll("button")).toHaveLength(1);
    expect(rows[1]!.innerHTML).not.toContain("删除");
    await click(rows[0]!.querySelector('button[aria-label="删除“快速问题”"]')!);
    await click(button("删除对话"));
    expect(shell.lastBody("delete_agent_session")).toEqual({ taskId: "quick" });
    expect(agent.tasks.map((detail) => detail.task.id)).toEqual(["loop"]);
  });
});

describe("composer dock", () => {
  it("confirms a full-coverage check with the preflight's identity", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("coverage_first"));
    shell.answer("start_document_agent_resource_task", () => ({
      task: varied(inlineRewrite(), (d) => (d.task.status = "running")),
      runId: "run-1",
      runState: "running",
      modelCalls: 1,
      toolCalls: 0,
      outcome: "continued",
    }));
    const library = new SourceLibraryStore({
      addPendingSourceWork: () => undefined,
      showError: () => undefined,
      closeSearch: () => undefined,
    });
    const render = () =>
      root.render(<AgentComposer agent={agent} library={library} selection={null} selectedBlockIds={[]} documentBusy={false} />);
    agent.subscribe(() => render());
    await act(async () => render());
    const field = container.querySelector<HTMLTextAreaElement>('textarea[aria-label="Agent 指令"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "全文有哪些风险？");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button("全文覆盖"));
    await click(container.querySelector('button[aria-label="发送给 Agent"]')!);
    expect(container.textContent).toContain("约1–4分钟");
    expect(shell.commands()).toEqual(["preflight_document_agent_task"]);
    await click(button("确认全文检查"));
    expect(shell.lastBody("start_document_agent_resource_task")).toMatchObject({
      proposedTaskId: "proposed-1",
      frozenAt: "2026-12-14T10:00:00Z",
      expectedScopeHash: "scope-h",
      expectedSelectionHash: "selection-h",
      expectedManifestHash: "manifest-h",
    });
    expect(agent.activeTaskId).toBe("task-1");
  });
});

describe("inline review", () => {
  it("marks the change and refuses acceptance when the document moved on", async () => {
    const review = inlineReviewModel(inlineRewrite())!;
    const show = (revision: number) =>
      root.render(
        <InlineTaskReview
          review={review}
          block={openDocument.blocks[0]}
          openRevision={revision}
          busy={false}
          onShowTask={() => undefined}
          onAccept={() => undefined}
          onReject={() => undefined}
        />,
      );
    await act(async () => show(7));
    expect(container.querySelector("ins")?.textContent).toBe("短");
    expect(button("接受变更")!.disabled).toBe(false);
    await act(async () => show(8));
    expect(container.textContent).toContain("文档已变化，请拒绝后重新生成。");
    expect(button("接受变更")!.disabled).toBe(true);
  });
});
