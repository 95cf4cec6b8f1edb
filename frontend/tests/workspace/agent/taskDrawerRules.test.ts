// The task drawer's view of a task: the actions it offers, its status line, how sources and
// citations are shown, and whether a reply is awaited.

import { describe, expect, it } from "vitest";
import { scopeRequestApprovable, scopeRequestText, taskDrawerView } from "../../../workspace/agent/taskDrawerRules";
import type { AgentTaskDetail, Citation, ScopeRequest, TaskProgress } from "../../../workspace/agent/taskTypes";
import type { RawJson } from "../../support/rawJson";
import { inlineRewrite, kBlockId, kDocumentId, openDocument, singleBlockScope, varied } from "./fixtures";

function task(edit: (copy: RawJson) => void = () => {}): AgentTaskDetail {
  return varied(inlineRewrite(), edit);
}

function conversation(edit: (copy: RawJson) => void = () => {}): AgentTaskDetail {
  return task((d) => {
    d.task.taskPurpose = "conversation";
    d.task.status = "completed";
    delete d.task.currentProposalId;
    d.proposals = [];
    edit(d);
  });
}

function citation(id: string, extra: Partial<Citation>): Citation {
  return {
    id,
    sourceFileId: "s1",
    fileName: "a.pdf",
    excerpt: "……",
    createdAt: "2026-12-14T10:00:00Z",
    sequence: 0,
    ...extra,
  } as Citation;
}

function progress(attempt: number, stage: string): TaskProgress {
  return { taskId: "task-1", occurredAt: "2026-12-14T10:00:01Z", attempt, stage, entryPoint: "inline" };
}

describe("task drawer actions", () => {
  it.each<[string, AgentTaskDetail, { canContinue: boolean; canCancel: boolean; canRetry: boolean }]>([
    ["a proposal awaiting review", task(), { canContinue: true, canCancel: true, canRetry: false }],
    ["a failed task", task((d) => (d.task.status = "failed")), { canContinue: true, canCancel: true, canRetry: true }],
    ["a running task", task((d) => (d.task.status = "running")), { canContinue: false, canCancel: true, canRetry: false }],
    ["a cancelled task", task((d) => (d.task.status = "cancelled")), { canContinue: false, canCancel: false, canRetry: false }],
    [
      "an external agent's request",
      task((d) => (d.task.origin = { kind: "externalAgent", label: "A" })),
      { canContinue: false, canCancel: false, canRetry: false },
    ],
    [
      "a task with a pending permission request",
      task((d) => {
        d.task.status = "paused";
        d.scopeRequest = { id: "r", kind: "editDocument", status: "pending" };
      }),
      { canContinue: false, canCancel: true, canRetry: true },
    ],
    ["a completed conversation", conversation(), { canContinue: true, canCancel: false, canRetry: false }],
    [
      "a conversation waiting for the person",
      conversation((d) => {
        d.task.status = "paused";
        d.task.pauseReason = "waiting_for_user";
      }),
      { canContinue: true, canCancel: false, canRetry: false },
    ],
    // A document agent's answer is followed up by a new run, and its failure starts over; its edit
    // takes no follow-up and a stop it cannot go on from offers no retry.
    [
      "a document agent's answered conversation",
      conversation((d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.status = "paused";
        d.task.pauseReason = "waiting_for_user";
      }),
      { canContinue: true, canCancel: false, canRetry: false },
    ],
    [
      "a document agent's failed conversation",
      conversation((d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.status = "failed";
        d.task.lastError = "BYOK_REQUEST_REJECTED";
      }),
      { canContinue: true, canCancel: false, canRetry: true },
    ],
    // The store cancels no document agent's run, whatever its state.
    [
      "a document agent's edit awaiting review",
      task((d) => (d.task.executionMode = "documentLoopV1")),
      { canContinue: false, canCancel: false, canRetry: false },
    ],
    [
      "a document agent's running edit",
      task((d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.status = "running";
      }),
      { canContinue: false, canCancel: false, canRetry: false },
    ],
    [
      "a document agent's edit paused by a restart",
      task((d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.status = "paused";
        d.task.pauseReason = "client_restarted";
      }),
      { canContinue: false, canCancel: false, canRetry: true },
    ],
    [
      "a document agent's run out of context",
      conversation((d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.status = "paused";
        d.task.pauseReason = "context_exhausted";
      }),
      { canContinue: true, canCancel: false, canRetry: false },
    ],
  ])("for %s", (_name, detail, expected) => {
    const view = taskDrawerView(detail, undefined);
    expect({ canContinue: view.canContinue, canCancel: view.canCancel, canRetry: view.canRetry }).toEqual(expected);
  });
});

