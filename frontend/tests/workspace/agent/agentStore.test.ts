// The agent's task actions against a stand-in native side: what each start,
// retry and decision sends, and what the window shows or announces.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../../client/transport";
import { AgentStore, type AgentAccessNow } from "../../../workspace/agent/agentStore";
import type { AgentTaskDetail } from "../../../workspace/agent/taskTypes";
import { WorkspaceStore } from "../../../workspace/workspaceStore";
import { FakeShell } from "../../support/fakeShell";
import { inlineRewrite, kBlockId, kDocumentId, openDocument, preflight, varied } from "./fixtures";
import { fixtureBlock, fixtureDocument } from "../../support/recordFixtures";
import type { RawJson } from "../../support/rawJson";

/** The answer of the document agent's start and resume commands around a task. */
function loopResult(task: AgentTaskDetail) {
  return { task, runId: "run-1", runState: "running", modelCalls: 1, toolCalls: 0, outcome: "continued" };
}

function loopTask(edit: (copy: RawJson) => void): AgentTaskDetail {
  return varied(inlineRewrite(), (d) => {
    d.task.id = "proposed-1";
    d.task.executionMode = "documentLoopV1";
    d.task.entryPoint = "document";
    d.task.taskPurpose = "conversation";
    edit(d);
  });
}

let shell: FakeShell;
let workspace: WorkspaceStore;
let agent: AgentStore;
let access: AgentAccessNow;
let announced: string[];

beforeEach(() => {
  shell = new FakeShell().install();
  workspace = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  workspace.acceptDocument(openDocument, true);
  access = { available: true, reason: null, transition: false };
  announced = [];
  agent = new AgentStore(workspace, {
    access: () => access,
    intentTasks: () => false,
    signedIn: () => access.available,
    announce: (text) => announced.push(text),
  });
});
afterEach(() => installShellTransport(undefined));

const submission = { instruction: "这篇文章讲了什么？", sourceFileIds: ["s1"], readMode: "full-coverage" as const };

