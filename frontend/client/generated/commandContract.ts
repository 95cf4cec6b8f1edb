// Generated from desktop/commands/commands.contract by tools/command_contract/generate_command_contract.py;
// do not edit. The contract test checks that this file is what the schema generates.

import type { Shape } from "../commandShapes";

export type DocumentStatus = "active" | "archived" | "deleted";
export type BlockBody = { readonly kind: "inlineContent"; readonly inlines: readonly unknown[] } | { readonly kind: "codeContent"; readonly text: string; readonly language: string } | { readonly kind: "tableContent"; readonly alignments: readonly unknown[]; readonly rows: readonly (readonly unknown[])[] } | { readonly kind: "mathContent"; readonly source: string } | { readonly kind: "rawContent"; readonly source: string };
export interface Block {
  readonly id: string;
  readonly kind: string;
  readonly content: string;
  readonly properties: Readonly<Record<string, unknown>>;
  readonly version: number;
  readonly contentHash: string;
  readonly originalMarkdown?: string;
  readonly markdownSource?: string;
  readonly body?: BlockBody;
}
export interface BlockContent {
  readonly kind: string;
  readonly content: string;
  readonly properties: Readonly<Record<string, unknown>>;
  readonly originalMarkdown?: string;
  readonly markdownSource?: string;
  readonly body?: BlockBody;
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
  readonly updatedAt: string;
}
export interface WorkspaceDocument {
  readonly id: string;
  readonly workspaceId: string;
  readonly parentDocumentId?: string;
  readonly notebookId?: string;
  readonly title: string;
  readonly revision: number;
  readonly status: DocumentStatus;
  readonly isFavorite: boolean;
  readonly blocks: readonly Block[];
  readonly createdAt: string;
  readonly updatedAt: string;
}
export interface Notebook {
  readonly id: string;
  readonly workspaceId: string;
  readonly name: string;
  readonly createdAt: string;
  readonly updatedAt: string;
  readonly deletedAt?: string;
}
export interface WorkspaceRecord {
  readonly id: string;
  readonly name: string;
  readonly createdAt: string;
  readonly updatedAt: string;
}
export interface DeviceRecord {
  readonly id: string;
  readonly name: string;
  readonly createdAt: string;
  readonly lastSeenAt: string;
}
export interface BootstrapData {
  readonly workspace: WorkspaceRecord;
  readonly device: DeviceRecord;
  readonly notebooks: readonly Notebook[];
  readonly documents: readonly DocumentSummary[];
  readonly lirraDocumentIds: readonly string[];
  readonly unreadLirraDocumentIds: readonly string[];
  readonly sharedDocumentIds: readonly string[];
  readonly activeDocument: WorkspaceDocument;
  readonly inboxDocumentId: string;
  readonly keptCopies: readonly KeptCopy[];
}
export interface KeptCopy {
  readonly copyId: string;
  readonly documentId: string;
  readonly title: string;
  readonly status: "active" | "archived" | "deleted" | "purged";
}
export interface MutationResult {
  readonly document: WorkspaceDocument;
  readonly changeId: string;
  readonly focusBlockId?: string;
}
export interface BatchMutationResult {
  readonly results: readonly MutationResult[];
}
export interface DocumentSummaries {
  readonly documents: readonly DocumentSummary[];
}
export interface NotebookDeletion {
  readonly notebook: Notebook;
  readonly affectedDocumentCount: number;
}
export interface DocumentPurge {
  readonly schemaVersion: number;
  readonly purgeId: string;
  readonly documentId: string;
  readonly purgedAt: string;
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
  readonly latestUndoableChangeId: string | null;
}
export interface DocumentShareState {
  readonly documentId: string;
  readonly status: "active" | "revoked";
  readonly url?: string;
  readonly publishedRevision: number;
  readonly publishedAt: string;
  readonly hasUnpublishedChanges: boolean;
  readonly pending?: "publish" | "withdraw";
}
export interface ExportResult {
  readonly status: "saved" | "cancelled";
  readonly fileName?: string;
}
export interface DroppedFileEntry {
  readonly uri: string;
  readonly fileName: string;
}
export interface DroppedMarkdownFile {
  readonly fileName: string;
  readonly mediaType: string;
  readonly dataBase64: string;
}
export interface DocumentImageData {
  readonly attachmentId: string;
  readonly mediaType: string;
  readonly dataBase64: string;
}
export type SourceFormat = "pdf" | "docx" | "pptx" | "text" | "markdown";
export type SourceLifecycle = "temporary" | "workspace-knowledge";
export type SourceParseStatus = "pending" | "parsing" | "ready" | "failed" | "stale";
export interface SourceFile {
  readonly id: string;
  readonly workspaceId: string;
  readonly fileName: string;
  readonly mediaType: string;
  readonly format: SourceFormat;
  readonly byteSize: number;
  readonly contentHash: string;
  readonly modifiedAt: string;
  readonly lifecycle: SourceLifecycle;
  readonly removedFromLibraryAt?: string;
  readonly parseStatus: SourceParseStatus;
  readonly extractionStrategy?: "direct-context" | "chunked-retrieval" | "per-file-summary";
  readonly parseError?: string;
  readonly localPath: string;
  readonly chunkCount: number;
  readonly chunkSetHash?: string;
  readonly createdAt: string;
  readonly updatedAt: string;
}
export interface SourceChunk {
  readonly id: string;
  readonly sourceFileId: string;
  readonly ordinal: number;
  readonly heading?: string;
  readonly pageNumber?: number;
  readonly text: string;
  readonly contentHash: string;
}
export interface SourceLocator {
  readonly source: SourceFile;
  readonly chunk?: SourceChunk;
  readonly previousChunkId?: string | null;
  readonly nextChunkId?: string | null;
}
export interface CloudMirror {
  readonly sourceFileId: string;
  readonly workspaceId: string;
  readonly tenantId: string;
  readonly cloudDocumentId: string | null;
  readonly contentHash: string;
  readonly state: string;
  readonly cloudContentVersion: number | null;
  readonly lastErrorCode: string | null;
  readonly lastErrorMessage: string | null;
  readonly createdAt: string;
  readonly updatedAt: string;
}
export interface WorkspaceKnowledgeRemoval {
  readonly sourceFileId: string;
  readonly retainedForTaskHistory: boolean;
  readonly retainedForCloudReconciliation: boolean;
  readonly cloudMirror: CloudMirror | null;
}
export interface CloudOrganization {
  readonly id: string;
  readonly name: string;
  readonly role: string;
}
export interface CloudOverview {
  readonly availability: string;
  readonly organizations: readonly CloudOrganization[];
  readonly mirrors: readonly CloudMirror[];
  readonly message: string | null;
}
export interface CloudDocument {
  readonly id: string;
  readonly title: string;
  readonly originalFilename: string;
  readonly mimeType: string;
  readonly sizeBytes: number;
  readonly sha256: string;
  readonly status: string;
  readonly updatedAt: string;
  readonly source: unknown;
}
export interface ClientDebugSettings {
  readonly enabled: boolean;
  readonly logPath: string;
}
export type TaskStatus = "queued" | "running" | "awaitingReview" | "paused" | "completed" | "failed" | "cancelled";
export type EntryPoint = "inline" | "document" | "workspace";
export interface FrozenDocument {
  readonly documentId: string;
  readonly revision: number;
}
export interface FrozenBlock {
  readonly blockId: string;
  readonly version: number;
  readonly contentHash: string;
}
export interface FrozenSourceFile {
  readonly sourceFileId: string;
  readonly contentHash: string;
  readonly chunkCount: number;
  readonly chunkSetHash?: string;
  readonly parseStatus: SourceParseStatus;
}
export interface DiscoveryScope {
  readonly collectionIds: readonly string[];
  readonly query?: string;
  readonly maxResults?: number;
  readonly additionalQueries?: readonly string[];
  readonly candidateNoteIds?: readonly string[];
  readonly initialCandidateNoteIds?: readonly string[];
  readonly pinnedNoteIds?: readonly string[];
  readonly approvedExpansionNoteIds?: readonly string[];
}
export interface ReadScope {
  readonly noteIds: readonly string[];
  readonly blockIds: readonly string[];
  readonly sourceFileIds: readonly string[];
  readonly frozenDocuments: readonly FrozenDocument[];
  readonly frozenBlocks: readonly FrozenBlock[];
  readonly frozenSourceFiles?: readonly FrozenSourceFile[];
  readonly mode: string;
  readonly frozenAt: string;
}
export interface WriteScope {
  readonly noteIds: readonly string[];
  readonly blockIds: readonly string[];
  readonly allowCreateDraft: boolean;
  readonly allowInsertAdjacent: boolean;
  readonly insertAfterBlockId?: string;
}
export interface ActionScope {
  readonly allowRename: boolean;
  readonly allowMove: boolean;
  readonly allowArchive: boolean;
  readonly allowDelete: boolean;
  readonly allowLargeDelete?: boolean;
}
export interface FrozenSelectionBlock {
  readonly blockId: string;
  readonly contentHash: string;
  readonly sourceHash: string;
  readonly sourceLength: number;
  readonly start: number;
  readonly end: number;
}
export interface TaskSelectionSnapshot {
  readonly documentId: string;
  readonly documentRevision: number;
  readonly blocks: readonly FrozenSelectionBlock[];
}
export interface ConversationSeed {
  readonly taskId: string;
  readonly messageId: string;
  readonly contentHash: string;
}
export interface TaskScope {
  readonly taskId: string;
  readonly instruction: string;
  readonly level: string;
  readonly discoveryScope: DiscoveryScope;
  readonly readScope: ReadScope;
  readonly writeScope: WriteScope;
  readonly actionScope: ActionScope;
  readonly documentWriteMode?: string;
  readonly selectionSnapshot?: TaskSelectionSnapshot;
  readonly conversationSeed?: ConversationSeed;
}
export interface TaskOrigin {
  readonly kind: "gateway" | "externalAgent";
  readonly integrationId?: string;
  readonly label?: string;
}
export interface AgentTask {
  readonly id: string;
  readonly workspaceId: string;
  readonly primaryDocumentId?: string;
  readonly scope: TaskScope;
  readonly scopeHash: string;
  readonly entryPoint: EntryPoint;
  readonly executionMode: "fastEdit" | "documentLoopV1";
  readonly taskPurpose: "edit" | "conversation";
  readonly origin: TaskOrigin;
  readonly status: TaskStatus;
  readonly attempt: number;
  readonly currentProposalId?: string;
  readonly pauseReason?: string;
  readonly lastError?: string;
  readonly createdAt: string;
  readonly updatedAt: string;
  readonly completedAt?: string;
}
export interface TaskMessage {
  readonly id: string;
  readonly taskId: string;
  readonly sequence: number;
  readonly role: "user" | "assistant" | "system" | "tool";
  readonly content: string;
  readonly createdAt: string;
}
export type PatchOperation = { readonly operation: "replace_block"; readonly block_id: string; readonly expected_hash: string; readonly replacement: BlockContent } | { readonly operation: "insert_block"; readonly after_block_id?: string; readonly expected_after_hash?: string; readonly block: Block } | { readonly operation: "delete_block"; readonly block_id: string; readonly expected_hash: string } | { readonly operation: "move_block"; readonly block_id: string; readonly expected_hash: string; readonly after_block_id?: string; readonly expected_after_hash?: string } | { readonly operation: "rename_document"; readonly expected_title: string; readonly title: string } | { readonly operation: "set_document_favorite"; readonly expected_favorite: boolean; readonly favorite: boolean } | { readonly operation: "set_document_status"; readonly expected_status: DocumentStatus; readonly status: DocumentStatus } | { readonly operation: "move_document"; readonly expected_parent_document_id?: string; readonly parent_document_id?: string };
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
  readonly taskScope: Readonly<Record<string, unknown>>;
  readonly baseRevision: number;
  readonly operations: readonly PatchOperation[];
  readonly diff: readonly DiffEntry[];
  readonly citedDocumentIds?: readonly string[];
  readonly createdAt: string;
}
export interface ProposalEntry {
  readonly proposal: Proposal;
  readonly taskAttempt: number;
  readonly status: "pending" | "accepted" | "rejected" | "superseded";
  readonly resolvedAt?: string;
  readonly appliedChangeId?: string;
}
export interface ModelRoute {
  readonly attempt: number;
  readonly route: "platform" | "byok";
  readonly fallbackReason?: string;
  readonly endpointHost?: string;
  readonly model?: string;
  readonly updatedAt: string;
}
export interface TaskSourceFile {
  readonly taskId: string;
  readonly ordinal: number;
  readonly source: SourceFile;
  readonly usageStatus: "available" | "used" | "failed" | "stale";
  readonly usedChunkCount: number;
}
export interface Citation {
  readonly id: string;
  readonly taskId: string;
  readonly proposalId?: string;
  readonly messageId?: string;
  readonly taskAttempt?: number;
  readonly sourceFileId: string;
  readonly chunkId: string;
  readonly targetBlockId?: string;
  readonly sequence: number;
  readonly fileName: string;
  readonly heading?: string;
  readonly pageNumber?: number;
  readonly excerpt: string;
  readonly createdAt: string;
}
export interface WorkspaceReceipt {
  readonly searchedCollectionIds: readonly string[];
  readonly searchedQueries: readonly string[];
  readonly candidateDocumentIds: readonly string[];
  readonly readDocumentIds: readonly string[];
  readonly citedDocumentIds: readonly string[];
  readonly citedSourceFileIds: readonly string[];
  readonly createdDocumentIds: readonly string[];
}
export interface ScopeRequest {
  readonly id: string;
  readonly taskId: string;
  readonly kind: "editSelection" | "editBlocks" | "editDocument" | "insertAfterAnchor";
  readonly documentId: string;
  readonly blockIds: readonly string[];
  readonly anchorBlockId?: string;
  readonly reason: string;
  readonly status: "pending" | "approved" | "answerOnly" | "cancelled";
  readonly childTaskId?: string;
  readonly createdAt: string;
  readonly resolvedAt?: string;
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
  readonly documentAnswer?: Readonly<Record<string, unknown>>;
}
export interface TaskMutationResult {
  readonly document: WorkspaceDocument;
  readonly changeId: string;
  readonly task: AgentTaskDetail;
}
export interface WorkspaceTaskStart {
  readonly document: WorkspaceDocument;
  readonly task: AgentTaskDetail;
}
export interface DocumentAgentLoopResult {
  readonly task: AgentTaskDetail;
  readonly runId: string;
  readonly runState: string;
  readonly modelCalls: number;
  readonly toolCalls: number;
  readonly outcome: string;
}
export interface PreflightAnchor {
  readonly blockId: string;
  readonly version: number;
  readonly hash: string;
  readonly kind: string;
}
export interface DocumentAgentPreflight {
  readonly proposedTaskId: string;
  readonly frozenAt: string;
  readonly scopeHash: string;
  readonly selectionHash: string;
  readonly manifestHash: string;
  readonly expectedRevision: number;
  readonly readBlockCount: number;
  readonly anchor: PreflightAnchor;
  readonly anchors: readonly PreflightAnchor[];
  readonly operation: string;
  readonly strategy: string;
  readonly deliveryMode: "answer" | "proposal";
  readonly requiresConfirmation: boolean;
  readonly retrievalPolicy: string;
  readonly coverageSchema: { readonly id: string; readonly version: number } | null;
  readonly resources: readonly Readonly<Record<string, unknown>>[];
  readonly totalUnitCount: number;
  readonly totalFragmentCount: number;
  readonly totalTextUtf8Bytes: number;
  readonly plannedModelCalls: number;
  readonly worstCaseModelCalls: number;
  readonly estimatedDurationSeconds: number;
  readonly worstCaseDurationSeconds: number;
  readonly quotaSufficient: boolean | null;
  readonly maxModelCalls: number;
  readonly maxToolCalls: number;
  readonly runtimeEnabled: boolean;
}
export interface KeptBlockText {
  readonly documentId: string;
  readonly blockId?: string | null;
  readonly afterBlockId?: string | null;
  readonly kind: string;
  readonly baseHash?: string | null;
  readonly text: string;
}
export interface KeptTitle {
  readonly documentId: string;
  readonly title: string;
  readonly baseTitle?: string | null;
}
export interface KeptNotebookName {
  readonly notebookId: string;
  readonly name: string;
}
export interface KeptCapture {
  readonly captureId: string;
  readonly kind: string;
  readonly content: string;
  readonly capturedAt: string;
}
export interface PdfExportSnapshot {
  readonly document: WorkspaceDocument;
  readonly imageDataUrls: Readonly<Record<string, string>>;
}
export interface QuickCaptureStatus {
  readonly shortcut: string;
  readonly shortcutLabel: string;
  readonly shortcutRegistered: boolean;
  readonly sessionActive: boolean;
}
export interface DeletedAgentSession {
  readonly taskIds: readonly string[];
}
export interface CloudProvision {
  readonly availability: string;
  readonly created: boolean;
  readonly organizations: readonly CloudOrganization[];
  readonly message: string | null;
}
export interface QuickCaptureSaveResult {
  readonly document: WorkspaceDocument;
  readonly changeId: string;
  readonly focusBlockId?: string;
  readonly status: string;
  readonly latestUndoableChangeId: string | null;
}
export interface RevokedShares {
  readonly documentIds: readonly string[];
}
export interface DocumentTaskAnchor {
  readonly blockId: string;
  readonly version: number;
  readonly hash: string;
  readonly kind: string;
  readonly excerpt: string;
}
export type DocumentTaskPlan = { readonly kind: "requiresBlockSelection"; readonly reason: string } | { readonly kind: "ready"; readonly expectedRevision: number; readonly readBlockCount: number; readonly anchor: DocumentTaskAnchor; readonly anchors: readonly DocumentTaskAnchor[]; readonly operation: "insertAfter" };
export interface AccountUser {
  readonly id: string;
  readonly displayName: string;
  readonly avatarUrl: string;
}
export interface AccountOrganization {
  readonly id: string;
  readonly name: string;
  readonly status: string;
  readonly role: string;
  readonly memberStatus: string;
}
export interface GuestAccountSession {
  readonly status: "guest";
  readonly configured: boolean;
  readonly logoutCleanupPending: boolean;
}
export interface SignedInAccountSession {
  readonly status: "authenticated";
  readonly user: AccountUser;
  readonly organizations: readonly AccountOrganization[];
  readonly activeOrganizationId: string | null;
  readonly credentialStatus: "active" | "offline" | "reauthenticationRequired";
  readonly credentialIssue: "credentialStoreUnavailable" | null;
  readonly credentialStorage: { readonly mode: "keychain" | "memory" | "none" };
  readonly accessExpiresAt: number | null;
  readonly refreshExpiresAt: number | null;
  readonly logoutCleanupPending: boolean;
}
export type AccountSessionAnswer = GuestAccountSession | SignedInAccountSession;
export interface AccountLoginStart {
  readonly flowId: string;
  readonly expiresAt: number;
}
export interface AccountLoginCodeChallenge {
  readonly expiresAt: string;
}
export interface GatewayPersonalEntitlements {
  readonly planCode: string;
  readonly model: string;
  readonly dailyRequestLimit: number;
  readonly requestsPerMinute: number;
  readonly maxOutputTokens: number;
}
export interface GatewayPersonalUsage {
  readonly usageDate: string;
  readonly requestCount: number;
  readonly dailyRequestLimit: number;
  readonly resetAt: string;
}
export interface GatewayPersonalOverview {
  readonly entitlements: GatewayPersonalEntitlements;
  readonly usage: GatewayPersonalUsage;
}
export interface GatewayOrganizationEntitlements {
  readonly planCode: string;
  readonly model: string;
  readonly monthlyTokenLimit: number;
  readonly requestsPerMinute: number;
  readonly maxOutputTokens: number;
}
export interface GatewayOrganizationUsage {
  readonly organizationId: string;
  readonly usageMonth: string;
  readonly requestCount: number;
  readonly inputTokens: number;
  readonly outputTokens: number;
  readonly estimatedCostMicros: number;
  readonly reservedTokens: number;
  readonly monthlyTokenLimit: number;
}
export interface GatewayOrganizationOverview {
  readonly organizationId: string;
  readonly organizationName: string;
  readonly productStatus: "active" | "suspended" | "closed" | "not_provisioned";
  readonly accessStatus: "active" | "suspended" | "revoked" | "inactive";
  readonly entitlements: GatewayOrganizationEntitlements | null;
  readonly usage: GatewayOrganizationUsage | null;
}
export interface GatewayCoverageLimits {
  readonly maxResources: number;
  readonly maxUnits: number;
  readonly maxFragments: number;
  readonly maxTextUtf8Bytes: number;
  readonly maxModelCalls: number;
  readonly maxActiveMs: number;
}
export interface GatewayAgentCapabilities {
  readonly clientToolLoopVersions: readonly string[];
  readonly resourceWorkspaceVersions: readonly string[];
  readonly coverageExecutionVersions: readonly string[];
  readonly maxTools: number;
  readonly maxToolCallsPerTurn: number;
  readonly maxRequestBytes: number;
  readonly maxMessages: number;
  readonly maxInputTokens: number;
  readonly maxOutputTokens: number;
  readonly supportsToolCallStreaming: boolean;
  readonly inputTokenEstimation: string;
  readonly coverageLimits?: GatewayCoverageLimits;
}
export interface GatewayOverviewAnswer {
  readonly mode: "personal" | "organization";
  readonly userId: string;
  readonly personal: GatewayPersonalOverview | null;
  readonly organization: GatewayOrganizationOverview | null;
  readonly agentCapabilities?: GatewayAgentCapabilities;
}
export type ByokSettingsAnswer = { readonly status: "notConfigured" } | { readonly status: "ready" | "credentialUnavailable"; readonly baseUrl: string; readonly endpointHost: string; readonly model: string; readonly validatedAt: string };
export interface LirraImportStatusAnswer {
  readonly linked: boolean;
  readonly status: string;
  readonly importedTasks?: number;
  readonly syncEnabled?: boolean;
  readonly preferenceSupported?: boolean;
  readonly automaticSyncAvailable?: boolean;
  readonly lastSyncedAt?: string | null;
  readonly disclaimer?: string;
}
export interface LirraLinkAnswer {
  readonly linked: boolean;
  readonly status: string;
  readonly workspaceId?: string | null;
  readonly guide?: string | null;
  readonly syncEnabled?: boolean;
  readonly preferenceSupported?: boolean;
  readonly automaticSyncAvailable?: boolean;
  readonly lastSyncedAt?: string | null;
  readonly disclaimer?: string;
}
export interface LirraSyncAnswer {
  readonly linked: boolean;
  readonly status: string;
  readonly imported?: number;
  readonly unchanged?: number;
  readonly unavailable?: number;
  readonly skipped?: number;
  readonly hasMore?: boolean;
  readonly syncEnabled?: boolean;
  readonly preferenceSupported?: boolean;
  readonly automaticSyncAvailable?: boolean;
  readonly lastSyncedAt?: string | null;
  readonly disclaimer?: string;
}
export interface LirraRevokeAnswer {
  readonly revoked: boolean;
  readonly linked: boolean;
  readonly status: string;
  readonly syncEnabled?: boolean;
  readonly preferenceSupported?: boolean;
  readonly automaticSyncAvailable?: boolean;
  readonly lastSyncedAt?: string | null;
  readonly disclaimer?: string;
}
export interface LirraPhoneChallengeAnswer {
  readonly phoneMasked?: string;
  readonly expiresAt?: string;
}
export interface LirraPhoneGrantAnswer {
  readonly grant: string;
  readonly purpose: string;
  readonly audience: string;
  readonly expiresAt?: string;
  readonly expiresIn?: number;
}
export interface LocalAgentIntegrationView {
  readonly id: string;
  readonly profileId: string;
  readonly label: string;
  readonly permission: "read_only" | "read_review_write";
  readonly createdAt: string;
  readonly updatedAt: string;
  readonly lastUsedAt?: string;
  readonly revokedAt?: string;
  readonly command: string;
  readonly codexCommand: string;
}
export interface AppearanceSessionUpdate {
  readonly preference: "light" | "dark" | "system";
  readonly persisted: boolean;
  readonly revision: number;
}
export interface PerformanceSamplerStatus {
  readonly enabled: boolean;
  readonly mode: "interactive" | "warmStart" | null;
}
export interface UpdateOffer {
  readonly version: string;
  readonly currentVersion: string;
  readonly notes: string | null;
  readonly pubDate: string | null;
}