describe("the attempt and the model route the drawer names", () => {
  const byok = (attempt: number) => ({ attempt, route: "byok", endpointHost: "models.example", model: "m", updatedAt: "x" }) as const;
  // A start answers its task as queued; that detail stays until the attempt ends, while the
  // progress and the route already tell of the attempt running.
  it.each<[string, (d: RawJson) => void, TaskProgress | undefined, number, boolean]>([
    ["a queued start", (d) => ((d.task.status = "queued"), (d.task.attempt = 0)), undefined, 1, false],
    [
      "a started task running on the own key",
      (d) => ((d.task.status = "queued"), (d.task.attempt = 0), (d.latestModelRoute = byok(1))),
      progress(1, "generating"),
      1,
      true,
    ],
    [
      "a retried task waiting",
      (d) => ((d.task.status = "queued"), (d.task.attempt = 1), (d.latestModelRoute = byok(1))),
      undefined,
      2,
      false,
    ],
    ["an ended attempt", (d) => ((d.task.status = "completed"), (d.task.attempt = 1), (d.latestModelRoute = byok(1))), undefined, 1, true],
    [
      "a newer attempt than the progress heard",
      (d) => ((d.task.status = "running"), (d.task.attempt = 2), (d.latestModelRoute = byok(1))),
      progress(1, "generating"),
      2,
      false,
    ],
  ])("for %s", (_name, edit, stored, attempt, ownKey) => {
    const view = taskDrawerView(task(edit), stored);
    expect(view.attempt).toBe(attempt);
    expect(view.route?.route === "byok").toBe(ownKey);
  });
});

describe("task drawer status", () => {
  it("shows this attempt's progress, never an older attempt's", () => {
    const detail = task((d) => {
      d.task.attempt = 2;
      d.task.status = "running";
    });
    expect(taskDrawerView(detail, progress(1, "generating")).progress).toBeNull();
    const current = taskDrawerView(detail, progress(2, "generating"));
    expect(current.progress?.stage).toBe("generating");
    expect(current.status.className).toBe("task-status status-generating");
    expect(current.status.active).toBe(true);
  });

  it("awaits a reply while the last message is the person's and the task runs", () => {
    const asked = conversation((d) => {
      d.task.status = "running";
      d.messages = [{ id: "m1", role: "user", content: "问题", createdAt: "2026-12-14T10:00:00Z" }];
    });
    expect(taskDrawerView(asked, undefined).awaitingReply).toBe(true);
    const answered = varied(asked, (d) =>
      d.messages.push({ id: "m2", role: "assistant", content: "答", createdAt: "2026-12-14T10:00:01Z" }),
    );
    expect(taskDrawerView(answered, undefined).awaitingReply).toBe(false);
  });

  it.each([
    ["quota_insufficient", "额度暂时不足；额度可用后可继续原任务"],
    ["some_new_reason", "some_new_reason"],
    ["waiting_for_user", null],
    ["scope_change_requested", null],
  ])("says why a task paused for %s", (reason, text) => {
    const detail = task((d) => {
      d.task.status = "paused";
      d.task.pauseReason = reason;
    });
    expect(taskDrawerView(detail, undefined).pauseText).toBe(text);
  });

  it("follows a failed task's status and names no earlier pause", () => {
    const detail = task((d) => {
      d.task.status = "failed";
      d.task.pauseReason = "model_call_uncertain";
      d.task.lastError = "文档 Agent 无法继续，请查看并复制诊断编号。（诊断编号：d-1）";
    });
    const view = taskDrawerView(detail, {
      taskId: detail.task.id,
      occurredAt: "t",
      attempt: detail.task.attempt - 1,
      stage: "analyzing",
      entryPoint: "document",
      totalUnits: 1,
      completedUnits: 1,
    });
    expect(view.status).toEqual({ className: "task-status status-failed", active: false, text: "执行失败" });
    expect(view.pauseText).toBeNull();
    expect(view.canRetry).toBe(true);
  });
});

