// The records the workspace commands answer, as the main window reads them.

// The records are generated from the command contract (desktop/commands/commands.contract).
export type {
  BatchMutationResult,
  Block,
  BootstrapData,
  DocumentShareState,
  DocumentStatus,
  DocumentSummary,
  KeptCopy,
  MutationResult,
  Notebook,
  PendingMarkdownOpenBatch,
  PendingMarkdownOpenResult,
  QuickCapturePendingUpdate,
  WorkspaceDocument,
  WorkspaceSearchResult,
} from "../client/generated/commandContract";
import type { DocumentSummary, WorkspaceDocument } from "../client/generated/commandContract";

export type SaveState = "saved" | "saving" | "dirty" | "error";

/** The summary fields of a document, copied from the full record. */
export function summaryOf(document: WorkspaceDocument): DocumentSummary {
  const summary: {
    -readonly [K in keyof DocumentSummary]: DocumentSummary[K];
  } = {
    id: document.id,
    workspaceId: document.workspaceId,
    title: document.title,
    revision: document.revision,
    status: document.status,
    isFavorite: document.isFavorite,
    updatedAt: document.updatedAt,
  };
  if (document.parentDocumentId !== undefined) summary.parentDocumentId = document.parentDocumentId;
  if (document.notebookId !== undefined) summary.notebookId = document.notebookId;
  return summary;
}

/** Newest first; `updatedAt` compares as text. */
export function byUpdatedAtDescending(a: { updatedAt: string }, b: { updatedAt: string }): number {
  return a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0;
}
