// WorkspaceCommandClient: one method per workspace command. Each method sends
// the command named after it in snake case, with an argument object whose
// keys are exactly its parameter names. The few methods that decide something
// themselves say so.
//
// A command declared in the command contract (desktop/commands/commands.contract)
// goes through `call`: its arguments are typed and its answer is decoded
// against its declared shape before the method answers it; the source import
// sends a raw body through invokeCommand and decodes its answer the same way.

import { callCommand, decodeCommandAnswer, invokeCommand } from "./invoke";
import type { CommandAnswers, CommandArguments, CommandName } from "./generated/commandContract";
import type { LocalAgentPermission } from "./localAgentReplies";
import { localAgentIntegrationsClient } from "./settingsClients";
import { encodeCreateSourceFileBody } from "./sourceFileBody";

type Id = string;

function call<N extends CommandName>(command: N, argument: CommandArguments[N]): Promise<CommandAnswers[N]> {
  return callCommand(command, argument);
}

/** The preflight answer's fields that a resource task is started from. */
export interface DocumentAgentPreflight {
  readonly proposedTaskId: string;
  readonly frozenAt: string;
  readonly expectedRevision: number;
  readonly anchor: { readonly blockId: string; readonly hash: string };
  readonly retrievalPolicy: string;
  readonly coverageSchema?: unknown;
  readonly deliveryMode?: string;
  readonly scopeHash: string;
  readonly selectionHash: string;
  readonly manifestHash: string;
}

