// Small task details for the agent tests: a single-block inline rewrite that
// qualifies for inline review, and helpers to vary it.

import type { AgentTaskDetail, DocumentAgentPreflightReply, TaskScope } from "../../../workspace/agent/taskTypes";
import type { WorkspaceDocument } from "../../../workspace/types";
import type { RawJson } from "../../support/rawJson";
import { fixtureBlock, fixtureDocument } from "../../support/recordFixtures";

export const kDocumentId = "doc-1";
export const kBlockId = "11111111-2222-4333-8444-555555555555";

/** The open document the store and screen tests share: two paragraphs, the first the rewrite's target. */
export const openDocument: WorkspaceDocument = fixtureDocument({
  id: kDocumentId,
  title: "文档",
  revision: 7,
  updatedAt: "2026-12-14T09:00:00Z",
  blocks: [
    fixtureBlock({ id: kBlockId, content: "这是一个很长的句子。", contentHash: "hash-a" }),
    fixtureBlock({ id: "b2", content: "第二段", contentHash: "hash-b" }),
  ],
});

export function singleBlockScope(): TaskScope {
  return {
    taskId: "task-1",
    instruction: "把这句改短",
    level: "blocks",
    discoveryScope: { collectionIds: [] },
    readScope: {
      noteIds: [kDocumentId],
      blockIds: [kBlockId],
      sourceFileIds: [],
      frozenDocuments: [{ documentId: kDocumentId, revision: 7 }],
      frozenBlocks: [{ blockId: kBlockId, version: 1, contentHash: "hash-a" }],
      mode: "relevant",
      frozenAt: "2026-12-14T09:00:00Z",
    },
    writeScope: { noteIds: [kDocumentId], blockIds: [kBlockId], allowCreateDraft: false, allowInsertAdjacent: false },
    actionScope: { allowRename: false, allowMove: false, allowArchive: false, allowDelete: false, allowLargeDelete: false },
  };
}

export function inlineRewrite(): AgentTaskDetail {
  return {
    task: {
      id: "task-1",
      workspaceId: "w1",
      executionMode: "fastEdit",
      createdAt: "2026-12-14T10:00:00Z",
      status: "awaitingReview",
      attempt: 1,
      origin: { kind: "gateway" },
      taskPurpose: "edit",
      entryPoint: "inline",
      currentProposalId: "proposal-1",
      primaryDocumentId: kDocumentId,
      scopeHash: "scopehash",
      updatedAt: "2026-12-14T10:00:00Z",
      scope: singleBlockScope(),
    },
    messages: [],
    proposals: [
      {
        status: "pending",
        taskAttempt: 1,
        proposal: {
          id: "proposal-1",
          documentId: kDocumentId,
          baseRevision: 7,
          createdAt: "2026-12-14T10:00:00Z",
          // The stored scope as the native side answers it: an optional key as null.
          taskScope: { ...singleBlockScope(), discoveryScope: { collectionIds: [], query: null as unknown as undefined } },
          operations: [
            {
              operation: "replace_block",
              block_id: kBlockId,
              expected_hash: "hash-a",
              replacement: { kind: "paragraph", content: "短句。", properties: {} },
            },
          ],
          diff: [{ blockId: kBlockId, before: "这是一个很长的句子。", after: "短句。", beforeKind: "paragraph", afterKind: "paragraph" }],
        },
      },
    ],
  };
}

/** A deep copy of `value` changed by `edit`. */
export function varied<T>(value: T, edit: (copy: RawJson) => void): T {
  const copy = structuredClone(value);
  edit(copy);
  return copy;
}

/** A document agent preflight answer for the given strategy ("coverage_first" needs a confirmation). */
export function preflight(strategy: string): DocumentAgentPreflightReply {
  return {
    strategy,
    proposedTaskId: "proposed-1",
    frozenAt: "2026-12-14T10:00:00Z",
    expectedRevision: 7,
    anchor: { blockId: "b2", version: 1, hash: "hash-b", kind: "paragraph" },
    retrievalPolicy: strategy === "coverage_first" ? "coverageFirst" : "searchFirst",
    coverageSchema: strategy === "coverage_first" ? { id: "document-qa-v1", version: 1 } : null,
    deliveryMode: "answer",
    scopeHash: "scope-h",
    selectionHash: "selection-h",
    manifestHash: "manifest-h",
    totalUnitCount: 12,
    totalFragmentCount: 40,
    plannedModelCalls: 3,
    worstCaseModelCalls: 5,
    estimatedDurationSeconds: 30,
    worstCaseDurationSeconds: 200,
    readBlockCount: 2,
    anchors: [{ blockId: "b2", version: 1, hash: "hash-b", kind: "paragraph" }],
    operation: "insertAfter",
    requiresConfirmation: strategy === "coverage_first",
    resources: [],
    totalTextUtf8Bytes: 4000,
    quotaSufficient: true,
    maxModelCalls: 8,
    maxToolCalls: 64,
    runtimeEnabled: true,
  };
}
