// What the task drawer shows of one task, without a screen: which actions it offers, the status
// line, the scope's facts, how each source was used, the citation groups and whether a reply is
// awaited. The drawer renders this view and sends its actions to the agent store.

import { followUpKind, isAnswerInsertion, isStaleDocumentAgentError, retryKind } from "./documentAgentRecovery";
import { kDrawerStatusLabels } from "./sessionHistory";
import { isActiveStage, progressLabel } from "./taskProgress";
import type { WorkspaceDocument } from "../types";
import {
  currentProposal,
  detailAttempt,
  type AgentTaskDetail,
  type Citation,
  type ModelRoute,
  type ProposalEntry,
  type ScopeRequest,
  type TaskProgress,
  type TaskScope,
  type TaskSourceFile,
} from "./taskTypes";

export const kProposalStatus: Readonly<Record<string, string>> = {
  pending: "待审阅",
  accepted: "已接受",
  rejected: "已拒绝",
  superseded: "已替代",
};

export const kPauseReasons: Readonly<Record<string, string>> = {
  quota_insufficient: "额度暂时不足；额度可用后可继续原任务",
  model_call_uncertain: "网络结果不确定；恢复时会复用原请求身份",
  client_restarted: "客户端重启后已安全暂停",
  manual_pause: "任务已安全暂停",
  budget_exhausted: "工作预算已用完；继续前需要确认追加预算",
};

/** The reply stages during which the thread says a reply is coming. */
const kReplyStages = new Set(["queued", "preparing", "generating", "streaming", "validating"]);

export interface CitationGroup {
  readonly label: string;
  readonly status: string;
  readonly items: readonly Citation[];
}

export interface SourceUsage {
  readonly item: TaskSourceFile;
  /** "available", "used", "failed" or "stale". */
  readonly usage: string;
  /** The fragments cited from it. */
  readonly count: number;
}

export interface TaskDrawerView {
  /** The request of an authorised local agent, not a task of this window. */
  readonly external: boolean;
  readonly conversation: boolean;
  /** A conversation waiting for the person's next message. */
  readonly waiting: boolean;
  readonly proposal: ProposalEntry | null;
  /** The proposal only replaces blocks: it may be applied here or saved as a new document. */
  readonly replaceOnly: boolean;
  /** The proposal's new title, if it renames the document. */
  readonly titleChange: { readonly before: string; readonly after: string } | null;
  /** The progress of this attempt; an older attempt's is not shown. */
  readonly progress: TaskProgress | null;
  /**
   * The attempt shown: the one the progress reports, else the detail's. A start or a retry answers
   * its task as queued, and that detail stays until the attempt ends while the progress (and the
   * model route) already speak of the attempt that runs.
   */
  readonly attempt: number;
  /** The pending permission request. */
  readonly request: ScopeRequest | null;
  readonly wholeDocument: boolean;
  readonly canContinue: boolean;
  /**
   * The follow-up form is offered: not for an answer insertion, whose answer goes in as it stands
   * (its retry proposes the same answer again).
   */
  readonly offersFollowUp: boolean;
  readonly canCancel: boolean;
  /** Retry is offered for a failed or paused task that does not wait for the person and can be tried again. */
  readonly canRetry: boolean;
  readonly route: ModelRoute | undefined;
  readonly writeLabel: string;
  readonly readBlocks: number;
  readonly status: { readonly className: string; readonly active: boolean; readonly text: string };
  /** Every citation, oldest first. */
  readonly citations: readonly Citation[];
  readonly citationGroups: readonly CitationGroup[];
  readonly sources: readonly SourceUsage[];
  readonly awaitingReply: boolean;
  /** Why the task is paused, unless the drawer shows it otherwise (a request, a conversation's turn). */
  readonly pauseText: string | null;
}

function byCitationOrder(a: Citation, b: Citation): number {
  if (a.createdAt !== b.createdAt) return a.createdAt < b.createdAt ? -1 : 1;
  return a.sequence - b.sequence;
}

