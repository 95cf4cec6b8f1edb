// Whether a task can be reviewed inline, right after the one block it
// rewrites: a single-block rewrite whose frozen scope is exactly that block.

import type { Block } from "../types";
import { currentProposal, type AgentTaskDetail, type TaskScope } from "./taskTypes";

export interface InlineReview {
  readonly taskId: string;
  readonly documentId: string;
  readonly proposalId: string;
  readonly baseRevision: number;
  readonly blockId: string;
  readonly instruction: string;
  readonly before: string;
  readonly after: string;
  readonly kind: string;
}

/** Deep equality of JSON values where an object key holding nothing counts as absent. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((item, index) => sameJson(item, b[index]));
  }
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const present = (value: object): string[] =>
    Object.entries(value)
      .filter(([, item]) => item !== undefined && item !== null)
      .map(([key]) => key)
      .sort();
  const keysA = present(a);
  const keysB = present(b);
  if (keysA.length !== keysB.length || keysA.some((key, index) => key !== keysB[index])) return false;
  return keysA.every((key) => sameJson((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

const isEmpty = (list: readonly unknown[] | undefined): boolean => list === undefined || list.length === 0;

function isSingleBlockScope(scope: TaskScope, documentId: string, blockId: string): boolean {
  const { discoveryScope: discovery, readScope: read, writeScope: write, actionScope: action } = scope;
  return (
    scope.level === "blocks" &&
    isEmpty(discovery.collectionIds) &&
    discovery.query === undefined &&
    discovery.maxResults === undefined &&
    read.noteIds.length === 1 &&
    read.noteIds[0] === documentId &&
    read.blockIds.length === 1 &&
    read.blockIds[0] === blockId &&
    isEmpty(read.sourceFileIds) &&
    read.frozenDocuments.length === 1 &&
    read.frozenDocuments[0]!.documentId === documentId &&
    read.frozenBlocks.length === 1 &&
    read.frozenBlocks[0]!.blockId === blockId &&
    isEmpty(read.frozenSourceFiles) &&
    write.noteIds.length === 1 &&
    write.noteIds[0] === documentId &&
    write.blockIds.length === 1 &&
    write.blockIds[0] === blockId &&
    !write.allowCreateDraft &&
    !write.allowInsertAdjacent &&
    write.insertAfterBlockId === undefined &&
    !action.allowRename &&
    !action.allowMove &&
    !action.allowArchive &&
    !action.allowDelete &&
    !action.allowLargeDelete
  );
}

/** The inline review of a detail, or null when it does not qualify. */
export function inlineReviewModel(detail: AgentTaskDetail): InlineReview | null {
  const { task } = detail;
  if (task.origin.kind !== "gateway" || task.entryPoint !== "inline" || task.status !== "awaitingReview") return null;
  const documentId = task.primaryDocumentId;
  if (documentId === undefined || task.currentProposalId === undefined) return null;
  if (!isEmpty(detail.sourceFiles) || !isEmpty(detail.citations)) return null;
  const entry = currentProposal(detail);
  if (!entry) return null;
  const { proposal } = entry;
  if (proposal.documentId !== documentId || entry.taskAttempt !== task.attempt) return null;
  if (!sameJson(proposal.taskScope, task.scope)) return null;
  if (proposal.operations.length !== 1 || proposal.diff.length !== 1) return null;
  const operation = proposal.operations[0]!;
  const diff = proposal.diff[0]!;
  if (operation.operation !== "replace_block") return null;
  if (diff.before === diff.after || diff.beforeKind !== diff.afterKind) return null;
  if (operation.block_id !== diff.blockId) return null;
  const frozen = task.scope.readScope.frozenBlocks[0];
  if (!frozen || operation.expected_hash !== frozen.contentHash) return null;
  if (operation.replacement.kind !== diff.afterKind || operation.replacement.content !== diff.after) return null;
  if (!isSingleBlockScope(task.scope, documentId, operation.block_id)) return null;
  return {
    taskId: task.id,
    documentId,
    proposalId: proposal.id,
    baseRevision: proposal.baseRevision,
    blockId: operation.block_id,
    instruction: task.scope.instruction ?? "",
    before: diff.before,
    after: diff.after,
    kind: diff.afterKind,
  };
}

const kComplexKinds: ReadonlySet<string> = new Set(["table", "codeBlock", "image", "fileReference", "thematicBreak"]);

function inlinesArePlainText(inlines: unknown): boolean {
  if (!Array.isArray(inlines)) return false;
  return inlines.every((item) => {
    if (typeof item !== "object" || item === null) return false;
    const node = (item as { node?: { kind?: unknown } }).node;
    if (!node || node.kind !== "text") return false;
    const children = (item as { children?: unknown }).children;
    return children === undefined || (Array.isArray(children) && children.length === 0);
  });
}

/** A block whose text a word diff would misrepresent. */
export function isComplexBlock(block: Pick<Block, "kind" | "content" | "markdownSource"> & { readonly body?: unknown }): boolean {
  if (kComplexKinds.has(block.kind)) return true;
  if (block.markdownSource !== undefined && block.markdownSource !== block.content) return true;
  const body = block.body as { kind?: unknown; inlines?: unknown } | undefined | null;
  if (body === undefined || body === null) return false;
  return body.kind !== "inlineContent" || !inlinesArePlainText(body.inlines);
}
