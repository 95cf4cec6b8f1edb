// The changes of a pending proposal laid out after the blocks they follow,
// for the review inside the document.

import type { Block } from "../types";
import { isComplexBlock } from "./inlineReviewModel";
import { currentProposal, type AgentTaskDetail, type PatchOperation } from "./taskTypes";
import { wordDiff, type DiffPart } from "./wordDiff";

export type ProjectedChange =
  | { readonly kind: "insert"; readonly blockId: string; readonly markdown: string }
  | {
      readonly kind: "replace";
      readonly blockId: string;
      readonly before: string;
      readonly after: string;
      readonly beforeKind: string;
      readonly afterKind: string;
      /** Null: show the old text struck through, then the new one. */
      readonly parts: readonly DiffPart[] | null;
    }
  | { readonly kind: "delete"; readonly blockId: string; readonly before: string };

export interface ProposalProjection {
  readonly taskId: string;
  readonly proposalId: string;
  /** Anchor block id → its changes, in the order the anchors first appear. */
  readonly groups: ReadonlyMap<string, readonly ProjectedChange[]>;
  readonly firstAnchor: string | null;
  readonly replacedBlockIds: ReadonlySet<string>;
  readonly stale: boolean;
}

/** The task reviewed in the document: the shown task if it qualifies, else the first that does. */
export function reviewedTask(
  list: readonly AgentTaskDetail[],
  shownTaskId: string | null,
  openDocumentId: string | null,
): AgentTaskDetail | null {
  if (openDocumentId === null) return null;
  const qualifies = (detail: AgentTaskDetail): boolean =>
    detail.task.taskPurpose === "edit" &&
    detail.task.primaryDocumentId === openDocumentId &&
    detail.task.status === "awaitingReview" &&
    currentProposal(detail) !== null;
  const shown = shownTaskId === null ? undefined : list.find((detail) => detail.task.id === shownTaskId);
  if (shown && qualifies(shown)) return shown;
  return list.find(qualifies) ?? null;
}

function insertedMarkdown(block: Extract<PatchOperation, { operation: "insert_block" }>["block"]): string {
  return block.markdownSource ?? block.content ?? "";
}

export function proposalProjection(
  detail: AgentTaskDetail,
  openDocument: { readonly revision: number; readonly blocks: readonly Block[] },
): ProposalProjection | null {
  const entry = currentProposal(detail);
  if (!entry) return null;
  const { proposal } = entry;
  const current = proposal.baseRevision === openDocument.revision;
  const blocks = new Map(openDocument.blocks.map((block) => [block.id, block]));
  const groups = new Map<string, ProjectedChange[]>();
  const replaced = new Set<string>();
  const insertedAnchor = new Map<string, string>();
  const add = (anchor: string, change: ProjectedChange): void => {
    const group = groups.get(anchor);
    if (group) group.push(change);
    else groups.set(anchor, [change]);
  };
  for (const operation of proposal.operations) {
    if (operation.operation === "insert_block") {
      const after = operation.after_block_id;
      const anchor = after === undefined ? "" : (insertedAnchor.get(after) ?? after);
      insertedAnchor.set(operation.block.id, anchor);
      add(anchor, { kind: "insert", blockId: operation.block.id, markdown: insertedMarkdown(operation.block) });
    } else if (operation.operation === "replace_block") {
      replaced.add(operation.block_id);
      const diff = proposal.diff.find((item) => item.blockId === operation.block_id);
      if (!diff) continue;
      const block = current ? blocks.get(operation.block_id) : undefined;
      const before = current && block ? (block.markdownSource ?? block.content) : diff.before;
      const after = operation.replacement.markdownSource ?? operation.replacement.content;
      const oldComplex = current && block ? isComplexBlock(block) : isComplexBlock({ kind: diff.beforeKind, content: before });
      const plain = diff.beforeKind === diff.afterKind && !isComplexBlock(operation.replacement) && !oldComplex;
      add(operation.block_id, {
        kind: "replace",
        blockId: operation.block_id,
        before,
        after,
        beforeKind: diff.beforeKind,
        afterKind: diff.afterKind,
        parts: plain ? wordDiff(before, after) : null,
      });
    } else if (operation.operation === "delete_block") {
      replaced.add(operation.block_id);
      const diff = proposal.diff.find((item) => item.blockId === operation.block_id);
      if (diff) add(operation.block_id, { kind: "delete", blockId: operation.block_id, before: diff.before });
    }
  }
  let firstAnchor: string | null = null;
  for (const anchor of groups.keys()) {
    if (anchor !== "") {
      firstAnchor = anchor;
      break;
    }
  }
  return {
    taskId: detail.task.id,
    proposalId: proposal.id,
    groups,
    firstAnchor,
    replacedBlockIds: replaced,
    stale: !current,
  };
}