describe("composer submission", () => {
  it("keeps a coverage-first preflight for confirmation, then starts from it", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("coverage_first"));
    shell.answer("start_document_agent_resource_task", () => loopResult(loopTask((d) => (d.task.status = "running"))));
    await agent.submitComposer(submission);
    expect(shell.lastBody("preflight_document_agent_task")).toEqual({
      documentId: kDocumentId,
      instruction: "这篇文章讲了什么？",
      preferredAnchorBlockId: null,
      sourceFileIds: ["s1"],
      retrievalPolicy: "coverageFirst",
      coverageSchema: { id: "document-qa-v1", version: 1 },
      deliveryMode: "answer",
    });
    expect(agent.coverage?.preflight.proposedTaskId).toBe("proposed-1");
    expect(shell.commands()).not.toContain("start_document_agent_resource_task");

    await agent.confirmCoverage();
    expect(shell.lastBody("start_document_agent_resource_task")).toEqual({
      proposedTaskId: "proposed-1",
      frozenAt: "2026-12-14T10:00:00Z",
      documentId: kDocumentId,
      instruction: "这篇文章讲了什么？",
      expectedRevision: 7,
      anchorBlockId: "b2",
      expectedAnchorHash: "hash-b",
      sourceFileIds: ["s1"],
      retrievalPolicy: "coverageFirst",
      coverageSchema: { id: "document-qa-v1", version: 1 },
      deliveryMode: "answer",
      expectedScopeHash: "scope-h",
      expectedSelectionHash: "selection-h",
      expectedManifestHash: "manifest-h",
    });
    expect(agent.coverage).toBeNull();
    expect(agent.activeTaskId).toBe("proposed-1");
    expect(agent.surface).toBe("drawer");
  });

  it("answers a quota failure from the proposed task without a banner", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("search_first"));
    shell.answer("start_document_agent_resource_task", () => {
      throw { code: "DOCUMENT_AGENT_QUOTA_INSUFFICIENT", message: "额度不足" };
    });
    shell.answer("get_task", () => loopTask((d) => ((d.task.status = "paused"), (d.task.pauseReason = "quota_insufficient"))));
    await agent.submitComposer({ ...submission, readMode: "relevant" });
    expect(shell.commands()).toEqual(["preflight_document_agent_task", "start_document_agent_resource_task", "get_task"]);
    expect(shell.lastBody("get_task")).toEqual({ taskId: "proposed-1" });
    expect(workspace.errorBanner).toBeNull();
    expect(announced).toEqual(["额度可用后点击“继续原任务”。"]);
    expect(agent.activeTaskId).toBe("proposed-1");
  });

  it("shows other start failures in the banner", async () => {
    shell.answer("preflight_document_agent_task", () => {
      throw { code: "GATEWAY_FAILED", message: "网关不可用" };
    });
    await agent.submitComposer(submission);
    expect(workspace.errorBanner).toBe("网关不可用");
    expect(shell.commands()).not.toContain("get_task");
  });

  it("starts an edit with a selection directly, in UTF-8 bytes", async () => {
    shell.answer("start_conversation_task", () => varied(inlineRewrite(), (d) => (d.task.status = "running")));
    await agent.submitComposer({
      instruction: "润色",
      sourceFileIds: [],
      readMode: "relevant",
      textRange: [{ blockId: kBlockId, markdownSource: "这是一个很长的句子。", start: 0, end: 2 }],
    });
    expect(shell.lastBody("start_conversation_task")).toEqual({
      documentId: kDocumentId,
      selection: { expectedRevision: 7, blocks: [{ blockId: kBlockId, expectedHash: "hash-a", start: 0, end: 6 }] },
      instruction: "润色",
      sourceFileIds: [],
      readMode: "relevant",
    });
  });

  it("refuses locally with a selection or draft error, sending nothing", async () => {
    await agent.submitComposer({ ...submission, textRange: [{ blockId: "b2", markdownSource: "第二段", start: 0, end: 9 }] });
    expect(workspace.errorBanner).toBe("所选内容的 Markdown 范围无效，请重新选择。");
    workspace.setDirtyBlocks(kDocumentId, ["b2"]);
    await agent.submitComposer(submission);
    expect(workspace.errorBanner).toBe("文档仍有未保存内容，请保存完成后再启动 Agent。");
    expect(shell.calls).toEqual([]);
  });

  it("starts after a failed change that left nothing unsaved (the save state still tells of it)", async () => {
    await workspace.runDocumentMutation(kDocumentId, () =>
      Promise.reject({ code: "LOCAL_STORAGE_ERROR", message: "本地数据操作未完成，请重试。" }),
    );
    expect(workspace.saveState(kDocumentId)).toBe("error");
    shell.answer("preflight_document_agent_task", () => preflight("search_first"));
    await agent.submitComposer({ ...submission, readMode: "relevant" });
    expect(shell.commands()).toContain("preflight_document_agent_task");
    expect(workspace.errorBanner).not.toBe("文档仍有未保存内容，请保存完成后再启动 Agent。");
  });

  it("shows the unavailable reason and sends nothing", async () => {
    access = { available: false, reason: "登录后可使用 Agent。", transition: false };
    await agent.submitComposer(submission);
    expect(workspace.errorBanner).toBe("登录后可使用 Agent。");
    expect(shell.calls).toEqual([]);
  });
});

