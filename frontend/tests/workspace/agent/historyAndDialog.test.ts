import { describe, expect, it } from "vitest";
import {
  clipText,
  documentSessions,
  restartedTasks,
  sessionPreview,
  sessionRowState,
  sessionTime,
  sessionTitle,
} from "../../../workspace/agent/sessionHistory";
import type { TaskProgress } from "../../../workspace/agent/taskTypes";
import {
  candidateMeta,
  canSubmit,
  checkQuery,
  initialDialogState,
  kQueryInvalidMessage,
  kQueryRepeatedMessage,
  queryTag,
  toggleDisabled,
  toggled,
  toggleLabel,
  withActiveDocuments,
  withSearchResults,
  workspaceSubmission,
  type WorkspaceDialogState,
} from "../../../workspace/agent/workspaceDialogRules";
import { inlineRewrite, kDocumentId, varied } from "./fixtures";
import type { RawJson } from "../../support/rawJson";

function conversation(edit: (copy: RawJson) => void = () => {}) {
  return varied(inlineRewrite(), (d) => {
    d.task.taskPurpose = "conversation";
    d.task.status = "completed";
    edit(d);
  });
}

describe("conversation history", () => {
  it("lists the open document's tasks a restart paused, newest first, and no others", () => {
    const edit = (id: string, updatedAt: string, change: (copy: RawJson) => void) =>
      varied(inlineRewrite(), (d) => {
        d.task.id = id;
        d.task.updatedAt = updatedAt;
        d.task.status = "paused";
        d.task.pauseReason = "client_restarted";
        change(d);
      });
    const list = [
      edit("older", "2026-12-14T10:00:00Z", () => {}),
      edit("newer", "2026-12-14T11:00:00Z", () => {}),
      edit("quota", "2026-12-14T12:00:00Z", (d) => (d.task.pauseReason = "quota_insufficient")),
      edit("failed", "2026-12-14T12:00:00Z", (d) => (d.task.status = "failed")),
      edit("elsewhere", "2026-12-14T12:00:00Z", (d) => (d.task.primaryDocumentId = "doc-2")),
      edit("external", "2026-12-14T12:00:00Z", (d) => (d.task.origin = { kind: "externalAgent", label: "A" })),
      // A document-agent run the restart cut off in its model call waits to send that call again;
      // a quick task's uncertain call is no restart's.
      edit("run", "2026-12-14T10:30:00Z", (d) => {
        d.task.executionMode = "documentLoopV1";
        d.task.pauseReason = "model_call_uncertain";
      }),
      edit("uncertain", "2026-12-14T12:00:00Z", (d) => (d.task.pauseReason = "model_call_uncertain")),
    ];
    expect(restartedTasks(list, kDocumentId).map((detail) => detail.task.id)).toEqual(["newer", "run", "older"]);
    expect(restartedTasks(list, null)).toEqual([]);
  });

  it("cuts titles at 42 code points after collapsing blanks", () => {
    const long = "𠀀".repeat(43);
    expect(clipText(long, 42)).toBe("𠀀".repeat(42) + "…");
    expect(clipText("𠀀".repeat(42), 42)).toBe("𠀀".repeat(42));
    expect(clipText("  a \n\t b  ", 42)).toBe("a b");
  });

  it("titles a session by its first question, else the instruction; previews the last message", () => {
    const detail = conversation((d) => {
      d.messages = [
        { id: "1", role: "user", content: "第一个\n问题" },
        { id: "2", role: "assistant", content: "回答" },
        { id: "3", role: "system", content: "系统" },
      ];
    });
    expect(sessionTitle(detail)).toBe("第一个 问题");
    expect(sessionPreview(detail)).toBe("回答");
    expect(sessionTitle(conversation())).toBe("把这句改短");
    expect(sessionPreview(conversation())).toBe("尚无对话内容");
  });

  it("lists the open document's gateway conversations newest first", () => {
    const list = [
      conversation((d) => ((d.task.id = "old"), (d.task.updatedAt = "2026-01-01"))),
      conversation((d) => ((d.task.id = "new"), (d.task.updatedAt = "2026-02-01"))),
      conversation((d) => ((d.task.id = "ext"), (d.task.origin = { kind: "externalAgent" }))),
      conversation((d) => ((d.task.id = "other"), (d.task.primaryDocumentId = "doc-2"))),
      varied(inlineRewrite(), (d) => (d.task.id = "edit")),
    ];
    expect(documentSessions(list, kDocumentId).map((detail) => detail.task.id)).toEqual(["new", "old"]);
  });

  const active = (attempt: number): TaskProgress => ({
    taskId: "task-1",
    occurredAt: "x",
    attempt,
    stage: "generating",
    entryPoint: "document",
  });
  it.each([
    ["running", {}, undefined, { spinning: true, label: "执行中", deleteOffered: true, deletable: false }],
    ["queued", {}, undefined, { spinning: true, label: "等待执行", deleteOffered: true, deletable: false }],
    ["paused", { pauseReason: "waiting_for_user" }, undefined, { spinning: false, label: "可继续", deleteOffered: true, deletable: true }],
    ["paused", { pauseReason: "manual_pause" }, undefined, { spinning: false, label: "可继续", deleteOffered: true, deletable: true }],
    ["completed", {}, undefined, { spinning: false, label: "可继续", deleteOffered: true, deletable: true }],
    ["failed", {}, undefined, { spinning: false, label: "执行失败", deleteOffered: true, deletable: true }],
    ["completed", {}, active(2), { spinning: true, label: "执行中", deleteOffered: true, deletable: true }],
    ["completed", {}, active(0), { spinning: true, label: "可继续", deleteOffered: true, deletable: true }],
    // The store never deletes a document agent's conversation (asked with a file, or in full
    // coverage): its row offers no delete at all, running or not.
    [
      "paused",
      { pauseReason: "waiting_for_user", executionMode: "documentLoopV1" },
      undefined,
      { spinning: false, label: "可继续", deleteOffered: false, deletable: false },
    ],
    [
      "failed",
      { executionMode: "documentLoopV1" },
      undefined,
      { spinning: false, label: "执行失败", deleteOffered: false, deletable: false },
    ],
    [
      "running",
      { executionMode: "documentLoopV1" },
      undefined,
      { spinning: true, label: "执行中", deleteOffered: false, deletable: false },
    ],
  ])("a %s row %j with progress %j", (status, extra, progress, expected) => {
    const detail = conversation((d) => Object.assign(d.task, { status, ...extra }));
    expect(sessionRowState(detail, progress)).toEqual(expected);
  });

  it("shows the year only for another year, nothing for an invalid date", () => {
    const now = new Date(2026, 11, 14, 12, 0);
    const thisYear = sessionTime(new Date(2026, 2, 5, 9, 7).toISOString(), now);
    const lastYear = sessionTime(new Date(2025, 2, 5, 9, 7).toISOString(), now);
    expect(thisYear).toContain("09:07");
    expect(thisYear).not.toContain("2026");
    expect(lastYear).toContain("2025");
    expect(sessionTime("not a date", now)).toBe("");
  });
});