/** The shapes of the declared records and types, by name. */
export const kShapes: Readonly<Record<string, Shape>> = {
  DocumentStatus: { oneOf: [{ literal: "active" }, { literal: "archived" }, { literal: "deleted" }] },
  BlockBody: { oneOf: [{ fields: { kind: { shape: { literal: "inlineContent" } }, inlines: { shape: { array: "json" } } } }, { fields: { kind: { shape: { literal: "codeContent" } }, text: { shape: "string" }, language: { shape: "string" } } }, { fields: { kind: { shape: { literal: "tableContent" } }, alignments: { shape: { array: "json" } }, rows: { shape: { array: { array: "json" } } } } }, { fields: { kind: { shape: { literal: "mathContent" } }, source: { shape: "string" } } }, { fields: { kind: { shape: { literal: "rawContent" } }, source: { shape: "string" } } }] },
  Block: { fields: { id: { shape: "string" }, kind: { shape: "string" }, content: { shape: "string" }, properties: { shape: "object" }, version: { shape: "integer" }, contentHash: { shape: "string" }, originalMarkdown: { shape: "string", optional: true }, markdownSource: { shape: "string", optional: true }, body: { shape: { ref: "BlockBody" }, optional: true } } },
  BlockContent: { fields: { kind: { shape: "string" }, content: { shape: "string" }, properties: { shape: "object" }, originalMarkdown: { shape: "string", optional: true }, markdownSource: { shape: "string", optional: true }, body: { shape: { ref: "BlockBody" }, optional: true } } },
  DocumentSummary: { fields: { id: { shape: "string" }, workspaceId: { shape: "string" }, parentDocumentId: { shape: "string", optional: true }, notebookId: { shape: "string", optional: true }, title: { shape: "string" }, revision: { shape: "integer" }, status: { shape: { ref: "DocumentStatus" } }, isFavorite: { shape: "boolean" }, updatedAt: { shape: "string" } } },
  WorkspaceDocument: { fields: { id: { shape: "string" }, workspaceId: { shape: "string" }, parentDocumentId: { shape: "string", optional: true }, notebookId: { shape: "string", optional: true }, title: { shape: "string" }, revision: { shape: "integer" }, status: { shape: { ref: "DocumentStatus" } }, isFavorite: { shape: "boolean" }, blocks: { shape: { array: { ref: "Block" } } }, createdAt: { shape: "string" }, updatedAt: { shape: "string" } } },
  Notebook: { fields: { id: { shape: "string" }, workspaceId: { shape: "string" }, name: { shape: "string" }, createdAt: { shape: "string" }, updatedAt: { shape: "string" }, deletedAt: { shape: "string", optional: true } } },
  WorkspaceRecord: { fields: { id: { shape: "string" }, name: { shape: "string" }, createdAt: { shape: "string" }, updatedAt: { shape: "string" } } },
  DeviceRecord: { fields: { id: { shape: "string" }, name: { shape: "string" }, createdAt: { shape: "string" }, lastSeenAt: { shape: "string" } } },
  BootstrapData: { fields: { workspace: { shape: { ref: "WorkspaceRecord" } }, device: { shape: { ref: "DeviceRecord" } }, notebooks: { shape: { array: { ref: "Notebook" } } }, documents: { shape: { array: { ref: "DocumentSummary" } } }, lirraDocumentIds: { shape: { array: "string" } }, unreadLirraDocumentIds: { shape: { array: "string" } }, sharedDocumentIds: { shape: { array: "string" } }, activeDocument: { shape: { ref: "WorkspaceDocument" } }, inboxDocumentId: { shape: "string" }, keptCopies: { shape: { array: { ref: "KeptCopy" } } } } },
  KeptCopy: { fields: { copyId: { shape: "string" }, documentId: { shape: "string" }, title: { shape: "string" }, status: { shape: { oneOf: [{ literal: "active" }, { literal: "archived" }, { literal: "deleted" }, { literal: "purged" }] } } } },
  MutationResult: { fields: { document: { shape: { ref: "WorkspaceDocument" } }, changeId: { shape: "string" }, focusBlockId: { shape: "string", optional: true } } },
  BatchMutationResult: { fields: { results: { shape: { array: { ref: "MutationResult" } } } } },
  DocumentSummaries: { fields: { documents: { shape: { array: { ref: "DocumentSummary" } } } } },
  NotebookDeletion: { fields: { notebook: { shape: { ref: "Notebook" } }, affectedDocumentCount: { shape: "integer" } } },
  DocumentPurge: { fields: { schemaVersion: { shape: "integer" }, purgeId: { shape: "string" }, documentId: { shape: "string" }, purgedAt: { shape: "string" } } },
  WorkspaceSearchResult: { fields: { kind: { shape: { oneOf: [{ literal: "document" }, { literal: "source" }] } }, documentId: { shape: "string", optional: true }, blockId: { shape: "string", optional: true }, sourceFileId: { shape: "string", optional: true }, sourceChunkId: { shape: "string", optional: true }, title: { shape: "string" }, location: { shape: "string" }, excerpt: { shape: "string" }, updatedAt: { shape: "string" } } },
  PendingMarkdownOpenResult: { fields: { document: { shape: { ref: "WorkspaceDocument" }, optional: true }, fileName: { shape: "string" }, error: { shape: "string", optional: true } } },
  PendingMarkdownOpenBatch: { fields: { batchId: { shape: "string" }, workspaceId: { shape: "string" }, results: { shape: { array: { ref: "PendingMarkdownOpenResult" } } } } },
  QuickCapturePendingUpdate: { fields: { documentId: { shape: "string" }, documentRevision: { shape: "integer" }, latestUndoableChangeId: { shape: { oneOf: ["string", "null"] } } } },
  DocumentShareState: { fields: { documentId: { shape: "string" }, status: { shape: { oneOf: [{ literal: "active" }, { literal: "revoked" }] } }, url: { shape: "string", optional: true }, publishedRevision: { shape: "integer" }, publishedAt: { shape: "string" }, hasUnpublishedChanges: { shape: "boolean" }, pending: { shape: { oneOf: [{ literal: "publish" }, { literal: "withdraw" }] }, optional: true } } },
  ExportResult: { fields: { status: { shape: { oneOf: [{ literal: "saved" }, { literal: "cancelled" }] } }, fileName: { shape: "string", optional: true } } },
  DroppedFileEntry: { fields: { uri: { shape: "string" }, fileName: { shape: "string" } } },
  DroppedMarkdownFile: { fields: { fileName: { shape: "string" }, mediaType: { shape: "string" }, dataBase64: { shape: "string" } } },
  DocumentImageData: { fields: { attachmentId: { shape: "string" }, mediaType: { shape: "string" }, dataBase64: { shape: "string" } } },
  SourceFormat: { oneOf: [{ literal: "pdf" }, { literal: "docx" }, { literal: "pptx" }, { literal: "text" }, { literal: "markdown" }] },
  SourceLifecycle: { oneOf: [{ literal: "temporary" }, { literal: "workspace-knowledge" }] },
  SourceParseStatus: { oneOf: [{ literal: "pending" }, { literal: "parsing" }, { literal: "ready" }, { literal: "failed" }, { literal: "stale" }] },
  SourceFile: { fields: { id: { shape: "string" }, workspaceId: { shape: "string" }, fileName: { shape: "string" }, mediaType: { shape: "string" }, format: { shape: { ref: "SourceFormat" } }, byteSize: { shape: "integer" }, contentHash: { shape: "string" }, modifiedAt: { shape: "string" }, lifecycle: { shape: { ref: "SourceLifecycle" } }, removedFromLibraryAt: { shape: "string", optional: true }, parseStatus: { shape: { ref: "SourceParseStatus" } }, extractionStrategy: { shape: { oneOf: [{ literal: "direct-context" }, { literal: "chunked-retrieval" }, { literal: "per-file-summary" }] }, optional: true }, parseError: { shape: "string", optional: true }, localPath: { shape: "string" }, chunkCount: { shape: "integer" }, chunkSetHash: { shape: "string", optional: true }, createdAt: { shape: "string" }, updatedAt: { shape: "string" } } },
  SourceChunk: { fields: { id: { shape: "string" }, sourceFileId: { shape: "string" }, ordinal: { shape: "integer" }, heading: { shape: "string", optional: true }, pageNumber: { shape: "integer", optional: true }, text: { shape: "string" }, contentHash: { shape: "string" } } },
  SourceLocator: { fields: { source: { shape: { ref: "SourceFile" } }, chunk: { shape: { ref: "SourceChunk" }, optional: true }, previousChunkId: { shape: { oneOf: ["string", "null"] }, optional: true }, nextChunkId: { shape: { oneOf: ["string", "null"] }, optional: true } } },
  CloudMirror: { fields: { sourceFileId: { shape: "string" }, workspaceId: { shape: "string" }, tenantId: { shape: "string" }, cloudDocumentId: { shape: { oneOf: ["string", "null"] } }, contentHash: { shape: "string" }, state: { shape: "string" }, cloudContentVersion: { shape: { oneOf: ["integer", "null"] } }, lastErrorCode: { shape: { oneOf: ["string", "null"] } }, lastErrorMessage: { shape: { oneOf: ["string", "null"] } }, createdAt: { shape: "string" }, updatedAt: { shape: "string" } } },
  WorkspaceKnowledgeRemoval: { fields: { sourceFileId: { shape: "string" }, retainedForTaskHistory: { shape: "boolean" }, retainedForCloudReconciliation: { shape: "boolean" }, cloudMirror: { shape: { oneOf: [{ ref: "CloudMirror" }, "null"] } } } },
  CloudOrganization: { fields: { id: { shape: "string" }, name: { shape: "string" }, role: { shape: "string" } } },
  CloudOverview: { fields: { availability: { shape: "string" }, organizations: { shape: { array: { ref: "CloudOrganization" } } }, mirrors: { shape: { array: { ref: "CloudMirror" } } }, message: { shape: { oneOf: ["string", "null"] } } } },
  CloudDocument: { fields: { id: { shape: "string" }, title: { shape: "string" }, originalFilename: { shape: "string" }, mimeType: { shape: "string" }, sizeBytes: { shape: "integer" }, sha256: { shape: "string" }, status: { shape: "string" }, updatedAt: { shape: "string" }, source: { shape: "json" } } },
  ClientDebugSettings: { fields: { enabled: { shape: "boolean" }, logPath: { shape: "string" } } },
  TaskStatus: { oneOf: [{ literal: "queued" }, { literal: "running" }, { literal: "awaitingReview" }, { literal: "paused" }, { literal: "completed" }, { literal: "failed" }, { literal: "cancelled" }] },
  EntryPoint: { oneOf: [{ literal: "inline" }, { literal: "document" }, { literal: "workspace" }] },
  FrozenDocument: { fields: { documentId: { shape: "string" }, revision: { shape: "integer" } } },
  FrozenBlock: { fields: { blockId: { shape: "string" }, version: { shape: "integer" }, contentHash: { shape: "string" } } },
  FrozenSourceFile: { fields: { sourceFileId: { shape: "string" }, contentHash: { shape: "string" }, chunkCount: { shape: "integer" }, chunkSetHash: { shape: "string", optional: true }, parseStatus: { shape: { ref: "SourceParseStatus" } } } },
  DiscoveryScope: { fields: { collectionIds: { shape: { array: "string" } }, query: { shape: "string", optional: true }, maxResults: { shape: "integer", optional: true }, additionalQueries: { shape: { array: "string" }, optional: true }, candidateNoteIds: { shape: { array: "string" }, optional: true }, initialCandidateNoteIds: { shape: { array: "string" }, optional: true }, pinnedNoteIds: { shape: { array: "string" }, optional: true }, approvedExpansionNoteIds: { shape: { array: "string" }, optional: true } } },
  ReadScope: { fields: { noteIds: { shape: { array: "string" } }, blockIds: { shape: { array: "string" } }, sourceFileIds: { shape: { array: "string" } }, frozenDocuments: { shape: { array: { ref: "FrozenDocument" } } }, frozenBlocks: { shape: { array: { ref: "FrozenBlock" } } }, frozenSourceFiles: { shape: { array: { ref: "FrozenSourceFile" } }, optional: true }, mode: { shape: "string" }, frozenAt: { shape: "string" } } },
  WriteScope: { fields: { noteIds: { shape: { array: "string" } }, blockIds: { shape: { array: "string" } }, allowCreateDraft: { shape: "boolean" }, allowInsertAdjacent: { shape: "boolean" }, insertAfterBlockId: { shape: "string", optional: true } } },
  ActionScope: { fields: { allowRename: { shape: "boolean" }, allowMove: { shape: "boolean" }, allowArchive: { shape: "boolean" }, allowDelete: { shape: "boolean" }, allowLargeDelete: { shape: "boolean", optional: true } } },
  FrozenSelectionBlock: { fields: { blockId: { shape: "string" }, contentHash: { shape: "string" }, sourceHash: { shape: "string" }, sourceLength: { shape: "integer" }, start: { shape: "integer" }, end: { shape: "integer" } } },
  TaskSelectionSnapshot: { fields: { documentId: { shape: "string" }, documentRevision: { shape: "integer" }, blocks: { shape: { array: { ref: "FrozenSelectionBlock" } } } } },
  ConversationSeed: { fields: { taskId: { shape: "string" }, messageId: { shape: "string" }, contentHash: { shape: "string" } } },
  TaskScope: { fields: { taskId: { shape: "string" }, instruction: { shape: "string" }, level: { shape: "string" }, discoveryScope: { shape: { ref: "DiscoveryScope" } }, readScope: { shape: { ref: "ReadScope" } }, writeScope: { shape: { ref: "WriteScope" } }, actionScope: { shape: { ref: "ActionScope" } }, documentWriteMode: { shape: "string", optional: true }, selectionSnapshot: { shape: { ref: "TaskSelectionSnapshot" }, optional: true }, conversationSeed: { shape: { ref: "ConversationSeed" }, optional: true } } },
  TaskOrigin: { fields: { kind: { shape: { oneOf: [{ literal: "gateway" }, { literal: "externalAgent" }] } }, integrationId: { shape: "string", optional: true }, label: { shape: "string", optional: true } } },
  AgentTask: { fields: { id: { shape: "string" }, workspaceId: { shape: "string" }, primaryDocumentId: { shape: "string", optional: true }, scope: { shape: { ref: "TaskScope" } }, scopeHash: { shape: "string" }, entryPoint: { shape: { ref: "EntryPoint" } }, executionMode: { shape: { oneOf: [{ literal: "fastEdit" }, { literal: "documentLoopV1" }] } }, taskPurpose: { shape: { oneOf: [{ literal: "edit" }, { literal: "conversation" }] } }, origin: { shape: { ref: "TaskOrigin" } }, status: { shape: { ref: "TaskStatus" } }, attempt: { shape: "integer" }, currentProposalId: { shape: "string", optional: true }, pauseReason: { shape: "string", optional: true }, lastError: { shape: "string", optional: true }, createdAt: { shape: "string" }, updatedAt: { shape: "string" }, completedAt: { shape: "string", optional: true } } },
  TaskMessage: { fields: { id: { shape: "string" }, taskId: { shape: "string" }, sequence: { shape: "integer" }, role: { shape: { oneOf: [{ literal: "user" }, { literal: "assistant" }, { literal: "system" }, { literal: "tool" }] } }, content: { shape: "string" }, createdAt: { shape: "string" } } },
  PatchOperation: { oneOf: [{ fields: { operation: { shape: { literal: "replace_block" } }, block_id: { shape: "string" }, expected_hash: { shape: "string" }, replacement: { shape: { ref: "BlockContent" } } } }, { fields: { operation: { shape: { literal: "insert_block" } }, after_block_id: { shape: "string", optional: true }, expected_after_hash: { shape: "string", optional: true }, block: { shape: { ref: "Block" } } } }, { fields: { operation: { shape: { literal: "delete_block" } }, block_id: { shape: "string" }, expected_hash: { shape: "string" } } }, { fields: { operation: { shape: { literal: "move_block" } }, block_id: { shape: "string" }, expected_hash: { shape: "string" }, after_block_id: { shape: "string", optional: true }, expected_after_hash: { shape: "string", optional: true } } }, { fields: { operation: { shape: { literal: "rename_document" } }, expected_title: { shape: "string" }, title: { shape: "string" } } }, { fields: { operation: { shape: { literal: "set_document_favorite" } }, expected_favorite: { shape: "boolean" }, favorite: { shape: "boolean" } } }, { fields: { operation: { shape: { literal: "set_document_status" } }, expected_status: { shape: { ref: "DocumentStatus" } }, status: { shape: { ref: "DocumentStatus" } } } }, { fields: { operation: { shape: { literal: "move_document" } }, expected_parent_document_id: { shape: "string", optional: true }, parent_document_id: { shape: "string", optional: true } } }] },
  DiffEntry: { fields: { blockId: { shape: "string" }, before: { shape: "string" }, after: { shape: "string" }, beforeKind: { shape: "string" }, afterKind: { shape: "string" } } },
  Proposal: { fields: { id: { shape: "string" }, documentId: { shape: "string" }, taskScope: { shape: "object" }, baseRevision: { shape: "integer" }, operations: { shape: { array: { ref: "PatchOperation" } } }, diff: { shape: { array: { ref: "DiffEntry" } } }, citedDocumentIds: { shape: { array: "string" }, optional: true }, createdAt: { shape: "string" } }, open: true },
  ProposalEntry: { fields: { proposal: { shape: { ref: "Proposal" } }, taskAttempt: { shape: "integer" }, status: { shape: { oneOf: [{ literal: "pending" }, { literal: "accepted" }, { literal: "rejected" }, { literal: "superseded" }] } }, resolvedAt: { shape: "string", optional: true }, appliedChangeId: { shape: "string", optional: true } } },
  ModelRoute: { fields: { attempt: { shape: "integer" }, route: { shape: { oneOf: [{ literal: "platform" }, { literal: "byok" }] } }, fallbackReason: { shape: "string", optional: true }, endpointHost: { shape: "string", optional: true }, model: { shape: "string", optional: true }, updatedAt: { shape: "string" } } },
  TaskSourceFile: { fields: { taskId: { shape: "string" }, ordinal: { shape: "integer" }, source: { shape: { ref: "SourceFile" } }, usageStatus: { shape: { oneOf: [{ literal: "available" }, { literal: "used" }, { literal: "failed" }, { literal: "stale" }] } }, usedChunkCount: { shape: "integer" } } },
  Citation: { fields: { id: { shape: "string" }, taskId: { shape: "string" }, proposalId: { shape: "string", optional: true }, messageId: { shape: "string", optional: true }, taskAttempt: { shape: "integer", optional: true }, sourceFileId: { shape: "string" }, chunkId: { shape: "string" }, targetBlockId: { shape: "string", optional: true }, sequence: { shape: "integer" }, fileName: { shape: "string" }, heading: { shape: "string", optional: true }, pageNumber: { shape: "integer", optional: true }, excerpt: { shape: "string" }, createdAt: { shape: "string" } } },
  WorkspaceReceipt: { fields: { searchedCollectionIds: { shape: { array: "string" } }, searchedQueries: { shape: { array: "string" } }, candidateDocumentIds: { shape: { array: "string" } }, readDocumentIds: { shape: { array: "string" } }, citedDocumentIds: { shape: { array: "string" } }, citedSourceFileIds: { shape: { array: "string" } }, createdDocumentIds: { shape: { array: "string" } } } },
  ScopeRequest: { fields: { id: { shape: "string" }, taskId: { shape: "string" }, kind: { shape: { oneOf: [{ literal: "editSelection" }, { literal: "editBlocks" }, { literal: "editDocument" }, { literal: "insertAfterAnchor" }] } }, documentId: { shape: "string" }, blockIds: { shape: { array: "string" } }, anchorBlockId: { shape: "string", optional: true }, reason: { shape: "string" }, status: { shape: { oneOf: [{ literal: "pending" }, { literal: "approved" }, { literal: "answerOnly" }, { literal: "cancelled" }] } }, childTaskId: { shape: "string", optional: true }, createdAt: { shape: "string" }, resolvedAt: { shape: "string", optional: true } } },
  AgentTaskDetail: { fields: { task: { shape: { ref: "AgentTask" } }, messages: { shape: { array: { ref: "TaskMessage" } } }, proposals: { shape: { array: { ref: "ProposalEntry" } } }, latestModelRoute: { shape: { ref: "ModelRoute" }, optional: true }, sourceFiles: { shape: { array: { ref: "TaskSourceFile" } }, optional: true }, citations: { shape: { array: { ref: "Citation" } }, optional: true }, receipt: { shape: { ref: "WorkspaceReceipt" }, optional: true }, scopeRequest: { shape: { ref: "ScopeRequest" }, optional: true }, documentAnswer: { shape: "object", optional: true } } },
  TaskMutationResult: { fields: { document: { shape: { ref: "WorkspaceDocument" } }, changeId: { shape: "string" }, task: { shape: { ref: "AgentTaskDetail" } } } },
  WorkspaceTaskStart: { fields: { document: { shape: { ref: "WorkspaceDocument" } }, task: { shape: { ref: "AgentTaskDetail" } } } },
  DocumentAgentLoopResult: { fields: { task: { shape: { ref: "AgentTaskDetail" } }, runId: { shape: "string" }, runState: { shape: "string" }, modelCalls: { shape: "integer" }, toolCalls: { shape: "integer" }, outcome: { shape: "string" } } },
  PreflightAnchor: { fields: { blockId: { shape: "string" }, version: { shape: "integer" }, hash: { shape: "string" }, kind: { shape: "string" } } },
  DocumentAgentPreflight: { fields: { proposedTaskId: { shape: "string" }, frozenAt: { shape: "string" }, scopeHash: { shape: "string" }, selectionHash: { shape: "string" }, manifestHash: { shape: "string" }, expectedRevision: { shape: "integer" }, readBlockCount: { shape: "integer" }, anchor: { shape: { ref: "PreflightAnchor" } }, anchors: { shape: { array: { ref: "PreflightAnchor" } } }, operation: { shape: "string" }, strategy: { shape: "string" }, deliveryMode: { shape: { oneOf: [{ literal: "answer" }, { literal: "proposal" }] } }, requiresConfirmation: { shape: "boolean" }, retrievalPolicy: { shape: "string" }, coverageSchema: { shape: { oneOf: [{ fields: { id: { shape: "string" }, version: { shape: "integer" } } }, "null"] } }, resources: { shape: { array: "object" } }, totalUnitCount: { shape: "integer" }, totalFragmentCount: { shape: "integer" }, totalTextUtf8Bytes: { shape: "integer" }, plannedModelCalls: { shape: "integer" }, worstCaseModelCalls: { shape: "integer" }, estimatedDurationSeconds: { shape: "integer" }, worstCaseDurationSeconds: { shape: "integer" }, quotaSufficient: { shape: { oneOf: ["boolean", "null"] } }, maxModelCalls: { shape: "integer" }, maxToolCalls: { shape: "integer" }, runtimeEnabled: { shape: "boolean" } }, open: true },
  KeptBlockText: { fields: { documentId: { shape: "string" }, blockId: { shape: { oneOf: ["string", "null"] }, optional: true }, afterBlockId: { shape: { oneOf: ["string", "null"] }, optional: true }, kind: { shape: "string" }, baseHash: { shape: { oneOf: ["string", "null"] }, optional: true }, text: { shape: "string" } } },
  KeptTitle: { fields: { documentId: { shape: "string" }, title: { shape: "string" }, baseTitle: { shape: { oneOf: ["string", "null"] }, optional: true } } },
  KeptNotebookName: { fields: { notebookId: { shape: "string" }, name: { shape: "string" } } },
  KeptCapture: { fields: { captureId: { shape: "string" }, kind: { shape: "string" }, content: { shape: "string" }, capturedAt: { shape: "string" } } },
  PdfExportSnapshot: { fields: { document: { shape: { ref: "WorkspaceDocument" } }, imageDataUrls: { shape: { map: "string" } } } },
  QuickCaptureStatus: { fields: { shortcut: { shape: "string" }, shortcutLabel: { shape: "string" }, shortcutRegistered: { shape: "boolean" }, sessionActive: { shape: "boolean" } } },
  DeletedAgentSession: { fields: { taskIds: { shape: { array: "string" } } } },
  CloudProvision: { fields: { availability: { shape: "string" }, created: { shape: "boolean" }, organizations: { shape: { array: { ref: "CloudOrganization" } } }, message: { shape: { oneOf: ["string", "null"] } } } },
  QuickCaptureSaveResult: { fields: { document: { shape: { ref: "WorkspaceDocument" } }, changeId: { shape: "string" }, focusBlockId: { shape: "string", optional: true }, status: { shape: "string" }, latestUndoableChangeId: { shape: { oneOf: ["string", "null"] } } } },
  RevokedShares: { fields: { documentIds: { shape: { array: "string" } } } },
  DocumentTaskAnchor: { fields: { blockId: { shape: "string" }, version: { shape: "integer" }, hash: { shape: "string" }, kind: { shape: "string" }, excerpt: { shape: "string" } } },
  DocumentTaskPlan: { oneOf: [{ fields: { kind: { shape: { literal: "requiresBlockSelection" } }, reason: { shape: "string" } } }, { fields: { kind: { shape: { literal: "ready" } }, expectedRevision: { shape: "integer" }, readBlockCount: { shape: "integer" }, anchor: { shape: { ref: "DocumentTaskAnchor" } }, anchors: { shape: { array: { ref: "DocumentTaskAnchor" } } }, operation: { shape: { literal: "insertAfter" } } } }] },
  AccountUser: { fields: { id: { shape: "string" }, displayName: { shape: "string" }, avatarUrl: { shape: "string" } } },
  AccountOrganization: { fields: { id: { shape: "string" }, name: { shape: "string" }, status: { shape: "string" }, role: { shape: "string" }, memberStatus: { shape: "string" } } },
  GuestAccountSession: { fields: { status: { shape: { literal: "guest" } }, configured: { shape: "boolean" }, logoutCleanupPending: { shape: "boolean" } } },
  SignedInAccountSession: { fields: { status: { shape: { literal: "authenticated" } }, user: { shape: { ref: "AccountUser" } }, organizations: { shape: { array: { ref: "AccountOrganization" } } }, activeOrganizationId: { shape: { oneOf: ["string", "null"] } }, credentialStatus: { shape: { oneOf: [{ literal: "active" }, { literal: "offline" }, { literal: "reauthenticationRequired" }] } }, credentialIssue: { shape: { oneOf: [{ literal: "credentialStoreUnavailable" }, "null"] } }, credentialStorage: { shape: { fields: { mode: { shape: { oneOf: [{ literal: "keychain" }, { literal: "memory" }, { literal: "none" }] } } } } }, accessExpiresAt: { shape: { oneOf: ["integer", "null"] } }, refreshExpiresAt: { shape: { oneOf: ["integer", "null"] } }, logoutCleanupPending: { shape: "boolean" } } },
  AccountSessionAnswer: { oneOf: [{ ref: "GuestAccountSession" }, { ref: "SignedInAccountSession" }] },
  AccountLoginStart: { fields: { flowId: { shape: "string" }, expiresAt: { shape: "integer" } } },
  AccountLoginCodeChallenge: { fields: { expiresAt: { shape: "string" } } },
  GatewayPersonalEntitlements: { fields: { planCode: { shape: "string" }, model: { shape: "string" }, dailyRequestLimit: { shape: "integer" }, requestsPerMinute: { shape: "integer" }, maxOutputTokens: { shape: "integer" } } },
  GatewayPersonalUsage: { fields: { usageDate: { shape: "string" }, requestCount: { shape: "integer" }, dailyRequestLimit: { shape: "integer" }, resetAt: { shape: "string" } } },
  GatewayPersonalOverview: { fields: { entitlements: { shape: { ref: "GatewayPersonalEntitlements" } }, usage: { shape: { ref: "GatewayPersonalUsage" } } } },
  GatewayOrganizationEntitlements: { fields: { planCode: { shape: "string" }, model: { shape: "string" }, monthlyTokenLimit: { shape: "integer" }, requestsPerMinute: { shape: "integer" }, maxOutputTokens: { shape: "integer" } } },
  GatewayOrganizationUsage: { fields: { organizationId: { shape: "string" }, usageMonth: { shape: "string" }, requestCount: { shape: "integer" }, inputTokens: { shape: "integer" }, outputTokens: { shape: "integer" }, estimatedCostMicros: { shape: "integer" }, reservedTokens: { shape: "integer" }, monthlyTokenLimit: { shape: "integer" } } },
  GatewayOrganizationOverview: { fields: { organizationId: { shape: "string" }, organizationName: { shape: "string" }, productStatus: { shape: { oneOf: [{ literal: "active" }, { literal: "suspended" }, { literal: "closed" }, { literal: "not_provisioned" }] } }, accessStatus: { shape: { oneOf: [{ literal: "active" }, { literal: "suspended" }, { literal: "revoked" }, { literal: "inactive" }] } }, entitlements: { shape: { oneOf: [{ ref: "GatewayOrganizationEntitlements" }, "null"] } }, usage: { shape: { oneOf: [{ ref: "GatewayOrganizationUsage" }, "null"] } } } },
  GatewayCoverageLimits: { fields: { maxResources: { shape: "integer" }, maxUnits: { shape: "integer" }, maxFragments: { shape: "integer" }, maxTextUtf8Bytes: { shape: "integer" }, maxModelCalls: { shape: "integer" }, maxActiveMs: { shape: "integer" } } },
  GatewayAgentCapabilities: { fields: { clientToolLoopVersions: { shape: { array: "string" } }, resourceWorkspaceVersions: { shape: { array: "string" } }, coverageExecutionVersions: { shape: { array: "string" } }, maxTools: { shape: "integer" }, maxToolCallsPerTurn: { shape: "integer" }, maxRequestBytes: { shape: "integer" }, maxMessages: { shape: "integer" }, maxInputTokens: { shape: "integer" }, maxOutputTokens: { shape: "integer" }, supportsToolCallStreaming: { shape: "boolean" }, inputTokenEstimation: { shape: "string" }, coverageLimits: { shape: { ref: "GatewayCoverageLimits" }, optional: true } } },
  GatewayOverviewAnswer: { fields: { mode: { shape: { oneOf: [{ literal: "personal" }, { literal: "organization" }] } }, userId: { shape: "string" }, personal: { shape: { oneOf: [{ ref: "GatewayPersonalOverview" }, "null"] } }, organization: { shape: { oneOf: [{ ref: "GatewayOrganizationOverview" }, "null"] } }, agentCapabilities: { shape: { ref: "GatewayAgentCapabilities" }, optional: true } } },
  ByokSettingsAnswer: { oneOf: [{ fields: { status: { shape: { literal: "notConfigured" } } } }, { fields: { status: { shape: { oneOf: [{ literal: "ready" }, { literal: "credentialUnavailable" }] } }, baseUrl: { shape: "string" }, endpointHost: { shape: "string" }, model: { shape: "string" }, validatedAt: { shape: "string" } } }] },
  LirraImportStatusAnswer: { fields: { linked: { shape: "boolean" }, status: { shape: "string" }, importedTasks: { shape: "integer", optional: true }, syncEnabled: { shape: "boolean", optional: true }, preferenceSupported: { shape: "boolean", optional: true }, automaticSyncAvailable: { shape: "boolean", optional: true }, lastSyncedAt: { shape: { oneOf: ["string", "null"] }, optional: true }, disclaimer: { shape: "string", optional: true } } },
  LirraLinkAnswer: { fields: { linked: { shape: "boolean" }, status: { shape: "string" }, workspaceId: { shape: { oneOf: ["string", "null"] }, optional: true }, guide: { shape: { oneOf: ["string", "null"] }, optional: true }, syncEnabled: { shape: "boolean", optional: true }, preferenceSupported: { shape: "boolean", optional: true }, automaticSyncAvailable: { shape: "boolean", optional: true }, lastSyncedAt: { shape: { oneOf: ["string", "null"] }, optional: true }, disclaimer: { shape: "string", optional: true } } },
  LirraSyncAnswer: { fields: { linked: { shape: "boolean" }, status: { shape: "string" }, imported: { shape: "integer", optional: true }, unchanged: { shape: "integer", optional: true }, unavailable: { shape: "integer", optional: true }, skipped: { shape: "integer", optional: true }, hasMore: { shape: "boolean", optional: true }, syncEnabled: { shape: "boolean", optional: true }, preferenceSupported: { shape: "boolean", optional: true }, automaticSyncAvailable: { shape: "boolean", optional: true }, lastSyncedAt: { shape: { oneOf: ["string", "null"] }, optional: true }, disclaimer: { shape: "string", optional: true } } },
  LirraRevokeAnswer: { fields: { revoked: { shape: "boolean" }, linked: { shape: "boolean" }, status: { shape: "string" }, syncEnabled: { shape: "boolean", optional: true }, preferenceSupported: { shape: "boolean", optional: true }, automaticSyncAvailable: { shape: "boolean", optional: true }, lastSyncedAt: { shape: { oneOf: ["string", "null"] }, optional: true }, disclaimer: { shape: "string", optional: true } } },
  LirraPhoneChallengeAnswer: { fields: { phoneMasked: { shape: "string", optional: true }, expiresAt: { shape: "string", optional: true } } },
  LirraPhoneGrantAnswer: { fields: { grant: { shape: "string" }, purpose: { shape: "string" }, audience: { shape: "string" }, expiresAt: { shape: "string", optional: true }, expiresIn: { shape: "integer", optional: true } } },
  LocalAgentIntegrationView: { fields: { id: { shape: "string" }, profileId: { shape: "string" }, label: { shape: "string" }, permission: { shape: { oneOf: [{ literal: "read_only" }, { literal: "read_review_write" }] } }, createdAt: { shape: "string" }, updatedAt: { shape: "string" }, lastUsedAt: { shape: "string", optional: true }, revokedAt: { shape: "string", optional: true }, command: { shape: "string" }, codexCommand: { shape: "string" } } },
  AppearanceSessionUpdate: { fields: { preference: { shape: { oneOf: [{ literal: "light" }, { literal: "dark" }, { literal: "system" }] } }, persisted: { shape: "boolean" }, revision: { shape: "integer" } } },
  PerformanceSamplerStatus: { fields: { enabled: { shape: "boolean" }, mode: { shape: { oneOf: [{ literal: "interactive" }, { literal: "warmStart" }, "null"] } } } },
  UpdateOffer: { fields: { version: { shape: "string" }, currentVersion: { shape: "string" }, notes: { shape: { oneOf: ["string", "null"] } }, pubDate: { shape: { oneOf: ["string", "null"] } } } },
};

