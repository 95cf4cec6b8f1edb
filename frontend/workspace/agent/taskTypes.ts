// The task records the main window reads from the task commands and events.
// Only the fields the agent screens read are typed; replies may carry more.

export type TaskStatus = "queued" | "running" | "awaitingReview" | "paused" | "completed" | "failed" | "cancelled";
export type EntryPoint = "inline" | "document" | "workspace";

export interface FrozenDocument {
  readonly documentId: string;
  readonly revision: number;
}

export interface FrozenBlock {
  readonly blockId: string;
  readonly contentHash: string;
}

export interface TaskScope {
  readonly taskId?: string;
  readonly instruction?: string;
  readonly level: string;
  readonly discoveryScope: {
    readonly collectionIds: readonly string[];
    readonly query?: string;
    readonly maxResults?: number;
    readonly approvedExpansionNoteIds?: readonly string[];
  };
  readonly readScope: {
    readonly noteIds: readonly string[];
    readonly blockIds: readonly string[];
    readonly sourceFileIds: readonly string[];
    readonly frozenDocuments: readonly FrozenDocument[];
    readonly frozenBlocks: readonly FrozenBlock[];
    readonly frozenSourceFiles?: readonly unknown[];
  };
  readonly writeScope: {
    readonly noteIds: readonly string[];
    readonly blockIds: readonly string[];
    readonly allowCreateDraft: boolean;
    readonly allowInsertAdjacent: boolean;
    readonly insertAfterBlockId?: string;
  };
  readonly actionScope: {
    readonly allowRename: boolean;
    readonly allowMove: boolean;
    readonly allowArchive: boolean;
    readonly allowDelete: boolean;
    readonly allowLargeDelete: boolean;
  };
  readonly selectionSnapshot?: { readonly blocks: readonly unknown[] };
}

export interface AgentTask {
  readonly id: string;
  readonly status: TaskStatus;
  readonly attempt: number;
  readonly origin: { readonly kind: "gateway" | "externalAgent"; readonly label?: string };
  readonly taskPurpose: "edit" | "conversation";
  readonly entryPoint: EntryPoint;
  readonly executionMode?: string;
  readonly pauseReason?: string;
  readonly lastError?: string;
  readonly currentProposalId?: string;
  readonly primaryDocumentId?: string;
  readonly scopeHash: string;
  /** RFC 3339 text, compared as text. */
  readonly updatedAt: string;
  readonly scope: TaskScope;
}

export interface TaskMessage {
  readonly id: string;
  readonly role: string;
  readonly content: string;
}

export interface BlockReplacement {
  readonly kind: string;
  readonly content: string;
  readonly markdownSource?: string;
}

export type PatchOperation =
  | { readonly operation: "rename_document"; readonly expected_title: string; readonly title: string }
  | {
      readonly operation: "replace_block";
      readonly block_id: string;
      readonly expected_hash: string;
      readonly replacement: BlockReplacement;
    }
  | {
      readonly operation: "insert_block";
      readonly block: { readonly id: string; readonly kind?: string; readonly content?: string; readonly markdownSource?: string };
      readonly after_block_id?: string;
    }
  | { readonly operation: "delete_block"; readonly block_id: string };

export interface DiffEntry {
  readonly blockId: string;
  readonly before: string;
  readonly after: string;
  readonly beforeKind: string;
  readonly afterKind: string;
}

export interface Proposal {
  readonly id: string;
  readonly documentId: string;
  readonly baseRevision: number;
  readonly createdAt: string;
  readonly taskScope: TaskScope;
  readonly operations: readonly PatchOperation[];
  readonly diff: readonly DiffEntry[];
}

export interface ProposalEntry {
  readonly status: "pending" | "accepted" | "rejected" | "superseded";
  readonly taskAttempt: number;
  readonly proposal: Proposal;
}

export interface ModelRoute {
  readonly attempt: number;
  readonly route: "platform" | "byok";
  readonly endpointHost?: string;
  readonly model?: string;
  readonly updatedAt: string;
}

export interface TaskSourceFile {
  readonly source: { readonly id: string; readonly fileName: string; readonly format: string; readonly parseError?: string };
  readonly usageStatus: "available" | "used" | "failed" | "stale";
  readonly usedChunkCount: number;
  readonly ordinal: number;
}

export interface Citation {
  readonly id: string;
  readonly createdAt: string;
  readonly sequence: number;
  readonly messageId?: string;
  readonly proposalId?: string;
  readonly sourceFileId: string;
  readonly chunkId: string;
  readonly fileName: string;
  readonly heading?: string;
  readonly pageNumber?: number;
  readonly excerpt: string;
}

export interface WorkspaceReceipt {
  readonly searchedQueries: readonly string[];
  readonly candidateDocumentIds: readonly string[];
  readonly readDocumentIds: readonly string[];
  readonly citedDocumentIds: readonly string[];
  readonly citedSourceFileIds: readonly string[];
  readonly createdDocumentIds: readonly string[];
}

export interface ScopeRequest {
  readonly id: string;
  readonly status: string;
  readonly kind: "editSelection" | "editBlocks" | "editDocument" | "insertAfterAnchor";
  readonly documentId: string;
  readonly blockIds: readonly string[];
  readonly anchorBlockId?: string;
  readonly reason: string;
}

export interface AgentTaskDetail {
  readonly task: AgentTask;
  readonly messages: readonly TaskMessage[];
  readonly proposals: readonly ProposalEntry[];
  readonly latestModelRoute?: ModelRoute;
  readonly sourceFiles?: readonly TaskSourceFile[];
  readonly citations?: readonly Citation[];
  readonly receipt?: WorkspaceReceipt;
  readonly scopeRequest?: ScopeRequest;
}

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

/** The preflight answer of the document-agent commands. */
export interface DocumentAgentPreflightReply {
  readonly strategy: string;
  readonly proposedTaskId: string;
  readonly frozenAt: string;
  readonly expectedRevision: number;
  readonly anchor: { readonly blockId: string; readonly hash: string };
  readonly retrievalPolicy: string;
  readonly coverageSchema?: unknown;
  readonly deliveryMode: "answer" | "proposal";
  readonly scopeHash: string;
  readonly selectionHash: string;
  readonly manifestHash: string;
  readonly totalUnitCount: number;
  readonly totalFragmentCount: number;
  readonly plannedModelCalls: number;
  readonly worstCaseModelCalls: number;
  readonly estimatedDurationSeconds: number;
  readonly worstCaseDurationSeconds: number;
}

/** The pending proposal the task points at, if it is still pending. */
export function currentProposal(detail: AgentTaskDetail): ProposalEntry | null {
  const id = detail.task.currentProposalId;
  if (id === undefined) return null;
  return detail.proposals.find((entry) => entry.status === "pending" && entry.proposal.id === id) ?? null;
}
