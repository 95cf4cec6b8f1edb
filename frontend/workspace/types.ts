// The records the workspace commands answer, as the main window reads them.

export type DocumentStatus = "active" | "archived" | "deleted";

export interface Block {
  readonly id: string;
  readonly kind: string;
  readonly content: string;
  readonly contentHash?: string;
  readonly markdownSource?: string;
  readonly properties?: Readonly<Record<string, unknown>>;
  readonly version?: number;
  readonly originalMarkdown?: string;
  readonly body?: { readonly kind: string; readonly language?: string; readonly text?: string };
}

export interface DocumentSummary {
  readonly id: string;
  readonly workspaceId: string;
  readonly parentDocumentId?: string;
  readonly notebookId?: string;
  readonly title: string;
  readonly revision: number;
  readonly status: DocumentStatus;
  readonly isFavorite: boolean;
  /** RFC 3339 text; lists compare it as text. */
  readonly updatedAt: string;
}

export interface WorkspaceDocument extends DocumentSummary {
  readonly blocks: readonly Block[];
  readonly createdAt?: string;
}

export interface Notebook {
  readonly id: string;
  readonly name: string;
  readonly deletedAt?: string;
}

export interface BootstrapData {
  readonly workspace: { readonly id: string };
  readonly notebooks: readonly Notebook[];
  readonly documents: readonly DocumentSummary[];
  readonly lirraDocumentIds: readonly string[];
  readonly unreadLirraDocumentIds: readonly string[];
  readonly sharedDocumentIds: readonly string[];
  readonly activeDocument: WorkspaceDocument;
}

export interface MutationResult {
  readonly document: WorkspaceDocument;
  readonly changeId: string;
  readonly focusBlockId?: string;
}

export interface BatchMutationResult {
  readonly results: readonly MutationResult[];
}

export interface DocumentShareState {
  readonly documentId: string;
  readonly status: "active" | "revoked";
  readonly url?: string;
  readonly publishedRevision: number;
  readonly publishedAt?: string;
  readonly hasUnpublishedChanges: boolean;
}

export interface WorkspaceSearchResult {
  readonly kind: "document" | "source";
  readonly documentId?: string;
  readonly blockId?: string;
  readonly sourceFileId?: string;
  readonly sourceChunkId?: string;
  readonly title: string;
  readonly location: string;
  readonly excerpt: string;
  readonly updatedAt: string;
}

export interface PendingMarkdownOpenResult {
  readonly document?: WorkspaceDocument;
  readonly fileName: string;
  readonly error?: string;
}

export interface PendingMarkdownOpenBatch {
  readonly batchId: string;
  readonly workspaceId: string;
  readonly results: readonly PendingMarkdownOpenResult[];
}

export interface QuickCapturePendingUpdate {
  readonly documentId: string;
  readonly documentRevision: number;
  readonly latestUndoableChangeId?: string;
}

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
