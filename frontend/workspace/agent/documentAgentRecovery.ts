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

/**
 * How a failed or paused task is tried again, or null when nothing can: a stale document-agent
 * run, and any failed one, starts over from a fresh preflight of its document, instruction and
 * files (a failed run cannot go on, whatever stopped it); a run paused for a reason it can go on
 * from resumes; every other document-agent stop has no retry. Other tasks queue a new attempt.
 */
export function retryKind(task: Pick<AgentTask, "executionMode" | "lastError" | "status" | "pauseReason">): RetryKind | null {
  if (isStaleDocumentAgentError(task)) return "repreflight";
  if (task.executionMode !== "documentLoopV1") return "retry";
  if (task.status === "failed") return task.lastError === "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED" ? null : "repreflight";
  if (task.status === "paused" && task.pauseReason !== undefined && kResumablePauses.has(task.pauseReason)) return "resume";
  return null;
}

/**
 * Whether the task puts a conversation's answer into a document as it stands ("插入到文档"): an edit
 * task whose scope carries the answer's seed. No model writes it; tried again, it proposes the same
 * answer.
 */
export function isAnswerInsertion(task: Pick<AgentTask, "taskPurpose" | "scope">): boolean {
  return task.taskPurpose === "edit" && task.scope.conversationSeed !== undefined;
}

/**
 * How a follow-up reaches the model, or null when it cannot: a new turn of the task itself, or, for
 * a document-agent conversation (whose run takes no further turn), a new document-agent task on the
 * same document and files started as the composer starts one. A document-agent edit has neither,
 * and neither has an answer insertion, which no model writes.
 */
export function followUpKind(task: Pick<AgentTask, "executionMode" | "taskPurpose" | "scope">): "continue" | "document" | null {
  if (isAnswerInsertion(task)) return null;
  if (task.executionMode !== "documentLoopV1") return "continue";
  return task.taskPurpose === "conversation" ? "document" : null;
}

/** The most code points an instruction may hold, as the native side counts them. */
const kMaxInstructionCodePoints = 4000;

/**
 * What a document-agent follow-up asks. Its new run sees only its own question, so a follow-up
 * such as "再简短一些" carries the question it follows, when both fit in one instruction; a
 * follow-up too long for that is asked on its own.
 */
export function followUpInstruction(earlier: string | undefined, followUp: string): string {
  const question = earlier?.trim() ?? "";
  if (question === "") return followUp;
  const joined = `${question}\n\n${followUp}`;
  return [...joined].length <= kMaxInstructionCodePoints ? joined : followUp;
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
