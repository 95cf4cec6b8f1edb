// The proposals of external agents that wait for the person: read from the
// task details the native side lists, keeping only the tasks awaiting review
// whose current proposal is pending. A detail that does not have the expected
// shape is left out rather than shown half.

import { isPlainObject, type JsonObject } from "../../client/replyChecks";

export interface ExternalProposalChange {
  readonly blockId: string;
  readonly before: string;
  readonly after: string;
}

export interface ExternalProposalItem {
  readonly taskId: string;
  readonly proposalId: string;
  readonly documentId: string;
  /** The integration's label, as the task's origin recorded it. */
  readonly agentLabel: string;
  readonly instruction: string;
  readonly changes: readonly ExternalProposalChange[];
}

function text(object: JsonObject, key: string): string | null {
  const value = object[key];
  return typeof value === "string" ? value : null;
}

function changesOf(proposal: JsonObject): ExternalProposalChange[] | null {
  const diff = proposal.diff;
  if (!Array.isArray(diff)) return null;
  const changes: ExternalProposalChange[] = [];
  for (const entry of diff) {
    if (!isPlainObject(entry)) return null;
    const blockId = text(entry, "blockId");
    const before = text(entry, "before");
    const after = text(entry, "after");
    if (blockId === null || before === null || after === null) return null;
    changes.push({ blockId, before, after });
  }
  return changes;
}

function itemOf(detail: unknown): ExternalProposalItem | null {
  if (!isPlainObject(detail) || !isPlainObject(detail.task) || !Array.isArray(detail.proposals)) return null;
  const task = detail.task;
  const origin = task.origin;
  if (!isPlainObject(origin) || origin.kind !== "externalAgent") return null;
  if (task.status !== "awaitingReview") return null;
  const taskId = text(task, "id");
  const proposalId = text(task, "currentProposalId");
  const agentLabel = text(origin, "label");
  const instruction = isPlainObject(task.scope) ? text(task.scope, "instruction") : null;
  if (taskId === null || proposalId === null || agentLabel === null || instruction === null) return null;
  for (const record of detail.proposals) {
    if (!isPlainObject(record) || record.status !== "pending" || !isPlainObject(record.proposal)) continue;
    if (record.proposal.id !== proposalId) continue;
    const documentId = text(record.proposal, "documentId");
    const changes = changesOf(record.proposal);
    if (documentId === null || changes === null) return null;
    return { taskId, proposalId, documentId, agentLabel, instruction, changes };
  }
  return null;
}

/** The pending proposals among the listed details, in the order listed. */
export function pendingExternalProposals(details: unknown): ExternalProposalItem[] {
  if (!Array.isArray(details)) return [];
  return details.map(itemOf).filter((item): item is ExternalProposalItem => item !== null);
}