const active = new Set(["open", "a", "b", "c", "d"]);
const hit = (documentId: string, kind = "document") => ({
  kind,
  documentId,
  location: `位置 ${documentId}`,
  excerpt: `摘要 ${documentId}`,
});

describe("workspace dialog", () => {
  it("starts with the open document pinned and needs one search before submitting", () => {
    const state = initialDialogState("open");
    const pinned = state.candidates[0]!;
    expect(candidateMeta(state, pinned)).toBe("当前文档 · 显式固定");
    expect(toggleLabel(state, pinned)).toBe("已固定");
    expect(canSubmit(state, "写摘要", "工作区综合草稿", false)).toBe(false);
    const searched = withSearchResults(state, "客户", [], active);
    expect(canSubmit(searched, "写摘要", "工作区综合草稿", false)).toBe(true);
    expect(canSubmit(searched, "  ", "工作区综合草稿", false)).toBe(false);
    expect(canSubmit(searched, "写摘要", " ", false)).toBe(false);
    expect(canSubmit(searched, "写摘要", "工作区综合草稿", true)).toBe(false);
  });

  const used = ["一", "二"];
  it.each([
    ["", used, kQueryInvalidMessage],
    ["   ", used, kQueryInvalidMessage],
    ["字".repeat(171), used, kQueryInvalidMessage],
    [" 二 ", used, kQueryRepeatedMessage],
    ["五", ["一", "二", "三", "四"], kQueryRepeatedMessage],
  ])("refuses the query %j after %j", (input, queries, error) => {
    expect(checkQuery(input, queries)).toEqual({ error });
  });

  it("accepts 512 bytes, trimmed", () => {
    expect(checkQuery(` ${"字".repeat(170)}ab `, [])).toEqual({ query: "字".repeat(170) + "ab" });
  });

  it("marks documents found only by a later query as expansions approved once", () => {
    let state: WorkspaceDialogState = initialDialogState("open");
    state = withSearchResults(state, "首", [hit("a"), hit("open"), hit("src", "source"), hit("archived")], active);
    state = withSearchResults(state, "次", [hit("a"), hit("b")], active);
    expect(state.candidates.map((candidate) => candidate.documentId)).toEqual(["open", "a", "b"]);
    const [, a, b] = state.candidates;
    expect(candidateMeta(state, a!)).toBe("位置 a");
    expect(toggleLabel(state, a!)).toBe("允许读取");
    expect(candidateMeta(state, b!)).toBe("新增候选 · 待一次性授权");
    expect(toggleLabel(state, b!)).toBe("仅本次允许");
    state = toggled(toggled(state, a!), b!);
    expect(toggleLabel(state, a!)).toBe("已加入");
    expect(toggleLabel(state, b!)).toBe("本次已允许");
    expect(workspaceSubmission(state, " 写摘要 ", " 草稿 ")).toEqual({
      instruction: "写摘要",
      sourceDocumentIds: ["open", "a", "b"],
      outputTitle: "草稿",
      discovery: { query: "首", additionalQueries: ["次"], pinnedDocumentIds: ["open"], approvedExpansionDocumentIds: ["b"] },
    });
    const deselected = toggled(state, b!);
    expect(deselected.approvedExpansions).toEqual([]);
    const archived = withActiveDocuments(state, new Set(["open", "a"]));
    expect(archived.selected).toEqual(["open", "a"]);
    expect(archived.approvedExpansions).toEqual([]);
    expect(archived.candidates.map((candidate) => candidate.documentId)).toEqual(["open", "a"]);
  });

  it("allows at most 16 documents", () => {
    const ids = Array.from({ length: 17 }, (_unused, index) => `d${index}`);
    let state = withSearchResults(
      initialDialogState(null),
      "q",
      ids.map((id) => hit(id)),
      new Set(ids),
    );
    for (const candidate of state.candidates.slice(0, 16)) state = toggled(state, candidate);
    const last = state.candidates[16]!;
    expect(toggleDisabled(state, last, false)).toBe(true);
    expect(toggled(state, last)).toBe(state);
    expect(toggleDisabled(state, state.candidates[0]!, false)).toBe(false);
    state = toggled(state, state.candidates[0]!);
    expect(toggleDisabled(state, last, false)).toBe(false);
  });

  it("tags the query log", () => {
    expect([0, 1, 3].map(queryTag)).toEqual(["首轮", "扩展 1", "扩展 3"]);
  });
});