describe("task actions", () => {
  it.each([
    ["a paused budget_exhausted run resumes", { status: "paused", pauseReason: "budget_exhausted" }, "resume_document_agent_task"],
    [
      "a stale run is checked again",
      { status: "failed", lastError: "DOCUMENT_AGENT_RESOURCE_STALE" },
      "preflight_failed_document_agent_task",
    ],
    ["any other failure retries", { status: "failed", lastError: "BYOK_RATE_LIMITED", executionMode: undefined }, "retry_task"],
  ])("%s", async (_name, change, command) => {
    const detail = loopTask((d) => Object.assign(d.task, change));
    shell.answer("resume_document_agent_task", () => loopResult(loopTask((d) => (d.task.status = "running"))));
    shell.answer("retry_task", () => loopTask((d) => (d.task.status = "running")));
    shell.answer("preflight_failed_document_agent_task", () => preflight("coverage_first"));
    agent.acceptTaskDetail(detail, true);
    await agent.retryTask();
    expect(shell.commands()[0]).toBe(command);
    expect(shell.lastBody(command)).toEqual({ taskId: "proposed-1" });
  });

  it("starts a failed document-agent run over from a fresh preflight, whatever stopped it", async () => {
    shell.answer("preflight_failed_document_agent_task", () => preflight("coverage_first"));
    shell.answer("start_document_agent_resource_task", () =>
      loopResult(loopTask((d) => ((d.task.id = "proposed-1"), (d.task.status = "running")))),
    );
    agent.acceptTaskDetail(
      loopTask((d) => ((d.task.id = "failed-1"), (d.task.status = "failed"), (d.task.lastError = "BYOK_REQUEST_REJECTED"))),
    );
    await agent.retryTask();
    expect(shell.commands()).toEqual(["preflight_failed_document_agent_task"]);
    expect(shell.lastBody("preflight_failed_document_agent_task")).toEqual({ taskId: "failed-1" });
    expect(agent.coverage?.documentId).toBe(kDocumentId);
    await agent.confirmCoverage();
    expect(shell.lastBody("start_document_agent_resource_task")).toMatchObject({ proposedTaskId: "proposed-1", documentId: kDocumentId });
    expect(agent.activeTaskId).toBe("proposed-1");
  });

  it("offers no retry where a document-agent run cannot go on, and sends nothing", async () => {
    agent.acceptTaskDetail(loopTask((d) => ((d.task.status = "paused"), (d.task.pauseReason = "context_exhausted"))));
    await agent.retryTask();
    expect(shell.calls).toEqual([]);
  });

  const answered = (coverage: boolean) =>
    loopTask((d) => {
      d.task.id = "asked-1";
      d.task.status = "paused";
      d.task.pauseReason = "waiting_for_user";
      d.sourceFiles = [
        { taskId: "asked-1", ordinal: 1, source: { id: "s2" }, usageStatus: "available", usedChunkCount: 0 },
        { taskId: "asked-1", ordinal: 0, source: { id: "s1" }, usageStatus: "used", usedChunkCount: 1 },
      ];
      if (coverage) d.documentAnswer = { citations: [], coverage: { totalUnits: 2 }, plannedModelCalls: 3, actualModelCalls: 3 };
    });

  it("follows up a document agent's answer with a new run on the same document and files", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("search_first"));
    shell.answer("start_document_agent_resource_task", () =>
      loopResult(loopTask((d) => ((d.task.id = "proposed-1"), (d.task.status = "running")))),
    );
    agent.acceptTaskDetail(answered(false), true);
    await agent.continueTask("  再简短一些 ");
    expect(shell.commands()).toEqual(["preflight_document_agent_task", "start_document_agent_resource_task"]);
    expect(shell.lastBody("preflight_document_agent_task")).toEqual({
      documentId: kDocumentId,
      instruction: "把这句改短\n\n再简短一些",
      preferredAnchorBlockId: null,
      sourceFileIds: ["s1", "s2"],
      retrievalPolicy: "searchFirst",
      deliveryMode: "answer",
    });
    expect(shell.lastBody("start_document_agent_resource_task")).toMatchObject({
      instruction: "把这句改短\n\n再简短一些",
      sourceFileIds: ["s1", "s2"],
    });
    expect(agent.activeTaskId).toBe("proposed-1");
    expect(agent.surface).toBe("drawer");
  });

  it("asks again for full coverage when the answer followed up was a full-coverage one", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("coverage_first"));
    agent.acceptTaskDetail(answered(true), true);
    await agent.continueTask("再简短一些");
    expect(shell.lastBody("preflight_document_agent_task")).toMatchObject({
      retrievalPolicy: "coverageFirst",
      coverageSchema: { id: "document-qa-v1", version: 1 },
    });
    expect(agent.coverage?.instruction).toBe("把这句改短\n\n再简短一些");
    expect(shell.commands()).not.toContain("continue_task");
  });

  it("after a stale check asks to confirm the coverage again", async () => {
    shell.answer("preflight_failed_document_agent_task", () => preflight("coverage_first"));
    agent.acceptTaskDetail(loopTask((d) => ((d.task.status = "failed"), (d.task.lastError = "DOCUMENT_AGENT_COVERAGE_INCOMPLETE"))));
    await agent.retryTask();
    expect(agent.coverage?.preflight.strategy).toBe("coverage_first");
    expect(announced).toEqual(["已按最新内容重新预检，请确认全文检查范围与预算。"]);
  });

  const acceptedReply = (detail: AgentTaskDetail) => ({
    document: { ...openDocument, revision: 8, blocks: [{ ...openDocument.blocks[0]!, content: "短句。" }, openDocument.blocks[1]!] },
    task: varied(detail, (d) => ((d.task.status = "completed"), (d.task.updatedAt = "2026-12-14T11:00:00Z"))),
    changeId: "change-9",
  });

  it("accepts an external agent's proposal while signed out, but not a local one", async () => {
    access = { available: false, reason: "登录后可使用 Agent。", transition: false };
    const external = varied(inlineRewrite(), (d) => (d.task.origin = { kind: "externalAgent", label: "Agent A" }));
    shell.answer("accept_external_agent_proposal", () => acceptedReply(external));
    agent.acceptTaskDetail(external, true);
    await agent.acceptProposal("task-1", "proposal-1");
    expect(shell.commands()).toEqual(["accept_external_agent_proposal"]);
    expect(workspace.openDocument?.revision).toBe(8);
    expect(workspace.undoIds.get(kDocumentId)).toBe("change-9");

    const local = varied(inlineRewrite(), (d) => (d.task.id = "task-2"));
    agent.acceptTaskDetail(local, true);
    await agent.acceptProposal("task-2", "proposal-1");
    expect(shell.commands()).toEqual(["accept_external_agent_proposal"]);
  });

  it("closes an accepted inline review, focuses the block and enables undo", async () => {
    const focused: string[] = [];
    agent = new AgentStore(workspace, {
      access: () => access,
      intentTasks: () => false,
      signedIn: () => true,
      announce: (text) => announced.push(text),
      focusBlock: (id) => focused.push(id),
    });
    const detail = inlineRewrite();
    shell.answer("accept_task_proposal", () => acceptedReply(detail));
    agent.acceptTaskDetail(detail, true, "inline");
    await agent.acceptProposal("task-1", "proposal-1");
    expect(shell.lastBody("accept_task_proposal")).toEqual({ taskId: "task-1", proposalId: "proposal-1" });
    expect(agent.surface).toBeNull();
    expect(focused).toEqual([kBlockId]);
    expect(announced).toContain("Agent 修改已接受，修改后的段落已聚焦。");
    expect(workspace.canUndo()).toBe(true);
  });
});

