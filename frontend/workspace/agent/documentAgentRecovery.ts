// Document-agent failures that are recoverable from the task itself, and how
// a failed or paused task is retried.

import type { AgentTask } from "./taskTypes";

const kRecoverableHints: Readonly<Record<string, string>> = {
  DOCUMENT_AGENT_QUOTA_INSUFFICIENT: "额度可用后点击“继续原任务”。",
  DOCUMENT_AGENT_NETWORK_UNCERTAIN: "点击“恢复原任务”将复用原请求身份。",
  DOCUMENT_AGENT_COVERAGE_INCOMPLETE: "请点击“基于最新内容重新检查”。",
  DOCUMENT_AGENT_RESOURCE_STALE: "请点击“基于最新内容重新检查”。",
  DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED: "确认追加预算后继续检查。",
};

/** The announced hint of a recoverable document-agent error code, else null. */
export function recoverableHint(code: string | null | undefined): string | null {
  if (typeof code !== "string") return null;
  return Object.hasOwn(kRecoverableHints, code) ? kRecoverableHints[code]! : null;
}

const kResumablePauses: ReadonlySet<string> = new Set([
  "quota_insufficient",
  "model_call_uncertain",
  "client_restarted",
  "manual_pause",
  "budget_exhausted",
]);

export function isStaleDocumentAgentError(task: Pick<AgentTask, "executionMode" | "lastError">): boolean {
  return (
    task.executionMode === "documentLoopV1" &&
    (task.lastError === "DOCUMENT_AGENT_RESOURCE_STALE" || task.lastError === "DOCUMENT_AGENT_COVERAGE_INCOMPLETE")
  );
}

export type RetryKind = "repreflight" | "resume" | "retry";

export function retryKind(task: Pick<AgentTask, "executionMode" | "lastError" | "status" | "pauseReason">): RetryKind {
  if (isStaleDocumentAgentError(task)) return "repreflight";
  if (
    task.executionMode === "documentLoopV1" &&
    task.status === "paused" &&
    task.pauseReason !== undefined &&
    kResumablePauses.has(task.pauseReason)
  ) {
    return "resume";
  }
  return "retry";
}

/**
 * The drawer's retry button label. A pause reason names the button only while the task is paused:
 * a run that failed after a pause keeps its last pause reason, and "恢复原任务" on it would promise a
 * resume that a failed task cannot do.
 */
export function retryLabel(task: Pick<AgentTask, "executionMode" | "lastError" | "pauseReason" | "status">): string {
  if (isStaleDocumentAgentError(task)) return "基于最新内容重新检查";
  if (task.status !== "paused") return "重试";
  if (task.pauseReason === "model_call_uncertain") return "恢复原任务";
  if (task.pauseReason === "quota_insufficient") return "继续原任务";
  if (task.pauseReason === "budget_exhausted") return "确认追加预算";
  return "重试";
}
