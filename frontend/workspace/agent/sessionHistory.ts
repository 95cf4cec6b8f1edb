// The conversation history of the open document: which tasks are sessions,
// and what each row shows.

import { isActiveStage } from "./taskProgress";
import type { AgentTaskDetail, TaskProgress, TaskStatus } from "./taskTypes";

export const kDrawerStatusLabels: Readonly<Record<TaskStatus, string>> = {
  queued: "等待执行",
  running: "执行中",
  awaitingReview: "等待审阅",
  paused: "已暂停",
  completed: "已完成",
  failed: "执行失败",
  cancelled: "已取消",
};

export const kHistoryStatusLabels: Readonly<Record<TaskStatus, string>> = { ...kDrawerStatusLabels, paused: "可继续" };

/** Whitespace runs collapsed and trimmed, cut to `limit` code points with "…" when longer. */
export function clipText(text: string, limit: number): string {
  const collapsed = text.replace(/\s+/gu, " ").trim();
  const points = Array.from(collapsed);
  return points.length > limit ? points.slice(0, limit).join("") + "…" : collapsed;
}

export function sessionTitle(detail: AgentTaskDetail): string {
  const first = detail.messages.find((message) => message.role === "user");
  return clipText(first ? first.content : (detail.task.scope.instruction ?? ""), 42);
}

export function sessionPreview(detail: AgentTaskDetail): string {
  for (let index = detail.messages.length - 1; index >= 0; index -= 1) {
    const message = detail.messages[index]!;
    if (message.role === "user" || message.role === "assistant") return clipText(message.content, 76);
  }
  return "尚无对话内容";
}

/** The open document's conversation sessions, newest first. */
export function documentSessions(list: readonly AgentTaskDetail[], documentId: string | null): AgentTaskDetail[] {
  if (documentId === null) return [];
  return list
    .filter(
      (detail) =>
        detail.task.primaryDocumentId === documentId && detail.task.taskPurpose === "conversation" && detail.task.origin.kind === "gateway",
    )
    .sort((a, b) => (a.task.updatedAt < b.task.updatedAt ? 1 : a.task.updatedAt > b.task.updatedAt ? -1 : 0));
}

export interface SessionRowState {
  readonly spinning: boolean;
  readonly label: string;
  /**
   * Whether the row has a delete button at all: the store deletes a quick conversation's session
   * only, never a document agent's, so nothing is offered (and nothing says "later") for one.
   */
  readonly deleteOffered: boolean;
  /** Whether that button is enabled: not while something of the session runs. */
  readonly deletable: boolean;
}

export function sessionRowState(detail: AgentTaskDetail, progress: TaskProgress | undefined): SessionRowState {
  const { status, attempt, pauseReason, executionMode } = detail.task;
  const running = status === "queued" || status === "running";
  const activeProgress = progress !== undefined && isActiveStage(progress.stage);
  let label: string;
  if (activeProgress && progress.attempt >= attempt) label = "执行中";
  else if ((status === "paused" && pauseReason === "waiting_for_user") || status === "completed") label = "可继续";
  else label = kHistoryStatusLabels[status] ?? status;
  const deleteOffered = executionMode !== "documentLoopV1";
  return { spinning: running || activeProgress, label, deleteOffered, deletable: deleteOffered && !running };
}

/** A row's time: numeric month and day, two-digit hour and minute, the year only when not the current one. */
export function sessionTime(updatedAt: string, now: Date = new Date()): string {
  const date = new Date(updatedAt);
  if (Number.isNaN(date.getTime())) return "";
  const options: Intl.DateTimeFormatOptions = { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat("zh-CN", options).format(date);
}

/** Whether a restart left the task paused: a task paused for it, or a document-agent run whose model call it cut off. */
function pausedByRestart(task: AgentTaskDetail["task"]): boolean {
  if (task.status !== "paused") return false;
  if (task.pauseReason === "client_restarted") return true;
  // A run stopped mid-call cannot know whether the call was served: it waits to send it again.
  return task.executionMode === "documentLoopV1" && task.pauseReason === "model_call_uncertain";
}

/**
 * The open document's tasks that a restart of the client paused, newest first. They wait for the
 * person to resume them (or, a quick task, to cancel it), so the history lists them beside the
 * conversations (an edit task an approval created is no conversation of its own).
 */
export function restartedTasks(list: readonly AgentTaskDetail[], documentId: string | null): AgentTaskDetail[] {
  if (documentId === null) return [];
  return list
    .filter(
      (detail) => detail.task.primaryDocumentId === documentId && detail.task.origin.kind === "gateway" && pausedByRestart(detail.task),
    )
    .sort((a, b) => (a.task.updatedAt < b.task.updatedAt ? 1 : a.task.updatedAt > b.task.updatedAt ? -1 : 0));
}