describe("an approved write request", () => {
  const requesting = varied(inlineRewrite(), (d) => {
    d.task.id = "conversation-1";
    d.task.taskPurpose = "conversation";
    d.task.status = "paused";
    d.task.pauseReason = "scope_change_requested";
    d.proposals = [];
    d.scopeRequest = {
      id: "r",
      taskId: "conversation-1",
      status: "pending",
      kind: "editSelection",
      documentId: kDocumentId,
      blockIds: [kBlockId],
      reason: "需要修改",
      createdAt: "2026-12-14T10:00:00Z",
    };
  });
  const running = varied(inlineRewrite(), (d) => ((d.task.status = "running"), (d.task.currentProposalId = undefined), (d.proposals = [])));

  beforeEach(async () => {
    shell
      .answer("approve_agent_scope_request", () => running)
      .answer("get_task", () => varied(requesting, (d) => ((d.task.status = "completed"), (d.scopeRequest.status = "approved"))));
    agent.acceptTaskDetail(requesting, true);
    await agent.approveScopeRequest(null);
  });

  it("shows the running rewrite on the drawer, then its review inline once it is reviewable", () => {
    expect(shell.lastBody("approve_agent_scope_request")).toEqual({ taskId: "conversation-1", anchorBlockId: null });
    expect([agent.activeTaskId, agent.surface]).toEqual(["task-1", "drawer"]);
    agent.acceptTaskDetail(
      varied(inlineRewrite(), (d) => (d.task.updatedAt = "2026-12-14T10:01:00Z")),
      false,
    );
    expect([agent.activeTaskId, agent.surface]).toEqual(["task-1", "inline"]);
  });

  it("leaves a drawer the person closed closed", () => {
    agent.closeSurface();
    agent.acceptTaskDetail(inlineRewrite(), false);
    expect(agent.activeTaskId).toBeNull();
  });

  it("forgets a rewrite that failed, even when it is retried into a review", () => {
    agent.acceptTaskDetail(
      varied(running, (d) => ((d.task.status = "failed"), (d.task.updatedAt = "2026-12-14T10:02:00Z"))),
      false,
    );
    agent.acceptTaskDetail(
      varied(inlineRewrite(), (d) => (d.task.updatedAt = "2026-12-14T10:03:00Z")),
      false,
    );
    expect([agent.activeTaskId, agent.surface]).toEqual(["task-1", "drawer"]);
  });
});