/** Every declared command's arguments (a command not typed yet takes any object). */
export interface CommandArguments {
  get_client_debug_settings: Readonly<Record<string, never>>;
  set_client_debug_enabled: { readonly enabled: boolean };
  bootstrap_workspace: Readonly<Record<string, never>>;
  get_document: { readonly documentId: string };
  open_document: { readonly documentId: string };
  search_workspace: { readonly query: string; readonly limit?: number | null | undefined };
  create_document: { readonly title: string; readonly notebookId?: string | null | undefined };
  rename_document: { readonly documentId: string; readonly title: string; readonly expectedTitle?: string | null | undefined };
  set_document_favorite: { readonly documentId: string; readonly favorite: boolean };
  archive_document: { readonly documentId: string };
  delete_document: { readonly documentId: string };
  restore_document: { readonly documentId: string };
  archive_documents: { readonly documentIds: readonly string[] };
  delete_documents: { readonly documentIds: readonly string[] };
  restore_documents: { readonly documentIds: readonly string[] };
  purge_documents: { readonly documentIds: readonly string[] };
  acknowledge_kept_copies: { readonly copyIds: readonly string[] };
  undo_change: { readonly documentId: string; readonly changeId: string };
  import_markdown: { readonly title: string; readonly markdown: string };
  import_pending_markdown_files: { readonly expectedWorkspaceId: string };
  list_dropped_files: Readonly<Record<string, never>>;
  read_dropped_file: { readonly uri: string };
  keep_unsaved_texts: { readonly blocks?: readonly KeptBlockText[] | undefined; readonly titles?: readonly KeptTitle[] | undefined; readonly notebooks?: readonly KeptNotebookName[] | undefined; readonly captures?: readonly KeptCapture[] | undefined };
  create_notebook: { readonly name: string };
  rename_notebook: { readonly notebookId: string; readonly name: string };
  delete_notebook: { readonly notebookId: string };
  move_documents_to_notebook: { readonly documentIds: readonly string[]; readonly notebookId?: string | null | undefined };
  update_block: { readonly documentId: string; readonly blockId: string; readonly content: string; readonly expectedHash: string };
  insert_block: { readonly documentId: string; readonly afterBlockId?: string | null | undefined; readonly expectedAfterHash?: string | null | undefined; readonly expectedRevision: number; readonly kind: string };
  split_block: { readonly documentId: string; readonly blockId: string; readonly beforeContent: string; readonly afterContent: string; readonly expectedHash: string; readonly expectedRevision: number };
  insert_mermaid_block: { readonly documentId: string; readonly afterBlockId: string; readonly expectedAfterHash: string; readonly expectedRevision: number };
  delete_block: { readonly documentId: string; readonly blockId: string; readonly expectedHash: string; readonly expectedRevision: number };
  cut_blocks: { readonly documentId: string; readonly selectedBlockIds: readonly string[]; readonly selectedExpectedHashes: readonly string[]; readonly beforeContent: string; readonly afterContent: string; readonly replacement: unknown; readonly expectedRevision: number };
  paste_markdown: { readonly documentId: string; readonly blockId: string; readonly beforeContent: string; readonly markdown: string; readonly afterContent: string; readonly expectedHash: string; readonly expectedRevision: number };
  merge_block_backward: { readonly documentId: string; readonly blockId: string; readonly previousBlockId: string; readonly currentContent: string; readonly expectedHash: string; readonly previousExpectedHash: string; readonly expectedRevision: number };
  move_block: { readonly documentId: string; readonly blockId: string; readonly expectedHash: string; readonly targetIndex: number; readonly expectedRevision: number };
  apply_editor_command: { readonly documentId: string; readonly selection: unknown; readonly editorCommand: unknown; readonly expectedRevision: number };
  set_todo_checked: { readonly documentId: string; readonly blockId: string; readonly content: string; readonly checked: boolean; readonly expectedHash: string; readonly expectedRevision: number };
  insert_document_image: { readonly documentId: string; readonly afterBlockId: string; readonly expectedAfterHash: string; readonly expectedRevision: number };
  read_document_image: { readonly documentId: string; readonly attachmentId: string };
  export_document: { readonly documentId: string; readonly expectedRevision: number; readonly format: string; readonly diagramAssets: readonly unknown[] };
  get_document_export_snapshot: { readonly operationId: string };
  get_document_share: { readonly documentId: string };
  publish_document_share: { readonly documentId: string; readonly expectedUserId: string };
  peek_quick_capture_update: Readonly<Record<string, never>>;
  list_unbound_source_files: Readonly<Record<string, never>>;
  list_workspace_knowledge_sources: Readonly<Record<string, never>>;
  list_document_source_files: { readonly documentId: string };
  get_source_locator: { readonly sourceFileId: string; readonly sourceChunkId?: string | null | undefined };
  create_source_file: Readonly<Record<string, unknown>>;
  parse_source_file: { readonly sourceFileId: string };
  promote_source_file: { readonly sourceFileId: string };
  delete_source_file: { readonly sourceFileId: string };
  remove_workspace_knowledge_source: { readonly sourceFileId: string };
  get_cloud_library_overview: Readonly<Record<string, never>>;
  queue_cloud_mirror_upload: { readonly sourceFileId: string; readonly tenantId: string };
  process_cloud_mirror_outbox: Readonly<Record<string, never>>;
  list_cloud_documents: { readonly tenantId: string };
  list_tasks: { readonly documentId?: string | undefined };
  get_task: { readonly taskId: string };
  list_external_agent_tasks: { readonly documentId?: string | undefined };
  get_external_agent_task: { readonly taskId: string };
  start_block_task: { readonly documentId: string; readonly selection: unknown; readonly instruction: string; readonly sourceFileIds: readonly string[]; readonly readMode?: string | undefined };
  start_conversation_task: { readonly documentId: string; readonly selection: unknown; readonly instruction: string; readonly sourceFileIds: readonly string[]; readonly readMode?: string | undefined };
  start_intent_task: { readonly documentId: string; readonly selection: unknown; readonly instruction: string; readonly sourceFileIds: readonly string[]; readonly readMode?: string | undefined };
  start_document_task: { readonly documentId: string; readonly instruction: string; readonly expectedRevision: number; readonly anchorBlockId: string; readonly expectedAnchorHash: string; readonly sourceFileIds: readonly string[]; readonly readMode?: string | undefined };
  continue_task: { readonly taskId: string; readonly instruction: string };
  retry_task: { readonly taskId: string };
  cancel_task: { readonly taskId: string };
  approve_agent_scope_request: { readonly taskId: string; readonly anchorBlockId?: string | null | undefined };
  answer_agent_scope_request: { readonly taskId: string };
  cancel_agent_scope_request: { readonly taskId: string };
  finish_conversation_task: { readonly taskId: string };
  reject_task_proposal: { readonly taskId: string; readonly proposalId: string };
  accept_task_proposal: { readonly taskId: string; readonly proposalId: string };
  create_answer_insert_task: { readonly conversationTaskId: string; readonly messageId: string; readonly documentId: string; readonly expectedRevision: number; readonly anchorBlockId: string; readonly expectedAnchorHash: string };
  create_task_result_document: { readonly taskId: string; readonly result: unknown };
  reject_external_agent_proposal: { readonly taskId: string; readonly proposalId: string };
  accept_external_agent_proposal: { readonly taskId: string; readonly proposalId: string };
  preflight_document_agent_task: { readonly documentId: string; readonly instruction: string; readonly preferredAnchorBlockId?: string | null | undefined; readonly sourceFileIds: readonly string[]; readonly retrievalPolicy: string; readonly coverageSchema?: unknown | undefined; readonly deliveryMode: string };
  preflight_failed_document_agent_task: { readonly taskId: string };
  start_document_agent_resource_task: Readonly<Record<string, unknown>>;
  resume_document_agent_task: { readonly taskId: string };
  start_workspace_task: { readonly instruction: string; readonly sourceDocumentIds: readonly string[]; readonly outputTitle?: string | null | undefined; readonly discovery?: unknown | undefined };
  discover_workspace_task_candidates: { readonly query: string };
  quick_capture_status: Readonly<Record<string, never>>;
  acknowledge_pending_markdown_files: { readonly batchId: string; readonly expectedWorkspaceId: string };
  delete_agent_session: { readonly taskId: string };
  provision_cloud_integration: Readonly<Record<string, never>>;
  open_quick_capture: Readonly<Record<string, never>>;
  focus_quick_capture: Readonly<Record<string, never>>;
  preload_quick_capture: Readonly<Record<string, never>>;
  quick_capture_renderer_ready: Readonly<Record<string, never>>;
  dismiss_quick_capture: { readonly preserveSession: boolean };
  ack_quick_capture_update: { readonly documentId: string; readonly documentRevision: number };
  save_quick_capture: { readonly captureId: string; readonly kind: string; readonly content: string; readonly capturedAt: string; readonly sourceApplication?: string | undefined };
  revoke_document_share: { readonly documentId: string; readonly expectedUserId: string };
  revoke_document_shares: { readonly documentIds: readonly string[]; readonly expectedUserId: string };
  plan_document_task: { readonly documentId: string; readonly instruction: string; readonly preferredAnchorBlockId?: string | null | undefined };
  get_account_session: Readonly<Record<string, never>>;
  refresh_account_session: Readonly<Record<string, never>>;
  persist_account_credentials: Readonly<Record<string, never>>;
  update_account_profile: { readonly displayName: string };
  select_account_organization: { readonly organizationId: string };
  logout_account: Readonly<Record<string, never>>;
  logout_all_accounts: Readonly<Record<string, never>>;
  retry_account_logout_cleanup: Readonly<Record<string, never>>;
  verify_account_login_code: { readonly flowId: string; readonly phone: string; readonly code: string };
  start_account_login: { readonly allowAccountSwitch: boolean };
  request_account_login_code: { readonly flowId: string; readonly phone: string };
  cancel_account_login: { readonly flowId: string };
  get_gateway_overview: Readonly<Record<string, never>>;
  get_byok_settings: Readonly<Record<string, never>>;
  validate_and_save_byok_settings: { readonly input: { readonly baseUrl: string; readonly model: string; readonly apiKey: string; readonly acknowledgeAutomaticFallback: boolean } };
  delete_byok_settings: Readonly<Record<string, never>>;
  get_lirra_import_status: Readonly<Record<string, never>>;
  set_lirra_import_enabled: { readonly enabled: boolean };
  link_lirra_import: { readonly grant: string };
  sync_lirra_import: Readonly<Record<string, never>>;
  revoke_lirra_import: Readonly<Record<string, never>>;
  request_lirra_phone_verification: Readonly<Record<string, never>>;
  verify_lirra_phone_verification: { readonly code: string };
  list_local_agent_integrations: Readonly<Record<string, never>>;
  create_local_agent_integration: { readonly label: string; readonly permission: "read_only" | "read_review_write" };
  revoke_local_agent_integration: { readonly integrationId: string };
  main_startup_shell_ready: Readonly<Record<string, never>>;
  sync_main_window_traffic_lights: { readonly zoomFactor: number };
  initialize_appearance_session_snapshot: { readonly snapshot: { readonly preference: string; readonly persisted: boolean } };
  set_appearance_session_snapshot: { readonly snapshot: { readonly preference: string; readonly persisted: boolean } };
  "plugin:window|set_theme": { readonly label: string; readonly value?: string | null | undefined };
  "plugin:window|destroy": { readonly label?: string | undefined };
  "plugin:window|start_dragging": { readonly label?: string | undefined };
  "plugin:window|internal_toggle_maximize": { readonly label?: string | undefined };
  "plugin:webview|set_webview_zoom": { readonly label?: string | undefined; readonly value: number };
  "plugin:webview|popup_context_menu": { readonly label?: string | undefined; readonly keys: readonly string[]; readonly closeAfter: boolean };
  "plugin:webview|give_context_menu_keys": { readonly label?: string | undefined; readonly keys: readonly string[] };
  "plugin:event|listen": { readonly label?: string | undefined; readonly event: string };
  "plugin:event|unlisten": { readonly label?: string | undefined; readonly event: string };
  record_renderer_diagnostic: { readonly eventCode: string; readonly faultFingerprint: string };
  take_last_crash_diagnostic: Readonly<Record<string, never>>;
  acknowledge_last_crash_diagnostic: { readonly diagnosticId: string };
  notify_diagnostics_network_available: Readonly<Record<string, never>>;
  performance_sampler_status: Readonly<Record<string, never>>;
  performance_sampler_ready: { readonly milestone: string };
  performance_sampler_record: { readonly metric: string; readonly durationMs: number };
  complete_pdf_export: { readonly operationId: string };
  "plugin:updater|check": Readonly<Record<string, never>>;
  "plugin:updater|download": Readonly<Record<string, never>>;
  "plugin:updater|download_and_install": Readonly<Record<string, never>>;
  "plugin:updater|install": Readonly<Record<string, never>>;
  "plugin:process|restart": Readonly<Record<string, never>>;
  "plugin:process|exit": { readonly code?: number | undefined };
  drive_document_agent_loop_v1: { readonly action: Readonly<Record<string, unknown>> };
}