describe("task drawer sources and citations", () => {
  it("counts a source as used by what the current proposal cites, and orders citations oldest first", () => {
    const detail = task((d) => {
      d.sourceFiles = [
        { source: { id: "s1", fileName: "a.pdf", format: "pdf" }, usageStatus: "available", usedChunkCount: 0, ordinal: 0 },
        { source: { id: "s2", fileName: "b.pdf", format: "pdf" }, usageStatus: "used", usedChunkCount: 4, ordinal: 1 },
        { source: { id: "s3", fileName: "c.pdf", format: "pdf" }, usageStatus: "failed", usedChunkCount: 0, ordinal: 2 },
      ];
      d.citations = [
        citation("c2", { proposalId: "proposal-1", createdAt: "2026-12-14T10:00:02Z" }),
        citation("c1", { proposalId: "proposal-1", createdAt: "2026-12-14T10:00:01Z" }),
        citation("old", { proposalId: "proposal-0", sourceFileId: "s2" }),
      ];
    });
    const view = taskDrawerView(detail, undefined);
    expect(view.sources.map(({ item, usage, count }) => [item.source.id, usage, count])).toEqual([
      ["s1", "used", 2],
      ["s2", "available", 0],
      ["s3", "failed", 0],
    ]);
    expect(view.citationGroups).toHaveLength(1);
    expect(view.citationGroups[0]!.label).toBe("当前提案引用");
    expect(view.citationGroups[0]!.items.map((each) => each.id)).toEqual(["c1", "c2"]);
  });

  it("groups a conversation's citations by answer", () => {
    const detail = conversation((d) => {
      d.messages = [
        { id: "a1", role: "assistant", content: "一", createdAt: "2026-12-14T10:00:00Z" },
        { id: "a2", role: "assistant", content: "二", createdAt: "2026-12-14T10:00:01Z" },
      ];
      d.citations = [citation("c1", { messageId: "a2" })];
    });
    expect(taskDrawerView(detail, undefined).citationGroups.map((group) => group.items.length)).toEqual([0, 1]);
  });
});

describe("task drawer write label", () => {
  it.each<[string, AgentTaskDetail, string]>([
    ["the blocks it reads, all rewritten", task(), "整篇改写"],
    ["one block of two it reads", task((d) => d.task.scope.readScope.blockIds.push("other")), "修改 1 段"],
    [
      "a document entry point",
      task((d) => {
        d.task.scope.readScope.blockIds.push("other");
        d.task.entryPoint = "document";
      }),
      "锚点后新增",
    ],
    ["a read-only conversation", conversation(), "正文只读"],
    [
      "a conversation asking to rewrite the document",
      conversation((d) => (d.scopeRequest = { id: "r", kind: "editDocument", status: "pending" })),
      "整篇改写（待授权）",
    ],
  ])("for %s", (_name, detail, label) => {
    expect(taskDrawerView(detail, undefined).writeLabel).toBe(label);
  });
});

describe("task drawer permission requests", () => {
  function request(kind: ScopeRequest["kind"], blockIds: string[] = [kBlockId]): ScopeRequest {
    return {
      id: "r",
      taskId: "t",
      status: "pending",
      kind,
      documentId: kDocumentId,
      blockIds,
      reason: "需要",
      createdAt: "2026-12-15T00:00:00Z",
    };
  }
  const moved = { ...openDocument, revision: 8 };
  const other = { ...openDocument, id: "doc-2" };
  it.each<[string, ScopeRequest, typeof openDocument | null, string, boolean]>([
    ["a rewrite of the document at the revision read", request("editDocument"), openDocument, "", true],
    ["a rewrite of a document that moved on", request("editDocument"), moved, "", false],
    ["a rewrite of blocks all still there", request("editBlocks", [kBlockId, "b2"]), openDocument, "", true],
    ["a rewrite of a block that is gone", request("editBlocks", [kBlockId, "gone"]), openDocument, "", false],
    ["an insertion after a block still there", request("insertAfterAnchor", []), openDocument, "b2", true],
    ["an insertion after a block that is gone", request("insertAfterAnchor", []), openDocument, "gone", false],
    ["a request for a document that is not open", request("editSelection"), other, "", false],
    ["a request with no document open", request("editSelection"), null, "", false],
  ])("decides %s", (_name, asked, document, anchor, approvable) => {
    expect(scopeRequestApprovable(asked, singleBlockScope(), document, anchor)).toBe(approvable);
  });

  it.each<[ScopeRequest["kind"], string]>([
    ["editSelection", "仅修改所选内容 · 2 段"],
    ["editBlocks", "修改 Agent 定位的 2 段"],
    ["editDocument", "修改整篇文档 · 5 段"],
    ["insertAfterAnchor", "在指定段落后新增内容 · 最多 16 段"],
  ])("says what %s asks to write", (kind, text) => {
    expect(scopeRequestText(request(kind, ["a", "b"]), 5)).toBe(text);
  });
});