describe("events and surfaces", () => {
  const event = (attempt: number, stage = "generating") => ({
    taskId: "task-1",
    occurredAt: "2026-12-14T10:00:00Z",
    attempt,
    stage,
    entryPoint: "document",
  });

  it("does not reopen a task the person closed", () => {
    agent.onProgress(event(1));
    expect(agent.activeTaskId).toBe("task-1");
    agent.closeSurface();
    agent.onProgress(event(1, "streaming"));
    expect(agent.activeTaskId).toBeNull();
    agent.showTaskSurface("task-1");
    expect(agent.dismissed.has("task-1")).toBe(false);
  });

  it("ignores progress of an attempt a detail covers", () => {
    agent.acceptTaskDetail(inlineRewrite(), false);
    agent.onProgress(event(1));
    expect(agent.progress.size).toBe(0);
    agent.onProgress(event(2));
    expect(agent.progress.get("task-1")?.attempt).toBe(2);
  });

  // The end of an attempt is shown with what the store holds of it, or not yet.
  it.each([
    [
      "the stored outcome",
      () =>
        varied(inlineRewrite(), (d) => ((d.task.status = "failed"), (d.task.attempt = 1), (d.task.lastError = "失败（诊断编号：d-1）"))),
      "failed",
      false,
    ],
    [
      "nothing while the read task still runs",
      () => varied(inlineRewrite(), (d) => ((d.task.status = "running"), (d.task.attempt = 1))),
      null,
      true,
    ],
    [
      "the stage alone when the task cannot be read",
      () => {
        throw { code: "NOT_FOUND", message: "x" };
      },
      null,
      false,
    ],
  ] as const)("shows %s when an attempt ends", async (_name, read, status, generating) => {
    shell.answer("get_task", read);
    agent.onProgress(event(1));
    await agent.onProgress(event(1, "failed"));
    expect(shell.commands()).toEqual(["get_task"]);
    expect(agent.activeTaskId).toBe("task-1");
    expect(agent.activeTask()?.task.status ?? null).toBe(status);
    expect(agent.progress.get("task-1")?.stage ?? null).toBe(status === null ? (generating ? "generating" : "failed") : null);
  });

  it("does not take the drawer from another shown task or the history", () => {
    agent.showTaskSurface("other");
    agent.onProgress(event(1));
    expect(agent.activeTaskId).toBe("other");
    agent.openHistory();
    agent.onProgress(event(2));
    expect(agent.activeTaskId).toBeNull();
  });

  // A run of one document never opens over another: neither its progress nor its answer.
  const otherDocument = fixtureDocument({ id: "doc-2", title: "另一篇", revision: 3, blocks: [fixtureBlock({ id: "c1", content: "乙" })] });
  const openOther = () => {
    workspace.acceptDocument(otherDocument, true);
    agent.documentChanged();
  };
  const held = <T>() => {
    let release!: (value: T) => void;
    const promise = new Promise<T>((resolve) => (release = resolve));
    return { promise, release };
  };
  const loopEvent = (taskId: string, attempt: number) => ({ ...event(attempt, "analyzing"), taskId, totalUnits: 12, completedUnits: 3 });

  it.each([
    ["a full-coverage run", "proposed-1"],
    ["a quick conversation", "task-9"],
  ])("keeps %s of one document off another opened while it runs", async (_name, taskId) => {
    const coverage = taskId === "proposed-1";
    const start = held<unknown>();
    const started = loopTask((d) => {
      d.task.id = taskId;
      d.task.status = "running";
      d.task.attempt = 1;
      if (!coverage) d.task.executionMode = "fastEdit";
    });
    shell.answer("preflight_document_agent_task", () => preflight("coverage_first"));
    shell.answer("start_document_agent_resource_task", () => start.promise);
    shell.answer("start_conversation_task", () => start.promise);
    let running: Promise<boolean>;
    if (coverage) {
      await agent.submitComposer(submission);
      running = agent.confirmCoverage();
    } else {
      running = agent.submitComposer({ instruction: "润色这一段", sourceFileIds: [], readMode: "relevant" });
    }
    await vi.waitFor(() => expect(shell.commands()).toContain(coverage ? "start_document_agent_resource_task" : "start_conversation_task"));
    agent.onProgress(loopEvent(taskId, 1));
    expect(agent.activeTaskId).toBe(taskId);
    openOther();
    expect(agent.activeTaskId).toBeNull();
    agent.onProgress({ ...loopEvent(taskId, 1), completedUnits: 4, occurredAt: "2026-12-14T10:00:05Z" });
    expect(agent.activeTaskId).toBeNull();
    start.release(coverage ? loopResult(started) : started);
    await running;
    expect(agent.activeTaskId).toBeNull();
    // Its next attempt's progress, with its detail known, stays off the other document too.
    agent.onProgress(loopEvent(taskId, 2));
    expect(agent.activeTaskId).toBeNull();
    workspace.acceptDocument(openDocument, true);
    agent.documentChanged();
    agent.onProgress({ ...loopEvent(taskId, 2), completedUnits: 5, occurredAt: "2026-12-14T10:00:09Z" });
    expect(agent.activeTaskId).toBe(taskId);
  });

  it("removes every task of a deleted session", async () => {
    shell.answer("delete_agent_session", () => ({ taskIds: ["task-1"] }));
    agent.acceptTaskDetail(inlineRewrite(), true);
    await agent.deleteSession("task-1");
    expect(agent.tasks).toEqual([]);
    expect(agent.activeTaskId).toBeNull();
    expect(announced).toEqual(["对话记录已从本机删除。"]);
  });
});