/** Every declared command's answer, as decoded. */
export interface CommandAnswers {
  get_client_debug_settings: ClientDebugSettings;
  set_client_debug_enabled: ClientDebugSettings;
  bootstrap_workspace: BootstrapData;
  get_document: WorkspaceDocument;
  open_document: WorkspaceDocument;
  search_workspace: WorkspaceSearchResult[];
  create_document: WorkspaceDocument;
  rename_document: MutationResult;
  set_document_favorite: MutationResult;
  archive_document: MutationResult;
  delete_document: MutationResult;
  restore_document: MutationResult;
  archive_documents: BatchMutationResult;
  delete_documents: BatchMutationResult;
  restore_documents: BatchMutationResult;
  purge_documents: DocumentPurge[];
  acknowledge_kept_copies: null;
  undo_change: MutationResult;
  import_markdown: WorkspaceDocument;
  import_pending_markdown_files: PendingMarkdownOpenBatch | null;
  list_dropped_files: DroppedFileEntry[];
  read_dropped_file: DroppedMarkdownFile;
  keep_unsaved_texts: null;
  create_notebook: Notebook;
  rename_notebook: Notebook;
  delete_notebook: NotebookDeletion;
  move_documents_to_notebook: DocumentSummaries;
  update_block: MutationResult;
  insert_block: MutationResult;
  split_block: MutationResult;
  insert_mermaid_block: MutationResult;
  delete_block: MutationResult;
  cut_blocks: MutationResult;
  paste_markdown: MutationResult;
  merge_block_backward: MutationResult;
  move_block: MutationResult;
  apply_editor_command: MutationResult;
  set_todo_checked: MutationResult;
  insert_document_image: MutationResult | null;
  read_document_image: DocumentImageData;
  export_document: ExportResult;
  get_document_export_snapshot: PdfExportSnapshot;
  get_document_share: DocumentShareState | null;
  publish_document_share: DocumentShareState;
  peek_quick_capture_update: QuickCapturePendingUpdate | null;
  list_unbound_source_files: SourceFile[];
  list_workspace_knowledge_sources: SourceFile[];
  list_document_source_files: SourceFile[];
  get_source_locator: SourceLocator;
  create_source_file: SourceFile;
  parse_source_file: SourceFile;
  promote_source_file: SourceFile;
  delete_source_file: null;
  remove_workspace_knowledge_source: WorkspaceKnowledgeRemoval;
  get_cloud_library_overview: CloudOverview;
  queue_cloud_mirror_upload: CloudMirror;
  process_cloud_mirror_outbox: CloudMirror[];
  list_cloud_documents: CloudDocument[];
  list_tasks: AgentTaskDetail[];
  get_task: AgentTaskDetail;
  list_external_agent_tasks: AgentTaskDetail[];
  get_external_agent_task: AgentTaskDetail;
  start_block_task: AgentTaskDetail;
  start_conversation_task: AgentTaskDetail;
  start_intent_task: AgentTaskDetail;
  start_document_task: AgentTaskDetail;
  continue_task: AgentTaskDetail;
  retry_task: AgentTaskDetail;
  cancel_task: AgentTaskDetail;
  approve_agent_scope_request: AgentTaskDetail;
  answer_agent_scope_request: AgentTaskDetail;
  cancel_agent_scope_request: AgentTaskDetail;
  finish_conversation_task: AgentTaskDetail;
  reject_task_proposal: AgentTaskDetail;
  accept_task_proposal: TaskMutationResult;
  create_answer_insert_task: AgentTaskDetail;
  create_task_result_document: WorkspaceDocument;
  reject_external_agent_proposal: AgentTaskDetail;
  accept_external_agent_proposal: TaskMutationResult;
  preflight_document_agent_task: DocumentAgentPreflight;
  preflight_failed_document_agent_task: DocumentAgentPreflight;
  start_document_agent_resource_task: DocumentAgentLoopResult;
  resume_document_agent_task: DocumentAgentLoopResult;
  start_workspace_task: WorkspaceTaskStart;
  discover_workspace_task_candidates: WorkspaceSearchResult[];
  quick_capture_status: QuickCaptureStatus;
  acknowledge_pending_markdown_files: boolean;
  delete_agent_session: DeletedAgentSession;
  provision_cloud_integration: CloudProvision;
  open_quick_capture: null;
  focus_quick_capture: null;
  preload_quick_capture: null;
  quick_capture_renderer_ready: null;
  dismiss_quick_capture: null;
  ack_quick_capture_update: boolean;
  save_quick_capture: QuickCaptureSaveResult;
  revoke_document_share: null;
  revoke_document_shares: RevokedShares;
  plan_document_task: DocumentTaskPlan;
  get_account_session: AccountSessionAnswer;
  refresh_account_session: AccountSessionAnswer;
  persist_account_credentials: AccountSessionAnswer;
  update_account_profile: AccountSessionAnswer;
  select_account_organization: AccountSessionAnswer;
  logout_account: AccountSessionAnswer;
  logout_all_accounts: AccountSessionAnswer;
  retry_account_logout_cleanup: AccountSessionAnswer;
  verify_account_login_code: AccountSessionAnswer;
  start_account_login: AccountLoginStart;
  request_account_login_code: AccountLoginCodeChallenge;
  cancel_account_login: null;
  get_gateway_overview: GatewayOverviewAnswer;
  get_byok_settings: ByokSettingsAnswer;
  validate_and_save_byok_settings: ByokSettingsAnswer;
  delete_byok_settings: null;
  get_lirra_import_status: LirraImportStatusAnswer;
  set_lirra_import_enabled: LirraImportStatusAnswer;
  link_lirra_import: LirraLinkAnswer;
  sync_lirra_import: LirraSyncAnswer;
  revoke_lirra_import: LirraRevokeAnswer;
  request_lirra_phone_verification: LirraPhoneChallengeAnswer;
  verify_lirra_phone_verification: LirraPhoneGrantAnswer;
  list_local_agent_integrations: LocalAgentIntegrationView[];
  create_local_agent_integration: LocalAgentIntegrationView;
  revoke_local_agent_integration: null;
  main_startup_shell_ready: null;
  sync_main_window_traffic_lights: null;
  initialize_appearance_session_snapshot: AppearanceSessionUpdate | null;
  set_appearance_session_snapshot: null;
  "plugin:window|set_theme": null;
  "plugin:window|destroy": null;
  "plugin:window|start_dragging": null;
  "plugin:window|internal_toggle_maximize": null;
  "plugin:webview|set_webview_zoom": null;
  "plugin:webview|popup_context_menu": null;
  "plugin:webview|give_context_menu_keys": null;
  "plugin:event|listen": null;
  "plugin:event|unlisten": null;
  record_renderer_diagnostic: string;
  take_last_crash_diagnostic: string | null;
  acknowledge_last_crash_diagnostic: null;
  notify_diagnostics_network_available: null;
  performance_sampler_status: PerformanceSamplerStatus;
  performance_sampler_ready: null;
  performance_sampler_record: null;
  complete_pdf_export: null;
  "plugin:updater|check": UpdateOffer | null;
  "plugin:updater|download": null;
  "plugin:updater|download_and_install": null;
  "plugin:updater|install": null;
  "plugin:process|restart": null;
  "plugin:process|exit": null;
  drive_document_agent_loop_v1: DocumentAgentLoopResult;
}