export const workspaceCommandClient = {
  // Workspace and documents.
  /** The only method whose name differs from its command. */
  bootstrap: () => call("bootstrap_workspace", {}),
  getDocument: (documentId: Id) => call("get_document", { documentId }),
  openDocument: (documentId: Id) => call("open_document", { documentId }),
  searchWorkspace: (query: string, limit?: number | null) => call("search_workspace", { query, limit }),
  /** Without a notebook the key is left out and the document is filed nowhere. */
  createDocument: (title: string, notebookId?: Id | null) => call("create_document", { title, notebookId }),
  /** `expectedTitle`: the title the new one was typed from; a title changed meanwhile refuses the rename. */
  renameDocument: (documentId: Id, title: string, expectedTitle?: string) =>
    call("rename_document", expectedTitle === undefined ? { documentId, title } : { documentId, title, expectedTitle }),
  setDocumentFavorite: (documentId: Id, favorite: boolean) => call("set_document_favorite", { documentId, favorite }),
  archiveDocument: (documentId: Id) => call("archive_document", { documentId }),
  deleteDocument: (documentId: Id) => call("delete_document", { documentId }),
  restoreDocument: (documentId: Id) => call("restore_document", { documentId }),
  archiveDocuments: (documentIds: readonly Id[]) => call("archive_documents", { documentIds }),
  deleteDocuments: (documentIds: readonly Id[]) => call("delete_documents", { documentIds }),
  restoreDocuments: (documentIds: readonly Id[]) => call("restore_documents", { documentIds }),
  purgeDocuments: (documentIds: readonly Id[]) => call("purge_documents", { documentIds }),
  acknowledgeKeptCopies: (copyIds: readonly Id[]) => call("acknowledge_kept_copies", { copyIds }),
  undoChange: (documentId: Id, changeId: Id) => call("undo_change", { documentId, changeId }),
  importMarkdown: (title: string, markdown: string) => call("import_markdown", { title, markdown }),
  importPendingMarkdownFiles: (expectedWorkspaceId: Id) => call("import_pending_markdown_files", { expectedWorkspaceId }),
  acknowledgePendingMarkdownFiles: (batchId: Id, expectedWorkspaceId: Id) =>
    call("acknowledge_pending_markdown_files", { batchId, expectedWorkspaceId }),
  /**
   * What the window has not stored as the application ends, replacing what it handed over before:
   * the native side strikes off each text the store takes and keeps the rest for the next opening.
   */
  keepUnsavedTexts: (texts: CommandArguments["keep_unsaved_texts"]) => call("keep_unsaved_texts", texts),
  /** `diagramAssets` defaults to an empty list. */
  exportDocument: (documentId: Id, expectedRevision: number, format: string, diagramAssets: readonly unknown[] = []) =>
    call("export_document", { documentId, expectedRevision, format, diagramAssets }),

  // Notebooks.
  createNotebook: (name: string) => call("create_notebook", { name }),
  renameNotebook: (notebookId: Id, name: string) => call("rename_notebook", { notebookId, name }),
  deleteNotebook: (notebookId: Id) => call("delete_notebook", { notebookId }),
  moveDocumentsToNotebook: (documentIds: readonly Id[], notebookId?: Id | null) =>
    call("move_documents_to_notebook", { documentIds, notebookId }),

  // Public shares.
  getDocumentShare: (documentId: Id) => call("get_document_share", { documentId }),
  publishDocumentShare: (documentId: Id, expectedUserId: Id) => call("publish_document_share", { documentId, expectedUserId }),
  revokeDocumentShare: (documentId: Id, expectedUserId: Id) => call("revoke_document_share", { documentId, expectedUserId }),
  revokeDocumentShares: (documentIds: readonly Id[], expectedUserId: Id) => call("revoke_document_shares", { documentIds, expectedUserId }),

  // Block editing.
  updateBlock: (documentId: Id, blockId: Id, content: string, expectedHash: string) =>
    call("update_block", { documentId, blockId, content, expectedHash }),
  /** A block of `kind` after `afterBlockId`, or at the document's start (null for both). */
  insertBlock: (documentId: Id, afterBlockId: Id | null, expectedAfterHash: string | null, expectedRevision: number, kind: string) =>
    call("insert_block", { documentId, afterBlockId, expectedAfterHash, expectedRevision, kind }),
  insertMermaidBlock: (documentId: Id, afterBlockId: Id, expectedAfterHash: string, expectedRevision: number) =>
    call("insert_mermaid_block", { documentId, afterBlockId, expectedAfterHash, expectedRevision }),
  insertDocumentImage: (documentId: Id, afterBlockId: Id, expectedAfterHash: string, expectedRevision: number) =>
    call("insert_document_image", { documentId, afterBlockId, expectedAfterHash, expectedRevision }),
  readDocumentImage: (documentId: Id, attachmentId: Id) => call("read_document_image", { documentId, attachmentId }),
  /** The files another application's last drag over the window offered (the page never sees their URIs). */
  listDroppedFiles: () => call("list_dropped_files", {}),
  /** One of those files, a Markdown file to import, read by the native side. */
  readDroppedFile: (uri: string) => call("read_dropped_file", { uri }),
  deleteBlock: (documentId: Id, blockId: Id, expectedHash: string, expectedRevision: number) =>
    call("delete_block", { documentId, blockId, expectedHash, expectedRevision }),
  cutBlocks: (
    documentId: Id,
    selectedBlockIds: readonly Id[],
    selectedExpectedHashes: readonly string[],
    beforeContent: string,
    afterContent: string,
    replacement: unknown,
    expectedRevision: number,
  ) =>
    call("cut_blocks", {
      documentId,
      selectedBlockIds,
      selectedExpectedHashes,
      beforeContent,
      afterContent,
      replacement,
      expectedRevision,
    }),
  splitBlock: (documentId: Id, blockId: Id, beforeContent: string, afterContent: string, expectedHash: string, expectedRevision: number) =>
    call("split_block", { documentId, blockId, beforeContent, afterContent, expectedHash, expectedRevision }),
  pasteMarkdown: (
    documentId: Id,
    blockId: Id,
    beforeContent: string,
    markdown: string,
    afterContent: string,
    expectedHash: string,
    expectedRevision: number,
  ) =>
    call("paste_markdown", {
      documentId,
      blockId,
      beforeContent,
      markdown,
      afterContent,
      expectedHash,
      expectedRevision,
    }),
  mergeBlockBackward: (
    documentId: Id,
    blockId: Id,
    previousBlockId: Id,
    currentContent: string,
    expectedHash: string,
    previousExpectedHash: string,
    expectedRevision: number,
  ) =>
    call("merge_block_backward", {
      documentId,
      blockId,
      previousBlockId,
      currentContent,
      expectedHash,
      previousExpectedHash,
      expectedRevision,
    }),
  moveBlock: (documentId: Id, blockId: Id, expectedHash: string, targetIndex: number, expectedRevision: number) =>
    call("move_block", { documentId, blockId, expectedHash, targetIndex, expectedRevision }),
  applyEditorCommand: (documentId: Id, selection: unknown, editorCommand: unknown, expectedRevision: number) =>
    call("apply_editor_command", { documentId, selection, editorCommand, expectedRevision }),
  setTodoChecked: (documentId: Id, blockId: Id, content: string, checked: boolean, expectedHash: string, expectedRevision: number) =>
    call("set_todo_checked", { documentId, blockId, content, checked, expectedHash, expectedRevision }),

  // Quick capture.
  quickCaptureStatus: () => call("quick_capture_status", {}),
  peekQuickCaptureUpdate: () => call("peek_quick_capture_update", {}),
  ackQuickCaptureUpdate: (documentId: Id, documentRevision: number) => call("ack_quick_capture_update", { documentId, documentRevision }),
  focusQuickCapture: () => call("focus_quick_capture", {}),
  openQuickCapture: () => call("open_quick_capture", {}),
  preloadQuickCapture: () => call("preload_quick_capture", {}),
  quickCaptureRendererReady: () => call("quick_capture_renderer_ready", {}),
  dismissQuickCapture: (preserveSession: boolean) => call("dismiss_quick_capture", { preserveSession }),
  /** The quick-capture page leaves `sourceApplication` out; the native side determines it. */
  saveQuickCapture: (captureId: Id, kind: string, content: string, capturedAt: string, sourceApplication?: string) =>
    call("save_quick_capture", { captureId, kind, content, capturedAt, sourceApplication }),

  // Sources.
  listUnboundSourceFiles: () => call("list_unbound_source_files", {}),
  listWorkspaceKnowledgeSources: () => call("list_workspace_knowledge_sources", {}),
  listDocumentSourceFiles: (documentId: Id) => call("list_document_source_files", { documentId }),
  getSourceLocator: (sourceFileId: Id, sourceChunkId?: Id | null) => call("get_source_locator", { sourceFileId, sourceChunkId }),
  /** Sends a raw body instead of an argument object. */
  createSourceFile: (fileName: string, mediaType: string, bytes: Uint8Array | ArrayBuffer, modifiedAtMillis: number | null | undefined) =>
    invokeCommand(
      "create_source_file",
      encodeCreateSourceFileBody({ fileName, mediaType, modifiedAtMillis: modifiedAtMillis ?? null }, bytes),
    ).then((answer) => decodeCommandAnswer("create_source_file", answer)),
  parseSourceFile: (sourceFileId: Id) => call("parse_source_file", { sourceFileId }),
  promoteSourceFile: (sourceFileId: Id) => call("promote_source_file", { sourceFileId }),
  deleteSourceFile: (sourceFileId: Id) => call("delete_source_file", { sourceFileId }),
  removeWorkspaceKnowledgeSource: (sourceFileId: Id) => call("remove_workspace_knowledge_source", { sourceFileId }),

  // Cloud library.
  getCloudLibraryOverview: () => call("get_cloud_library_overview", {}),
  provisionCloudIntegration: () => call("provision_cloud_integration", {}),
  queueCloudMirrorUpload: (sourceFileId: Id, tenantId: Id) => call("queue_cloud_mirror_upload", { sourceFileId, tenantId }),
  processCloudMirrorOutbox: () => call("process_cloud_mirror_outbox", {}),
  listCloudDocuments: (tenantId: Id) => call("list_cloud_documents", { tenantId }),

  // Tasks.
  /** Without a document the key is left out and the whole workspace is listed. */
  listTasks: (documentId?: Id) => call("list_tasks", { documentId }),
  getTask: (taskId: Id) => call("get_task", { taskId }),
  deleteAgentSession: (taskId: Id) => call("delete_agent_session", { taskId }),
  startBlockTask: (documentId: Id, selection: unknown, instruction: string, sourceFileIds: readonly Id[], readMode?: string) =>
    call("start_block_task", { documentId, selection, instruction, sourceFileIds, readMode }),
  startConversationTask: (documentId: Id, selection: unknown, instruction: string, sourceFileIds: readonly Id[], readMode?: string) =>
    call("start_conversation_task", { documentId, selection, instruction, sourceFileIds, readMode }),
  startIntentTask: (documentId: Id, selection: unknown, instruction: string, sourceFileIds: readonly Id[], readMode?: string) =>
    call("start_intent_task", { documentId, selection, instruction, sourceFileIds, readMode }),
  createAnswerInsertTask: (
    conversationTaskId: Id,
    messageId: Id,
    documentId: Id,
    expectedRevision: number,
    anchorBlockId: Id,
    expectedAnchorHash: string,
  ) =>
    call("create_answer_insert_task", {
      conversationTaskId,
      messageId,
      documentId,
      expectedRevision,
      anchorBlockId,
      expectedAnchorHash,
    }),
  createTaskResultDocument: (taskId: Id, result: unknown) => call("create_task_result_document", { taskId, result }),
  planDocumentTask: (documentId: Id, instruction: string, preferredAnchorBlockId?: Id | null) =>
    call("plan_document_task", { documentId, instruction, preferredAnchorBlockId }),
  /** `deliveryMode` defaults to "answer". */
  preflightDocumentAgentTask: (
    documentId: Id,
    instruction: string,
    preferredAnchorBlockId: Id | null | undefined,
    sourceFileIds: readonly Id[],
    retrievalPolicy: string,
    coverageSchema?: unknown,
    deliveryMode = "answer",
  ) =>
    call("preflight_document_agent_task", {
      documentId,
      instruction,
      preferredAnchorBlockId,
      sourceFileIds,
      retrievalPolicy,
      coverageSchema,
      deliveryMode,
    }),
  preflightFailedDocumentAgentTask: (taskId: Id) => call("preflight_failed_document_agent_task", { taskId }),
  startDocumentTask: (
    documentId: Id,
    instruction: string,
    expectedRevision: number,
    anchorBlockId: Id,
    expectedAnchorHash: string,
    sourceFileIds: readonly Id[],
    readMode?: string,
  ) =>
    call("start_document_task", {
      documentId,
      instruction,
      expectedRevision,
      anchorBlockId,
      expectedAnchorHash,
      sourceFileIds,
      readMode,
    }),
  /** Flattens the preflight answer into the command's arguments. */
  startDocumentAgentResourceTask: (documentId: Id, instruction: string, sourceFileIds: readonly Id[], preflight: DocumentAgentPreflight) =>
    call("start_document_agent_resource_task", {
      proposedTaskId: preflight.proposedTaskId,
      frozenAt: preflight.frozenAt,
      documentId,
      instruction,
      expectedRevision: preflight.expectedRevision,
      anchorBlockId: preflight.anchor.blockId,
      expectedAnchorHash: preflight.anchor.hash,
      sourceFileIds,
      retrievalPolicy: preflight.retrievalPolicy,
      coverageSchema: preflight.coverageSchema,
      deliveryMode: preflight.deliveryMode,
      expectedScopeHash: preflight.scopeHash,
      expectedSelectionHash: preflight.selectionHash,
      expectedManifestHash: preflight.manifestHash,
    }),
  startWorkspaceTask: (instruction: string, sourceDocumentIds: readonly Id[], outputTitle?: string | null, discovery?: unknown) =>
    call("start_workspace_task", { instruction, sourceDocumentIds, outputTitle, discovery }),
  discoverWorkspaceTaskCandidates: (query: string) => call("discover_workspace_task_candidates", { query }),
  continueTask: (taskId: Id, instruction: string) => call("continue_task", { taskId, instruction }),
  retryTask: (taskId: Id) => call("retry_task", { taskId }),
  resumeDocumentAgentTask: (taskId: Id) => call("resume_document_agent_task", { taskId }),
  cancelTask: (taskId: Id) => call("cancel_task", { taskId }),
  approveAgentScopeRequest: (taskId: Id, anchorBlockId?: Id | null) => call("approve_agent_scope_request", { taskId, anchorBlockId }),
  answerAgentScopeRequest: (taskId: Id) => call("answer_agent_scope_request", { taskId }),
  cancelAgentScopeRequest: (taskId: Id) => call("cancel_agent_scope_request", { taskId }),
  finishConversationTask: (taskId: Id) => call("finish_conversation_task", { taskId }),
  acceptTaskProposal: (taskId: Id, proposalId: Id) => call("accept_task_proposal", { taskId, proposalId }),
  rejectTaskProposal: (taskId: Id, proposalId: Id) => call("reject_task_proposal", { taskId, proposalId }),

  // Local agents.
  listLocalAgentIntegrations: () => localAgentIntegrationsClient.list(),
  createLocalAgentIntegration: (label: string, permission: LocalAgentPermission) => localAgentIntegrationsClient.create(label, permission),
  revokeLocalAgentIntegration: (integrationId: Id) => localAgentIntegrationsClient.revoke(integrationId),
  /** Without a document the key is left out and the whole workspace is listed. */
  listExternalAgentTasks: (documentId?: Id) => call("list_external_agent_tasks", { documentId }),
  getExternalAgentTask: (taskId: Id) => call("get_external_agent_task", { taskId }),
  acceptExternalAgentProposal: (taskId: Id, proposalId: Id) => call("accept_external_agent_proposal", { taskId, proposalId }),
  rejectExternalAgentProposal: (taskId: Id, proposalId: Id) => call("reject_external_agent_proposal", { taskId, proposalId }),
} as const;

export type WorkspaceCommandClient = typeof workspaceCommandClient;
