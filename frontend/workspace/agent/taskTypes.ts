// The task records the main window reads from the task commands and events.
// The commands' records are generated from the command contract
// (desktop/commands/commands.contract); the progress event's is written here.
export type {
  AgentTask,
  AgentTaskDetail,
  BlockContent as BlockReplacement,
  Citation,
  DiffEntry,
  DocumentAgentPreflight as DocumentAgentPreflightReply,
  EntryPoint,
  FrozenBlock,
  FrozenDocument,
  ModelRoute,
  PatchOperation,
  Proposal,
  ProposalEntry,
  ScopeRequest,
  TaskMessage,
  TaskScope,
  TaskSourceFile,
  TaskStatus,
  WorkspaceReceipt,
} from "../../client/generated/commandContract";
import type { AgentTask, AgentTaskDetail, EntryPoint, ProposalEntry } from "../../client/generated/commandContract";

export interface TaskProgress {
  readonly taskId: string;
  readonly occurredAt: string;
  readonly attempt: number;
  readonly stage: string;
  readonly entryPoint: EntryPoint;
  readonly totalUnits?: number;
  readonly completedUnits?: number;
  readonly failedFromStage?: string;
}

/** The pending proposal the task points at, if it is still pending. */
export function currentProposal(detail: AgentTaskDetail): ProposalEntry | null {
  const id = detail.task.currentProposalId;
  if (id === undefined) return null;
  return detail.proposals.find((entry) => entry.status === "pending" && entry.proposal.id === id) ?? null;
}

/**
 * The attempt a task is on as its detail tells: while queued, the one it waits to run (the count
 * of attempts begun plus one); otherwise the last one begun.
 */
export function detailAttempt(task: Pick<AgentTask, "attempt" | "status">): number {
  return task.status === "queued" ? task.attempt + 1 : task.attempt;
}