export type CommandName = keyof CommandAnswers;

/** The shape every declared command's answer is decoded against. */
export const kCommandAnswerShapes: { readonly [N in CommandName]: Shape } = {
  get_client_debug_settings: { ref: "ClientDebugSettings" },
  set_client_debug_enabled: { ref: "ClientDebugSettings" },
  bootstrap_workspace: { ref: "BootstrapData" },
  get_document: { ref: "WorkspaceDocument" },
  open_document: { ref: "WorkspaceDocument" },
  search_workspace: { array: { ref: "WorkspaceSearchResult" } },
  create_document: { ref: "WorkspaceDocument" },
  rename_document: { ref: "MutationResult" },
  set_document_favorite: { ref: "MutationResult" },
  archive_document: { ref: "MutationResult" },
  delete_document: { ref: "MutationResult" },
  restore_document: { ref: "MutationResult" },
  archive_documents: { ref: "BatchMutationResult" },
  delete_documents: { ref: "BatchMutationResult" },
  restore_documents: { ref: "BatchMutationResult" },
  purge_documents: { array: { ref: "DocumentPurge" } },
  acknowledge_kept_copies: "null",
  undo_change: { ref: "MutationResult" },
  import_markdown: { ref: "WorkspaceDocument" },
  import_pending_markdown_files: { oneOf: [{ ref: "PendingMarkdownOpenBatch" }, "null"] },
  list_dropped_files: { array: { ref: "DroppedFileEntry" } },
  read_dropped_file: { ref: "DroppedMarkdownFile" },
  keep_unsaved_texts: "null",
  create_notebook: { ref: "Notebook" },
  rename_notebook: { ref: "Notebook" },
  delete_notebook: { ref: "NotebookDeletion" },
  move_documents_to_notebook: { ref: "DocumentSummaries" },
  update_block: { ref: "MutationResult" },
  insert_block: { ref: "MutationResult" },
  split_block: { ref: "MutationResult" },
  insert_mermaid_block: { ref: "MutationResult" },
  delete_block: { ref: "MutationResult" },
  cut_blocks: { ref: "MutationResult" },
  paste_markdown: { ref: "MutationResult" },
  merge_block_backward: { ref: "MutationResult" },
  move_block: { ref: "MutationResult" },
  apply_editor_command: { ref: "MutationResult" },
  set_todo_checked: { ref: "MutationResult" },
  insert_document_image: { oneOf: [{ ref: "MutationResult" }, "null"] },
  read_document_image: { ref: "DocumentImageData" },
  export_document: { ref: "ExportResult" },
  get_document_export_snapshot: { ref: "PdfExportSnapshot" },
  get_document_share: { oneOf: [{ ref: "DocumentShareState" }, "null"] },
  publish_document_share: { ref: "DocumentShareState" },
  peek_quick_capture_update: { oneOf: [{ ref: "QuickCapturePendingUpdate" }, "null"] },
  list_unbound_source_files: { array: { ref: "SourceFile" } },
  list_workspace_knowledge_sources: { array: { ref: "SourceFile" } },
  list_document_source_files: { array: { ref: "SourceFile" } },
  get_source_locator: { ref: "SourceLocator" },
  create_source_file: { ref: "SourceFile" },
  parse_source_file: { ref: "SourceFile" },
  promote_source_file: { ref: "SourceFile" },
  delete_source_file: "null",
  remove_workspace_knowledge_source: { ref: "WorkspaceKnowledgeRemoval" },
  get_cloud_library_overview: { ref: "CloudOverview" },
  queue_cloud_mirror_upload: { ref: "CloudMirror" },
  process_cloud_mirror_outbox: { array: { ref: "CloudMirror" } },
  list_cloud_documents: { array: { ref: "CloudDocument" } },
  list_tasks: { array: { ref: "AgentTaskDetail" } },
  get_task: { ref: "AgentTaskDetail" },
  list_external_agent_tasks: { array: { ref: "AgentTaskDetail" } },
  get_external_agent_task: { ref: "AgentTaskDetail" },
  start_block_task: { ref: "AgentTaskDetail" },
  start_conversation_task: { ref: "AgentTaskDetail" },
  start_intent_task: { ref: "AgentTaskDetail" },
  start_document_task: { ref: "AgentTaskDetail" },
  continue_task: { ref: "AgentTaskDetail" },
  retry_task: { ref: "AgentTaskDetail" },
  cancel_task: { ref: "AgentTaskDetail" },
  approve_agent_scope_request: { ref: "AgentTaskDetail" },
  answer_agent_scope_request: { ref: "AgentTaskDetail" },
  cancel_agent_scope_request: { ref: "AgentTaskDetail" },
  finish_conversation_task: { ref: "AgentTaskDetail" },
  reject_task_proposal: { ref: "AgentTaskDetail" },
  accept_task_proposal: { ref: "TaskMutationResult" },
  create_answer_insert_task: { ref: "AgentTaskDetail" },
  create_task_result_document: { ref: "WorkspaceDocument" },
  reject_external_agent_proposal: { ref: "AgentTaskDetail" },
  accept_external_agent_proposal: { ref: "TaskMutationResult" },
  preflight_document_agent_task: { ref: "DocumentAgentPreflight" },
  preflight_failed_document_agent_task: { ref: "DocumentAgentPreflight" },
  start_document_agent_resource_task: { ref: "DocumentAgentLoopResult" },
  resume_document_agent_task: { ref: "DocumentAgentLoopResult" },
  start_workspace_task: { ref: "WorkspaceTaskStart" },
  discover_workspace_task_candidates: { array: { ref: "WorkspaceSearchResult" } },
  quick_capture_status: { ref: "QuickCaptureStatus" },
  acknowledge_pending_markdown_files: "boolean",
  delete_agent_session: { ref: "DeletedAgentSession" },
  provision_cloud_integration: { ref: "CloudProvision" },
  open_quick_capture: "null",
  focus_quick_capture: "null",
  preload_quick_capture: "null",
  quick_capture_renderer_ready: "null",
  dismiss_quick_capture: "null",
  ack_quick_capture_update: "boolean",
  save_quick_capture: { ref: "QuickCaptureSaveResult" },
  revoke_document_share: "null",
  revoke_document_shares: { ref: "RevokedShares" },
  plan_document_task: { ref: "DocumentTaskPlan" },
  get_account_session: { ref: "AccountSessionAnswer" },
  refresh_account_session: { ref: "AccountSessionAnswer" },
  persist_account_credentials: { ref: "AccountSessionAnswer" },
  update_account_profile: { ref: "AccountSessionAnswer" },
  select_account_organization: { ref: "AccountSessionAnswer" },
  logout_account: { ref: "AccountSessionAnswer" },
  logout_all_accounts: { ref: "AccountSessionAnswer" },
  retry_account_logout_cleanup: { ref: "AccountSessionAnswer" },
  verify_account_login_code: { ref: "AccountSessionAnswer" },
  start_account_login: { ref: "AccountLoginStart" },
  request_account_login_code: { ref: "AccountLoginCodeChallenge" },
  cancel_account_login: "null",
  get_gateway_overview: { ref: "GatewayOverviewAnswer" },
  get_byok_settings: { ref: "ByokSettingsAnswer" },
  validate_and_save_byok_settings: { ref: "ByokSettingsAnswer" },
  delete_byok_settings: "null",
  get_lirra_import_status: { ref: "LirraImportStatusAnswer" },
  set_lirra_import_enabled: { ref: "LirraImportStatusAnswer" },
  link_lirra_import: { ref: "LirraLinkAnswer" },
  sync_lirra_import: { ref: "LirraSyncAnswer" },
  revoke_lirra_import: { ref: "LirraRevokeAnswer" },
  request_lirra_phone_verification: { ref: "LirraPhoneChallengeAnswer" },
  verify_lirra_phone_verification: { ref: "LirraPhoneGrantAnswer" },
  list_local_agent_integrations: { array: { ref: "LocalAgentIntegrationView" } },
  create_local_agent_integration: { ref: "LocalAgentIntegrationView" },
  revoke_local_agent_integration: "null",
  main_startup_shell_ready: "null",
  sync_main_window_traffic_lights: "null",
  initialize_appearance_session_snapshot: { oneOf: [{ ref: "AppearanceSessionUpdate" }, "null"] },
  set_appearance_session_snapshot: "null",
  "plugin:window|set_theme": "null",
  "plugin:window|destroy": "null",
  "plugin:window|start_dragging": "null",
  "plugin:window|internal_toggle_maximize": "null",
  "plugin:webview|set_webview_zoom": "null",
  "plugin:webview|popup_context_menu": "null",
  "plugin:webview|give_context_menu_keys": "null",
  "plugin:event|listen": "null",
  "plugin:event|unlisten": "null",
  record_renderer_diagnostic: "string",
  take_last_crash_diagnostic: { oneOf: ["string", "null"] },
  acknowledge_last_crash_diagnostic: "null",
  notify_diagnostics_network_available: "null",
  performance_sampler_status: { ref: "PerformanceSamplerStatus" },
  performance_sampler_ready: "null",
  performance_sampler_record: "null",
  complete_pdf_export: "null",
  "plugin:updater|check": { oneOf: [{ ref: "UpdateOffer" }, "null"] },
  "plugin:updater|download": "null",
  "plugin:updater|download_and_install": "null",
  "plugin:updater|install": "null",
  "plugin:process|restart": "null",
  "plugin:process|exit": "null",
  drive_document_agent_loop_v1: { ref: "DocumentAgentLoopResult" },
};