/** The drawer's view of `detail`, with the progress the store last heard for the task. */
export function taskDrawerView(detail: AgentTaskDetail, storedProgress: TaskProgress | undefined): TaskDrawerView {
  const { task } = detail;
  const external = task.origin.kind === "externalAgent";
  const conversation = task.taskPurpose === "conversation";
  const waiting = conversation && task.status === "paused" && task.pauseReason === "waiting_for_user";
  const proposal = currentProposal(detail);
  const operations = proposal?.proposal.operations ?? [];
  const replaceOnly = operations.length > 0 && operations.every((operation) => operation.operation === "replace_block");
  const rename = operations.find((operation) => operation.operation === "rename_document");
  const progress = storedProgress && storedProgress.attempt >= task.attempt ? storedProgress : null;
  const attempt = progress?.attempt ?? detailAttempt(task);
  const request = detail.scopeRequest?.status === "pending" ? detail.scopeRequest : null;
  const scope = task.scope;
  const readBlocks = scope.readScope.blockIds.length;
  const writeBlocks = scope.writeScope.blockIds.length;
  const wholeDocument =
    !conversation && scope.level === "blocks" && scope.selectionSnapshot === undefined && writeBlocks === readBlocks && writeBlocks > 0;
  const canContinue =
    !external &&
    request === null &&
    !isStaleDocumentAgentError(task) &&
    followUpKind(task) !== null &&
    (["awaitingReview", "paused", "failed"].includes(task.status) || (conversation && task.status === "completed"));
  // The store cancels only quick tasks: a document agent's run is never offered a cancel it refuses.
  const canCancel =
    !external && !conversation && task.executionMode !== "documentLoopV1" && task.status !== "completed" && task.status !== "cancelled";

  const stage = progress?.stage;
  const status = {
    className: "task-status status-" + (stage ?? (waiting ? "conversationReady" : task.status)),
    active: stage !== undefined ? isActiveStage(stage) : task.status === "queued" || task.status === "running",
    text: progress ? progressLabel(progress) : waiting ? "可继续讨论" : kDrawerStatusLabels[task.status],
  };

  let writeLabel: string;
  if (conversation) writeLabel = request?.kind === "editDocument" ? "整篇改写（待授权）" : request ? "申请局部修改" : "正文只读";
  else writeLabel = wholeDocument ? "整篇改写" : task.entryPoint === "document" ? "锚点后新增" : `修改 ${writeBlocks} 段`;

  const citations = [...(detail.citations ?? [])].sort(byCitationOrder);
  const proposalCitations = proposal ? citations.filter((citation) => citation.proposalId === proposal.proposal.id) : [];
  const citationGroups: CitationGroup[] = [];
  if (conversation) {
    for (const message of detail.messages.filter((each) => each.role === "assistant")) {
      citationGroups.push({
        label: "回答来源",
        status: "已保存",
        items: citations.filter((citation) => citation.messageId === message.id),
      });
    }
  } else if (proposal) {
    citationGroups.push({ label: "当前提案引用", status: kProposalStatus[proposal.status] ?? proposal.status, items: proposalCitations });
  } else {
    const ordered = [...detail.proposals].sort((a, b) =>
      a.taskAttempt !== b.taskAttempt ? b.taskAttempt - a.taskAttempt : a.proposal.createdAt < b.proposal.createdAt ? 1 : -1,
    );
    for (const entry of ordered) {
      citationGroups.push({
        label: `第 ${entry.taskAttempt} 次执行引用`,
        status: kProposalStatus[entry.status] ?? entry.status,
        items: citations.filter((citation) => citation.proposalId === entry.proposal.id),
      });
    }
  }

  // With a proposal, a source counts as used by what that proposal cites.
  const sources = (detail.sourceFiles ?? []).map((item): SourceUsage => {
    if (!proposal) return { item, usage: item.usageStatus, count: item.usedChunkCount };
    const cited = proposalCitations.filter((citation) => citation.sourceFileId === item.source.id).length;
    const usage = item.usageStatus === "failed" || item.usageStatus === "stale" ? item.usageStatus : cited > 0 ? "used" : "available";
    return { item, usage, count: cited };
  });

  const lastMessage = detail.messages.at(-1);
  const awaitingReply =
    lastMessage?.role !== "assistant" &&
    ((stage !== undefined && kReplyStages.has(stage)) || task.status === "queued" || task.status === "running");
  // A failed task may keep the reason of an earlier pause; only a paused one is paused for it.
  const pauseText =
    task.status === "paused" && task.pauseReason && task.pauseReason !== "scope_change_requested" && task.pauseReason !== "waiting_for_user"
      ? (kPauseReasons[task.pauseReason] ?? task.pauseReason)
      : null;

  return {
    external,
    conversation,
    waiting,
    proposal,
    replaceOnly,
    titleChange: rename?.operation === "rename_document" ? { before: rename.expected_title, after: rename.title } : null,
    progress,
    request,
    wholeDocument,
    canContinue,
    offersFollowUp: !isAnswerInsertion(task),
    canCancel,
    canRetry: (task.status === "failed" || task.status === "paused") && !waiting && retryKind(task) !== null,
    attempt,
    route: detail.latestModelRoute?.attempt === attempt ? detail.latestModelRoute : undefined,
    writeLabel,
    readBlocks,
    status,
    citations,
    citationGroups,
    sources,
    awaitingReply,
    pauseText,
  };
}

/**
 * Whether a permission request can be approved against the open document: a whole-document rewrite
 * only at the revision the task read, an insertion only after a block still there, a rewrite of
 * blocks only while every one of them is.
 */
export function scopeRequestApprovable(
  request: ScopeRequest,
  scope: TaskScope,
  openDocument: WorkspaceDocument | null,
  anchorBlockId: string,
): boolean {
  if (openDocument?.id !== request.documentId) return false;
  const has = (id: string) => openDocument.blocks.some((block) => block.id === id);
  if (request.kind === "editDocument")
    return scope.readScope.frozenDocuments.find((frozen) => frozen.documentId === request.documentId)?.revision === openDocument.revision;
  if (request.kind === "insertAfterAnchor") return has(anchorBlockId);
  return request.blockIds.every(has);
}

/** What a permission request asks to write, for a scope that read `readBlocks` blocks. */
export function scopeRequestText(request: ScopeRequest, readBlocks: number): string {
  const count = request.blockIds.length;
  switch (request.kind) {
    case "editSelection":
      return `仅修改所选内容 · ${count} 段`;
    case "editBlocks":
      return `修改 Agent 定位的 ${count} 段`;
    case "editDocument":
      return `修改整篇文档 · ${readBlocks} 段`;
    case "insertAfterAnchor":
      return "在指定段落后新增内容 · 最多 16 段";
  }
}
