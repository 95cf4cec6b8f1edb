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
import type { AgentTaskDetail, EntryPoint, ProposalEntry } from "../../client/generated/commandContract";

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