describe("what a start leaves in the window", () => {
  it.each([
    ["a confirmed run that starts", () => loopResult(loopTask((d) => (d.task.status = "running"))), null],
    [
      "a confirmed run that paused as uncertain on its way",
      () => {
        throw { code: "DOCUMENT_AGENT_NETWORK_UNCERTAIN", message: "网络结果不确定" };
      },
      null,
    ],
    [
      "a confirmed run that failed once started",
      () => {
        throw { code: "DOCUMENT_AGENT_RUNTIME_FAILED", message: "文档 Agent 无法继续（诊断编号：d-2）" };
      },
      "文档 Agent 无法继续（诊断编号：d-2）",
    ],
  ])("clears the composer after %s", async (_name, start, banner) => {
    shell.answer("preflight_document_agent_task", () => preflight("coverage_first"));
    shell.answer("start_document_agent_resource_task", start);
    shell.answer("get_task", () => loopTask((d) => (d.task.status = "failed")));
    await agent.submitComposer(submission);
    expect(agent.composerReset).toBe(0);
    await agent.confirmCoverage();
    expect(agent.composerReset).toBe(1);
    expect(workspace.errorBanner).toBe(banner);
    expect(agent.activeTaskId).toBe("proposed-1");
  });

  it("keeps the composer when no task was made", async () => {
    shell.answer("preflight_document_agent_task", () => preflight("search_first"));
    shell.answer("start_document_agent_resource_task", () => {
      throw { code: "REVISION_CONFLICT", message: "文档已变化" };
    });
    shell.answer("get_task", () => {
      throw { code: "TASK_NOT_FOUND", message: "任务不存在" };
    });
    await agent.submitComposer({ ...submission, readMode: "relevant" });
    expect(agent.composerReset).toBe(0);
    expect(workspace.errorBanner).toBe("文档已变化");
  });

  it("shows a run that failed in the drawer with its status, keeping the banner's error", async () => {
    agent.onProgress({
      taskId: "proposed-1",
      occurredAt: "2026-12-14T10:00:00Z",
      attempt: 1,
      stage: "analyzing",
      entryPoint: "document",
      totalUnits: 1,
      completedUnits: 1,
    });
    shell.answer("resume_document_agent_task", () => {
      throw { code: "DOCUMENT_AGENT_RUNTIME_FAILED", message: "文档 Agent 无法继续（诊断编号：d-3）" };
    });
    shell.answer("get_task", () =>
      loopTask((d) => ((d.task.status = "failed"), (d.task.attempt = 1), (d.task.updatedAt = "2026-12-14T12:00:00Z"))),
    );
    agent.acceptTaskDetail(
      loopTask((d) => ((d.task.status = "paused"), (d.task.attempt = 0), (d.task.pauseReason = "model_call_uncertain"))),
    );
    await agent.retryTask();
    expect(workspace.errorBanner).toBe("文档 Agent 无法继续（诊断编号：d-3）");
    expect(agent.activeTask()?.task.status).toBe("failed");
    expect(agent.progress.has("proposed-1")).toBe(false);
  });

  const draft = { ...openDocument, id: "draft-1", title: "工作区综合草稿", revision: 1 };
  const workspaceTask = (status: string) =>
    varied(inlineRewrite(), (d) => {
      d.task.id = "ws-1";
      d.task.entryPoint = "workspace";
      d.task.primaryDocumentId = "draft-1";
      d.task.status = status;
      d.proposals = [];
      delete d.task.currentProposalId;
      if (status === "failed") d.task.lastError = "Agent 返回的内容无效（诊断编号：d-4）";
    });
  const workspaceSubmission = {
    instruction: "汇总",
    sourceDocumentIds: [kDocumentId],
    outputTitle: "工作区综合草稿",
    discovery: { query: "汇总", additionalQueries: [], pinnedDocumentIds: [kDocumentId], approvedExpansionDocumentIds: [] },
  };

  it.each([["failed"], ["awaitingReview"]])("keeps a workspace draft's %s task in the drawer over the draft it opened", async (status) => {
    shell.answer("start_workspace_task", () => ({ document: draft, task: workspaceTask(status) }));
    let closed = 0;
    await agent.startWorkspaceTask(workspaceSubmission, () => (closed += 1));
    expect(closed).toBe(1);
    expect(workspace.openId).toBe("draft-1");
    // The window tells the store of the document it opened.
    agent.documentChanged();
    expect(agent.activeTaskId).toBe("ws-1");
    expect(agent.surface).toBe("drawer");
    // Opening another document still closes it.
    workspace.acceptDocument(openDocument, true);
    agent.documentChanged();
    expect(agent.activeTaskId).toBeNull();
  });

  it("shows a task a restart paused once, when its document is open", async () => {
    const paused = varied(inlineRewrite(), (d) => {
      d.task.status = "paused";
      d.task.pauseReason = "client_restarted";
      d.proposals = [];
      delete d.task.currentProposalId;
    });
    shell.answer("list_tasks", () => [paused]);
    shell.answer("list_external_agent_tasks", () => []);
    await agent.loadTasks();
    expect(agent.activeTaskId).toBe("task-1");
    expect(announced).toEqual(["客户端重启后已安全暂停"]);
    agent.closeSurface();
    agent.documentChanged();
    expect(agent.activeTaskId).toBeNull();
  });

  it("shows a document-agent run a restart cut off in its model call, with its reason", async () => {
    const paused = loopTask((d) => ((d.task.status = "paused"), (d.task.pauseReason = "model_call_uncertain")));
    shell.answer("list_tasks", () => [paused]);
    shell.answer("list_external_agent_tasks", () => []);
    await agent.loadTasks();
    expect(agent.activeTaskId).toBe("proposed-1");
    expect(agent.surface).toBe("drawer");
    expect(announced).toEqual(["网络结果不确定；恢复时会复用原请求身份"]);
  });
});
