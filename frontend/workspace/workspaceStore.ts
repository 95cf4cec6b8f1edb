// The main window's workspace state and every operation that changes it.
//
// One store per window. Its state lives in parts, small stores with their own
// change signal (the lists, the editing session, the account it follows, the
// activity, the export status, the shares); an operation tells the parts whose
// state it changed, and every part's change is this store's change too, so a
// component follows either one part (through a selector) or all of it. The
// getters read the parts' state for the callers that knew it as this store's.
// Everything runs on the page's event loop; order comes from promise chains
// (one per document) and tokens that tell a late answer whether it may still
// change the screen.

import { signedInUserId, type AccountSession } from "../account/accountSession";
import { commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import { workspaceCommandClient as client } from "../client/workspaceCommandClient";
import { listenEvent } from "../client/invoke";
import { kDocumentExportSnapshotReady } from "../client/events";
import { BlockStates } from "../editor/BlockEditor";
import type { UnsavedBlockText } from "../editor/blockStates";
import { reuseUnchangedBlocks } from "./blockReuse";
import { runExportHandshake } from "./exportHandshake";
import { ExportStatusStore, type ExportFormat, type ExportPhase } from "./exportStatus";
import { type DroppedFileLike, failedFilesMessage, importTitleOf, kMarkdownOnlyMessage, pickMarkdownFile } from "./markdownImport";
import { AccountFollowStore } from "./accountFollow";
import { DocumentListStore } from "./documentList";
import { WorkspaceActivityStore, type ActionNotice } from "./workspaceActivity";
import { EditorSessionStore } from "./editorSession";
import { ShareStateStore, type ShareHost } from "./shareState";
import { kKeptTitleText, StrandedTexts, type GoneAs } from "./strandedText";
import {
  byUpdatedAtDescending,
  summaryOf,
  type BatchMutationResult,
  type BootstrapData,
  type DocumentShareState,
  type DocumentSummary,
  type MutationResult,
  type Notebook,
  type PendingMarkdownOpenBatch,
  type QuickCapturePendingUpdate,
  type SaveState,
  type WorkspaceDocument,
} from "./types";
import { VersionedStore } from "../shared/versionedStore";

export const kUnsavedBeforeLifecycle = "文档仍有未保存内容，请先完成保存后再归档或删除。";
export const kCloseConfirmation = "仍有未保存或正在处理的本地内容，确定要关闭并放弃吗？";
export const kNewDocumentTitle = "未命名文档";
export const kExportFlushFailed = "文档正文保存失败，已停止导出。";
export const kExportUnsaved = "文档仍有未保存内容，已停止导出。";
/** From this many blocks a document's answer is shown a frame after it arrived. */
const kLongDocumentBlocks = 1000;

/** What the editor, the account layer and the window offer the store; all optional. */
export interface WorkspaceHooks {
  /** Blurs the focused element, which commits pending edits. */
  blurFocused?(): void;
  /** Flushes the editor's pending block edits; false when that failed. */
  flushPendingEdits?(): Promise<boolean>;
  /** Asks the editor to focus a block once it shows `revision` (the answer that named it). */
  requestFocus?(blockId: string, position: "start" | "end", revision?: number): void;
  /** Tells the editor which revision of the open document an answer of a change shows (null: none, a newer one is shown). */
  noteAnswer?(revision: number | null): void;
  /**
   * Resolves once no operation of the editor runs or waits (a replacement waiting for a save, a
   * split) and what was typed meanwhile has landed.
   */
  settleEditor?(): Promise<void>;
  /**
   * Holds the editor while an operation of the window on the open document runs (its undo): what
   * is typed meanwhile lands after it, where the caret was.
   */
  holdForWindow?(): { settle(): Promise<void>; end(revision: number | null): void };
  /** Asks the editor to bring a block into view and put the caret at its start. */
  revealBlock?(blockId: string): void;
  /**
   * Asks the editor for the caret at the start of the document's first block that takes typing (an
   * empty paragraph made first when it has none).
   */
  focusDocumentStart?(): void;
  /**
   * The window goes to another document while input typed into the one shown waits: the editor's
   * caret leaves where it waits, and what is typed from now on is not that document's.
   */
  releaseCaret?(): void;
  /** Makes a block's row in the editor at once (a long document makes its rows as needed); answers its element. */
  realizeRow?(blockId: string): HTMLElement | null;
  /** The text typed while an operation of the editor held it and not landed yet, as texts of their own. */
  heldTexts?(): UnsavedBlockText[];
  /** Waits one animation frame. */
  nextFrame?(): Promise<void>;
  /** Reloads the page (another profile became active). */
  reload?(): void;
  /** Opens the sign-in dialog in a context. */
  requestSignIn?(context: "login" | "reauthentication"): void;
  /**
   * Classifies a failed operation: a remote account failure refreshes the
   * session and answers "reauthenticate" or "offline"; anything else null.
   */
  classifyAccountFailure?(error: unknown): Promise<AccountFailureVerdict>;
  /** Whether a failure is a remote account failure (asked before classifying). */
  isAccountFailure?(error: unknown): boolean;
  /** The PNG assets of a document's Mermaid diagrams for a DOCX export. */
  buildDiagramAssets?(blocks: WorkspaceDocument["blocks"]): Promise<readonly unknown[]>;
}

export type { AccountSession };
export type AccountFailureVerdict = "reauthenticate" | "offline" | null;

export type { ActionNotice };

export type MutationOptions = {
  readonly focusPosition?: "start" | "end";
  readonly trackBusy?: boolean;
  readonly applyToCurrent?: boolean;
  /**
   * A change of the document's structure from the editor (a split, a merge, a conversion, a paste,
   * a replacement across blocks, the save before one): refused, it tells so whatever ran since,
   * and its message stays until the person closes it or another one takes its place.
   */
  readonly structural?: boolean;
  /**
   * A change of the document's place in the workspace (archive, move to the bin, restore): refused,
   * it is told in the banner and tried again by the person's next try; it saved no text of the
   * document, so its failure does not mark the document "保存失败".
   */
  readonly lifecycle?: boolean;
  /**
   * A save of the person's text (a block's draft, a text kept as a block of its own). It leaves the
   * message shown alone while its document is not the one shown, and its refusal then is told when
   * that document shows again, not over another.
   */
  readonly draft?: boolean;
  /**
   * A refusal this answers true for is not told here: the caller reads the document and tells what
   * it finds (a save refused because the document went elsewhere tells where the text went instead).
   */
  readonly holdRefusal?: (error: unknown) => boolean;
};

/** Whether a save's refusal may mean that its document went elsewhere (archived, in the bin, purged). */
export function mayBeGone(error: unknown): boolean {
  return hasCommandErrorCode(error, "INVALID_CHANGE") || hasCommandErrorCode(error, "NOT_FOUND");
}

function increment(map: Map<string, number>, id: string, by: number): number {
  const value = (map.get(id) ?? 0) + by;
  if (value <= 0) map.delete(id);
  else map.set(id, value);
  return Math.max(0, value);
}

function defaultFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });
}

const yieldOnce = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class WorkspaceStore extends VersionedStore {
  /** The lists the sidebar shows; their changes are this store's changes too. */
  readonly list = new DocumentListStore();
  /** The account as the guards see it; its changes are this store's changes too. */
  readonly account = new AccountFollowStore();

  /** The open document, the records, save states and drafts; their changes are this store's changes too. */
  readonly editing = new EditorSessionStore();
  /**
   * Every block's draft, saves and undo steps, for the window's life: the editor of each document
   * shown takes them, so what was not stored stays with its block when another document opens.
   */
  readonly blockStates = new BlockStates();
  /** Operations, busy documents, the error banner and the notice; their changes are this store's changes too. */
  readonly activity = new WorkspaceActivityStore();

  // Tokens that tell a late answer whether it may still change the screen.
  navigationToken = 0;
  /**
   * Counts the documents the person asked to see (a row, a result, a new or a dropped document), in
   * the order asked: a navigation that first waits for the input held in the document shown goes on
   * only if none was asked for after it, so the last one asked for wins whatever answers first.
   */
  private navigationRequests = 0;
  /** The token of the navigation whose document is being read or made, until it shows or fails. */
  private navigationUnderWay: number | null = null;
  operationToken = 0;
  refreshToken = 0;

  /** The export control's state; its changes are this store's changes too. */
  readonly exportStatus = new ExportStatusStore();
  /** The public shares as the window shows them, and their operations; their changes are this store's changes too. */
  readonly shares = new ShareStateStore(this.shareHost());

  private refreshChain: Promise<void> = Promise.resolve();
  private refreshRetry: ReturnType<typeof setTimeout> | null = null;
  private importChain: Promise<void> = Promise.resolve();
  private importCall: { workspaceId: string; answer: Promise<PendingMarkdownOpenBatch | null> } | null = null;
  private quickCaptureChain: Promise<void> = Promise.resolve();
  /** What a document's saves had to tell while another document was shown: told when it shows again. */
  private readonly heldMessages = new Map<string, string>();
  /** The texts of documents gone elsewhere, kept in copies of their own, and the store's copies told of. */
  private readonly stranded = new StrandedTexts(this, {
    show: (id, caret) => {
      this.caretRequest = caret ? { documentId: id, ...caret } : null;
      this.select(id);
    },
    forget: (id) => this.forgetDocument(id),
    holdMessage: (id, message) => this.heldMessages.set(id, message),
  });
  /** A block to show once its document is open and shown by the editor. */
  private reveal: { documentId: string; blockId: string } | null = null;
  /** The document the attached editor shows. */
  private editorDocumentId: string | null = null;
  /** The start-up data carried copies a pull made before this window opened (a restart), not told yet. */
  private startupCopies = false;
  /** Where the caret goes as the editor of a document shows (a draft copy taking the place of a gone document). */
  private caretRequest: { documentId: string; blockId: string; position: number } | null = null;

  constructor(readonly hooks: WorkspaceHooks = {}) {
    super();
    this.list.subscribe(() => this.changed());
    this.editing.subscribe(() => this.changed());
    this.account.subscribe(() => this.changed());
    this.activity.subscribe(() => this.changed());
    this.exportStatus.subscribe(() => this.changed());
    this.shares.subscribe(() => this.changed());
  }

  get documents(): DocumentSummary[] {
    return this.list.documents;
  }
  set documents(documents: DocumentSummary[]) {
    this.list.documents = documents;
  }

  get notebooks(): Notebook[] {
    return this.list.notebooks;
  }
  set notebooks(notebooks: Notebook[]) {
    this.list.notebooks = notebooks;
  }

  get lirraIds(): Set<string> {
    return this.list.lirraIds;
  }

  get unreadLirraIds(): Set<string> {
    return this.list.unreadLirraIds;
  }

  get workspaceId(): string | null {
    return this.list.workspaceId;
  }
  set workspaceId(id: string | null) {
    this.list.workspaceId = id;
  }

  get ready(): boolean {
    return this.list.ready;
  }
  set ready(ready: boolean) {
    this.list.ready = ready;
  }

  get openId(): string | null {
    return this.editing.openId;
  }
  set openId(id: string | null) {
    this.editing.openId = id;
  }

  get openDocument(): WorkspaceDocument | null {
    return this.editing.openDocument;
  }
  set openDocument(document: WorkspaceDocument | null) {
    this.editing.openDocument = document;
  }

  /** A document just created whose title field takes the focus, selected, when it shows. */
  get titleFocusRequest(): string | null {
    return this.editing.titleFocusRequest;
  }
  set titleFocusRequest(id: string | null) {
    this.editing.titleFocusRequest = id;
  }

  get knownRevisions(): Map<string, number> {
    return this.editing.knownRevisions;
  }

  get cache(): Map<string, WorkspaceDocument> {
    return this.editing.cache;
  }

  get undoIds(): Map<string, string> {
    return this.editing.undoIds;
  }

  get failedSaves(): Set<string> {
    return this.editing.failedSaves;
  }

  get inFlight(): Map<string, number> {
    return this.editing.inFlight;
  }

  get chains(): Map<string, Promise<void>> {
    return this.editing.chains;
  }

  get dirtyBlocks(): Map<string, Set<string>> {
    return this.editing.dirtyBlocks;
  }

  get titleDrafts(): Map<string, string> {
    return this.editing.titleDrafts;
  }

  get renamesInFlight(): Map<string, number> {
    return this.editing.renamesInFlight;
  }

  get session(): AccountSession | null {
    return this.account.session;
  }
  set session(session: AccountSession | null) {
    this.account.session = session;
  }

  /** Whether an account transition runs. */
  get accountChanging(): boolean {
    return this.account.changing;
  }
  set accountChanging(changing: boolean) {
    this.account.changing = changing;
  }

  get busy(): Set<string> {
    return this.activity.busy;
  }

  get pendingOperations(): number {
    return this.activity.pendingOperations;
  }
  set pendingOperations(count: number) {
    this.activity.pendingOperations = count;
  }

  get trackedBusy(): number {
    return this.activity.trackedBusy;
  }
  set trackedBusy(count: number) {
    this.activity.trackedBusy = count;
  }

  get batchBusy(): boolean {
    return this.activity.batchBusy;
  }
  set batchBusy(busy: boolean) {
    this.activity.batchBusy = busy;
  }

  get pendingSourceWork(): number {
    return this.activity.pendingSourceWork;
  }
  set pendingSourceWork(count: number) {
    this.activity.pendingSourceWork = count;
  }

  get errorBanner(): string | null {
    return this.activity.errorBanner;
  }
  set errorBanner(message: string | null) {
    this.activity.errorBanner = message;
    this.activity.refusalShown = false;
    this.activity.bannerDocument = null;
  }

  get notice(): ActionNotice | null {
    return this.activity.notice;
  }
  set notice(notice: ActionNotice | null) {
    this.activity.notice = notice;
  }

  /** The documents shared publicly. */
  get sharedIds(): readonly string[] {
    return this.shares.sharedIds;
  }

  /** The open document's share state as its control shows it. */
  get openShare(): DocumentShareState | null {
    return this.shares.openShare;
  }

  /** Whether a publish or a withdrawal runs. */
  get shareBusy(): boolean {
    return this.shares.busy;
  }

  get exportPhase(): ExportPhase {
    return this.exportStatus.phase;
  }

  /** The file name of the last saved export of the open document, for five seconds. */
  get exportNotice(): string | null {
    return this.exportStatus.notice;
  }

  // What the window tells the store: components call these rather than writing its fields.

  /** The account's session and transition flag, which the store's guards read. */
  followAccount(session: AccountSession | null, changing: boolean): void {
    this.account.follow(session, changing);
  }

  /** Source work started (a positive count) or ended (a negative one): an update or an account change waits for it. */
  addPendingSourceWork(by: number): void {
    this.activity.addPendingSourceWork(by);
  }

  /**
   * The editor of document `documentId`, which serves focus requests and flushes pending edits;
   * null when none is shown. A block waiting to be shown in that document goes to it now.
   */
  attachEditor(
    editor:
      | (Pick<Required<WorkspaceHooks>, "requestFocus" | "flushPendingEdits" | "revealBlock" | "realizeRow"> &
          Pick<WorkspaceHooks, "settleEditor" | "noteAnswer" | "holdForWindow" | "heldTexts" | "focusDocumentStart" | "releaseCaret">)
      | null,
    documentId: string | null = null,
  ): void {
    if (editor) {
      this.hooks.requestFocus = editor.requestFocus;
      this.hooks.flushPendingEdits = editor.flushPendingEdits;
      this.hooks.revealBlock = editor.revealBlock;
      this.hooks.realizeRow = editor.realizeRow;
      if (editor.settleEditor) this.hooks.settleEditor = editor.settleEditor;
      else delete this.hooks.settleEditor;
      if (editor.noteAnswer) this.hooks.noteAnswer = editor.noteAnswer;
      else delete this.hooks.noteAnswer;
      if (editor.holdForWindow) this.hooks.holdForWindow = editor.holdForWindow;
      else delete this.hooks.holdForWindow;
      if (editor.heldTexts) this.hooks.heldTexts = editor.heldTexts;
      else delete this.hooks.heldTexts;
      if (editor.focusDocumentStart) this.hooks.focusDocumentStart = editor.focusDocumentStart;
      else delete this.hooks.focusDocumentStart;
      if (editor.releaseCaret) this.hooks.releaseCaret = editor.releaseCaret;
      else delete this.hooks.releaseCaret;
      this.editorDocumentId = documentId;
      if (this.caretRequest?.documentId === documentId) this.caretRequest = null;
      this.deliverReveal();
    } else {
      delete this.hooks.requestFocus;
      delete this.hooks.flushPendingEdits;
      delete this.hooks.revealBlock;
      delete this.hooks.realizeRow;
      delete this.hooks.settleEditor;
      delete this.hooks.noteAnswer;
      delete this.hooks.holdForWindow;
      delete this.hooks.heldTexts;
      delete this.hooks.focusDocumentStart;
      delete this.hooks.releaseCaret;
      this.editorDocumentId = null;
    }
  }

  /**
   * Opens document `id` and, when `blockId` is given, shows that block with the caret at its start
   * once the document is shown (only if it is still the open one then): search hits, references
   * and citations that name a block all come this way.
   */
  async openDocumentAt(id: string, blockId?: string | null, markRead = true): Promise<void> {
    if (this.accountChanging) return;
    this.reveal = blockId ? { documentId: id, blockId } : null;
    await this.openWorkspaceDocument(id, markRead);
    this.deliverReveal();
  }

  /** Shows a block of the open document `id` and answers a frame later, once the editor has put the caret there. */
  async revealThenFrame(id: string, blockId: string): Promise<void> {
    await this.openDocumentAt(id, blockId, false);
    await this.frame();
  }

  /** Where the caret goes as the editor of document `id` first shows it, if asked. */
  caretOnShow(id: string): { blockId: string; position: number } | undefined {
    const request = this.caretRequest;
    return request?.documentId === id ? { blockId: request.blockId, position: request.position } : undefined;
  }

  /** Hands the waiting block to the editor once the editor shows its document. */
  private deliverReveal(): void {
    const reveal = this.reveal;
    if (!reveal) return;
    if (this.openId !== reveal.documentId) {
      this.reveal = null;
      return;
    }
    const document = this.openDocument;
    if (!document || document.id !== reveal.documentId || this.editorDocumentId !== reveal.documentId || !this.hooks.revealBlock) return;
    this.reveal = null;
    // A hit on a block deleted since it was indexed opens the document where it starts.
    if (document.blocks.some((block) => block.id === reveal.blockId)) this.hooks.revealBlock(reveal.blockId);
  }

  /**
   * The title of the open document `id` is done (Enter): typing goes on in the document, at the
   * start of its first block that takes typing; one without such a block gets an empty paragraph.
   */
  enterDocument(id: string): void {
    if (this.openId === id && this.editorDocumentId === id) this.hooks.focusDocumentStart?.();
  }

  /** Whether the title of document `id` asked for the focus; asking serves the request. */
  takeTitleFocusRequest(id: string): boolean {
    if (this.titleFocusRequest !== id) return false;
    this.titleFocusRequest = null;
    return true;
  }

  private frame(): Promise<void> {
    return (this.hooks.nextFrame ?? defaultFrame)();
  }

  showError(message: string | null): void {
    this.activity.showError(message);
  }

  /** Tells `message` about document `id`: at once while it is shown, else once it shows again. */
  tellAboutDocument(id: string, message: string): void {
    if (this.openId !== id) {
      this.heldMessages.set(id, message);
      return;
    }
    this.showError(message);
    this.activity.bannerDocument = id;
  }

  /** Document `id` shows: what its saves had to tell while it was not shown is told now. */
  private tellHeldMessage(id: string): void {
    const message = this.heldMessages.get(id);
    if (message === undefined) return;
    this.heldMessages.delete(id);
    this.showError(message);
  }

  // ---- Derived state.

  hasDrafts(id: string): boolean {
    return this.editing.hasDrafts(id);
  }

  /**
   * Whether something the person wrote in document `id` is not stored: a block's text, a title,
   * input held while an operation ran, a rename on its way. What refuses to archive, export or hand
   * the document to an agent: a change that failed without leaving any of these (a move refused on
   * a full disk) holds nothing back, though the save state still tells of it.
   */
  holdsUnsavedText(id: string): boolean {
    return this.hasDrafts(id) || (this.renamesInFlight.get(id) ?? 0) > 0;
  }

  saveState(id: string): SaveState {
    return this.editing.saveState(id);
  }

  summary(id: string): DocumentSummary | undefined {
    return this.list.summary(id);
  }

  /**
   * Whether closing the window would drop local work (files opened from the desktop and being
   * imported too, a notebook's name being typed, and the quick-capture panel's draft as last asked:
   * the panel ends with the window).
   */
  hasUnsavedWork(): boolean {
    return this.hasUnsavedWindowWork() || this.quickCaptureDraftOpen;
  }

  /** The window's own part of `hasUnsavedWork`. */
  private hasUnsavedWindowWork(): boolean {
    return (
      this.editing.hasAnyDrafts() ||
      this.pendingOperations > 0 ||
      this.pendingSourceWork > 0 ||
      this.inFlight.size > 0 ||
      this.importCall !== null ||
      this.notebookNameUnsaved()
    );
  }

  titleText(): string {
    return this.editing.titleText();
  }

  // ---- The operation wrapper and the revision guard.

  async runWorkspaceOperation<T>(
    operation: () => Promise<T>,
    onError?: (error: unknown) => boolean,
    options: { readonly structural?: boolean; readonly keepMessage?: boolean; readonly about?: string } = {},
  ): Promise<T | undefined> {
    const token = ++this.operationToken;
    this.pendingOperations += 1;
    // A refused change of the document's structure stays told while the keys typed behind it land:
    // they land at once and may start operations of their own. Once nothing is held, an operation
    // the person starts clears it like any other message.
    if (options.keepMessage !== true && (!this.activity.refusalShown || this.editing.heldInput.size === 0)) this.errorBanner = null;
    this.activity.changed();
    let verdict: AccountFailureVerdict = null;
    try {
      return await operation();
    } catch (error) {
      const handled = onError?.(error) === true;
      if (!handled) verdict = await this.classifyFailure(error);
      // A classified account failure is told by the session's banner or the sign-in dialog, not the error banner.
      // A refused save of the person's text is told on its document even when another operation began
      // meanwhile (a new document asked for while the save waited for the store): the text is not stored.
      const told = options.structural === true || options.about !== undefined || token === this.operationToken;
      if (!handled && verdict === null && told) {
        this.errorBanner = commandErrorMessage(error, kMainWindowFallback);
        this.activity.refusalShown = options.structural === true;
        this.activity.bannerDocument = options.about ?? null;
      }
      return undefined;
    } finally {
      this.pendingOperations -= 1;
      this.activity.changed();
      if (verdict === "reauthenticate") this.hooks.requestSignIn?.("reauthentication");
    }
  }

  /** Asks the account layer about a failure; only remote account failures are classified. */
  private async classifyFailure(error: unknown): Promise<AccountFailureVerdict> {
    if (!this.hooks.classifyAccountFailure || !this.hooks.isAccountFailure?.(error)) return null;
    return this.hooks.classifyAccountFailure(error);
  }

  /**
   * Local work that an account transition would drop: drafts, saves, renames, busy documents, failed
   * saves. (A quick-capture draft refuses the transition on the native side, in words of its own.)
   */
  hasLocalWorkForAccountChange(): boolean {
    return this.hasUnsavedWindowWork() || this.renamesInFlight.size > 0 || this.busy.size > 0 || this.failedSaves.size > 0;
  }

  acceptDocument(answer: WorkspaceDocument, makeCurrent: boolean): boolean {
    const known = this.knownRevisions.get(answer.id);
    if (known !== undefined && known > answer.revision) return false;
    this.knownRevisions.set(answer.id, answer.revision);
    // Unchanged blocks keep the objects the editor's rows already show.
    const document = reuseUnchangedBlocks(this.cache.get(answer.id), answer);
    this.cache.set(document.id, document);
    this.list.putSummary(summaryOf(document));
    if (makeCurrent) {
      this.openId = document.id;
      this.openDocument = document;
    } else if (this.openId === document.id && this.openDocument) {
      // The open document's record follows its cache only when made current.
    }
    this.editing.changed();
    return true;
  }

  async withDocumentBusy<T>(id: string, operation: () => Promise<T>): Promise<T | undefined> {
    if (this.busy.has(id)) return undefined;
    this.busy.add(id);
    this.activity.changed();
    try {
      return await operation();
    } finally {
      this.busy.delete(id);
      this.activity.changed();
    }
  }

  // ---- Bootstrap.

  applyBootstrap(data: BootstrapData): void {
    for (const summary of data.documents) {
      const known = this.knownRevisions.get(summary.id);
      if (known === undefined || known < summary.revision) this.knownRevisions.set(summary.id, summary.revision);
    }
    let active: WorkspaceDocument | null = data.activeDocument ?? null;
    if (active) {
      const cached = this.cache.get(active.id);
      if (cached && cached.revision > active.revision) active = cached;
      this.knownRevisions.set(active.id, Math.max(this.knownRevisions.get(active.id) ?? 0, active.revision));
      this.cache.set(active.id, active);
    }
    const summaries = new Map(data.documents.map((summary) => [summary.id, summary] as const));
    for (const [id, cached] of this.cache) {
      const listed = summaries.get(id);
      if (listed && listed.revision < cached.revision) summaries.set(id, summaryOf(cached));
    }
    this.list.documents = [...summaries.values()].sort(byUpdatedAtDescending);
    this.list.workspaceId = data.workspace.id;
    this.list.ready = true;
    this.list.followLists(data);
    this.shares.followSharedIds(data.sharedDocumentIds);
    this.openId = active?.id ?? null;
    this.openDocument = active;
    this.navigationToken += 1;
    this.editing.changed();
    this.startupCopies = data.keptCopies.length > 0;
  }

  // ---- Opening and creating.

  /**
   * A navigation begins whose document shows once it is read or made: the document shown stays
   * until then (never an empty page while the store is slow to answer, its write lock held by
   * another process). Answers the navigation's token.
   */
  private beginNavigation(id: string | null): number {
    if (this.reveal && this.reveal.documentId !== id) this.reveal = null;
    this.navigationUnderWay = ++this.navigationToken;
    return this.navigationUnderWay;
  }

  /**
   * Reads or makes the document a navigation shows. Its refusal is told even when another operation
   * began meanwhile (a save of the document left), unless the person went on to another document.
   */
  private async loadForNavigation(load: () => Promise<WorkspaceDocument>, token: number): Promise<WorkspaceDocument | undefined> {
    let refusal: { readonly error: unknown } | null = null;
    const answer = await this.runWorkspaceOperation(load, (error) => {
      refusal = { error };
      return true;
    });
    if (this.navigationUnderWay === token) this.navigationUnderWay = null;
    if (refusal !== null && token === this.navigationToken)
      this.showError(commandErrorMessage((refusal as { readonly error: unknown }).error, kMainWindowFallback));
    return answer;
  }

  /**
   * The document a navigation read or made: shown as the open one unless the person went on to
   * another meanwhile (then only kept); what its saves had to tell while it was not shown is told.
   */
  private showAnswered(answer: WorkspaceDocument, token: number): boolean {
    if (token !== this.navigationToken) {
      this.acceptDocument(answer, false);
      return false;
    }
    if (this.openId === answer.id) this.acceptDocument(answer, true);
    else {
      this.acceptDocument(answer, false);
      this.select(answer.id);
    }
    this.tellHeldMessage(answer.id);
    return true;
  }

  private select(id: string | null): void {
    // Another document drops a block waiting to be shown in the one before, and a caret asked for there.
    if (this.reveal && this.reveal.documentId !== id) this.reveal = null;
    if (this.caretRequest && this.caretRequest.documentId !== id) this.caretRequest = null;
    // What the banner tells of the text of another document is told when that document shows again.
    const about = this.activity.bannerDocument;
    if (about !== null && about !== id && this.errorBanner !== null) {
      this.heldMessages.set(about, this.errorBanner);
      this.showError(null);
    }
    if (id !== this.openId) this.saveLeftDrafts();
    this.openId = id;
    this.openDocument = id === null ? null : (this.cache.get(id) ?? null);
    this.navigationToken += 1;
    this.shares.forgetOpenShare();
    this.editing.changed();
  }

  /**
   * Opens a document that an answer just brought whole at its current revision (an import),
   * from what the page holds: reading it again would hold a second copy of what may be the
   * largest value the page ever has, and make the person wait for it.
   */
  private openAnsweredDocument(id: string): void {
    if (id !== this.openId) this.select(id);
    this.errorBanner = null;
    this.activity.changed();
  }

  /**
   * The open document is about to be left: every text of its blocks not stored yet (a save refused
   * earlier, a block still focused whose element goes without a blur) is saved against it, through
   * the blocks' own chains, without holding up the document the person goes to. A refused save
   * keeps the text as a draft of its block (the window keeps the blocks' state across documents),
   * the document stays "保存失败", and the text shows again when it opens again.
   */
  private saveLeftDrafts(): void {
    const id = this.openId;
    if (id === null || this.editorDocumentId !== id || (this.dirtyBlocks.get(id)?.size ?? 0) === 0) return;
    void this.hooks.flushPendingEdits?.();
  }

  /**
   * What the person typed while an operation of the open document's editor ran is theirs: before
   * the window shows another document (or changes the account) it waits until that input has
   * landed in its block and is saved, as leaving the block saves it, so that a click elsewhere
   * takes effect after it.
   */
  async letHeldInputLand(): Promise<void> {
    const id = this.openId;
    if (id !== null && this.editing.heldInput.has(id)) await this.hooks.flushPendingEdits?.();
  }

  /**
   * The person asked for another document while input typed into the one shown waits: it lands
   * first (`letHeldInputLand`), but what they type from now on is typed at the other document, as
   * it would be were that one shown at once, and goes nowhere in this one.
   */
  private leaveHeldInput(): void {
    const id = this.openId;
    if (id !== null && this.editorDocumentId === id && this.editing.heldInput.has(id)) this.hooks.releaseCaret?.();
  }

  /**
   * Before the open document `id` is archived, deleted, undone or handed to an agent: its editor
   * puts down what it holds (an operation on its way ends, what was typed meanwhile lands), then
   * its focused text is left, which saves it.
   */
  async leaveEditor(id: string, held?: { settle(): Promise<void> }): Promise<void> {
    if (this.openId !== id) return;
    if (held) await held.settle();
    else if (this.hooks.settleEditor) await this.hooks.settleEditor();
    this.hooks.blurFocused?.();
    await yieldOnce();
  }

  async openWorkspaceDocument(id: string, markRead = true): Promise<void> {
    if (this.accountChanging) return;
    const request = ++this.navigationRequests;
    if (id !== this.openId) {
      this.leaveHeldInput();
      await this.letHeldInputLand();
    }
    // Another document was asked for while the held input landed: that one is shown, not this.
    if (request !== this.navigationRequests) return;
    if (id === this.openId) {
      // Asked for after another whose document is still on its way: the one shown stays, and that
      // answer is only kept.
      if (this.navigationUnderWay === this.navigationToken) {
        this.navigationToken += 1;
        this.navigationUnderWay = null;
      }
      if (markRead && this.unreadLirraIds.has(id)) {
        const answer = await this.runWorkspaceOperation(() => client.openDocument(id));
        if (answer && this.acceptDocument(answer, this.openId === id)) this.list.markRead(id);
      }
      return;
    }
    const previous = this.openId;
    // A document the window holds shows at once, and again as it is read.
    const held = this.cache.has(id);
    if (held) this.select(id);
    const token = held ? this.navigationToken : this.beginNavigation(id);
    // Only a document marked unread is opened (which clears the mark, a write); any other is read,
    // which waits for no writer.
    const unread = markRead && this.unreadLirraIds.has(id);
    const answer = await this.loadForNavigation(() => (unread ? client.openDocument(id) : client.getDocument(id)), token);
    // A long document's answer took its frame to arrive; it is shown in the next, so that the
    // window paints between the two instead of freezing for both.
    if (answer && answer.blocks.length >= kLongDocumentBlocks) await this.frame();
    if (answer) {
      if (this.showAnswered(answer, token) && unread) this.list.markRead(id);
      return;
    }
    if (held && token === this.navigationToken) this.select(previous !== null && this.cache.has(previous) ? previous : null);
  }

  async createDocument(notebookId?: string): Promise<void> {
    if (this.accountChanging) return;
    const request = ++this.navigationRequests;
    this.leaveHeldInput();
    await this.letHeldInputLand();
    if (request !== this.navigationRequests) return;
    const token = this.beginNavigation(null);
    const answer = await this.loadForNavigation(() => client.createDocument(kNewDocumentTitle, notebookId), token);
    // The person names a new document first: its title takes the focus.
    if (answer && token === this.navigationToken) this.titleFocusRequest = answer.id;
    if (answer) this.showAnswered(answer, token);
  }

  // ---- The mutation chain.

  async runDocumentMutation(
    id: string,
    mutate: (document: WorkspaceDocument) => Promise<MutationResult | null> | undefined,
    options: MutationOptions = {},
  ): Promise<MutationResult | undefined> {
    if (this.accountChanging) return undefined;
    increment(this.inFlight, id, 1);
    if (options.trackBusy) {
      this.trackedBusy += 1;
      this.activity.changed();
    }
    this.editing.changed();
    let failed = false;
    let result: MutationResult | undefined;
    // A save of a document not shown (the one just left) is not told over the one shown.
    const aside = () => options.draft === true && this.openId !== id;
    const tellAside = (error: unknown) => {
      if (options.holdRefusal?.(error) === true) return true;
      if (!aside()) return false;
      this.tellAboutDocument(id, commandErrorMessage(error, kMainWindowFallback));
      return true;
    };
    const run = (this.chains.get(id) ?? Promise.resolve()).then(async () => {
      const outcome = await this.runWorkspaceOperation(
        async () => {
          let document = this.cache.get(id);
          if (!document) {
            document = await client.getDocument(id);
            this.acceptDocument(document, false);
          }
          const pending = mutate(this.cache.get(id) ?? document);
          return { answer: pending ? await pending : undefined };
        },
        tellAside,
        { structural: options.structural === true, keepMessage: aside(), ...(options.draft === true ? { about: id } : {}) },
      );
      if (!outcome) {
        failed = true;
        return;
      }
      const answer = outcome.answer;
      if (!answer) return;
      result = answer;
      const makeCurrent = (options.applyToCurrent ?? true) && this.openId === id;
      const accepted = this.acceptDocument(answer.document, makeCurrent);
      // The editor's operation waits for the answer to be shown before what was typed meanwhile lands.
      if (this.openId === id && this.editorDocumentId === id)
        this.hooks.noteAnswer?.(accepted && makeCurrent ? answer.document.revision : null);
      if (accepted) {
        this.setUndoId(id, answer.changeId);
        if (makeCurrent && options.focusPosition && answer.focusBlockId)
          this.hooks.requestFocus?.(answer.focusBlockId, options.focusPosition, answer.document.revision);
      }
    });
    const tail = run.catch(() => undefined);
    this.chains.set(id, tail);
    try {
      await run;
    } finally {
      if (this.chains.get(id) === tail) this.chains.delete(id);
      increment(this.inFlight, id, -1);
      if (!failed) this.failedSaves.delete(id);
      else if (!options.lifecycle) this.failedSaves.add(id);
      if (options.trackBusy) {
        this.trackedBusy -= 1;
        this.activity.changed();
      }
      this.editing.changed();
    }
    return failed ? undefined : result;
  }

  /** Waits until the document's mutation chain is empty (new links may be appended meanwhile). */
  async waitForChain(id: string): Promise<void> {
    for (let chain = this.chains.get(id); chain; chain = this.chains.get(id)) await chain;
  }

  /**
   * Whether document `id` may be archived or moved to the bin: its focused text is left and every
   * text of its blocks not stored yet is saved first. Refused only while something of it really is
   * unsaved (a block's draft, a title draft, a rename on its way): a change that failed without
   * leaving a draft (an archive refused on a full disk) holds nothing back, so the person's next
   * try runs.
   */
  async settleDocumentEdits(id: string): Promise<boolean> {
    await this.leaveEditor(id);
    if (this.openId === id && this.editorDocumentId === id && (this.dirtyBlocks.get(id)?.size ?? 0) > 0)
      await this.hooks.flushPendingEdits?.();
    await this.waitForChain(id);
    await this.frame();
    if (this.holdsUnsavedText(id)) {
      this.showError(kUnsavedBeforeLifecycle);
      return false;
    }
    return true;
  }

  // ---- Titles.

  setTitleDraft(id: string, text: string): void {
    const stored = this.cache.get(id);
    if (this.accountChanging || !stored || stored.status !== "active") return;
    const oneLine = text.replace(/\r\n|\r|\n/g, " ");
    if (oneLine === stored.title && (this.renamesInFlight.get(id) ?? 0) === 0) this.titleDrafts.delete(id);
    else {
      // The title it began from is the one shown when typing began.
      if (!this.titleDrafts.has(id) && (this.renamesInFlight.get(id) ?? 0) === 0) this.editing.titleBases.set(id, stored.title);
      this.titleDrafts.set(id, oneLine);
    }
    this.editing.changed();
  }

  async commitTitle(id: string): Promise<void> {
    const draft = this.titleDrafts.get(id);
    if (draft === undefined) return;
    const stored = this.cache.get(id);
    const trimmed = draft.trim();
    const renaming = (this.renamesInFlight.get(id) ?? 0) > 0;
    if (trimmed === "") {
      if (!renaming) this.titleDrafts.delete(id);
      this.editing.changed();
      return;
    }
    if (stored && trimmed === stored.title && !renaming) {
      this.titleDrafts.delete(id);
      this.editing.changed();
      return;
    }
    increment(this.renamesInFlight, id, 1);
    let refusal: unknown = null;
    const answer = await this.runDocumentMutation(
      id,
      (document) => (document.title === trimmed ? undefined : client.renameDocument(id, trimmed, this.editing.titleBases.get(id))),
      {
        holdRefusal: (error) => {
          if (!mayBeGone(error)) return false;
          refusal = error;
          return true;
        },
      },
    );
    // What is typed after it began from the title stored now.
    if (answer !== undefined) this.editing.titleBases.set(id, answer.document.title);
    else if (this.failedSaves.has(id) && this.titleDrafts.get(id) === draft) await this.reviewTitleRefusal(id, draft, refusal);
    else if (refusal !== null) this.tellAboutDocument(id, commandErrorMessage(refusal, kMainWindowFallback));
    const left = increment(this.renamesInFlight, id, -1);
    if (answer !== undefined || !this.failedSaves.has(id)) {
      if (this.titleDrafts.get(id) === draft) this.titleDrafts.delete(id);
    }
    if (left === 0) {
      const current = this.titleDrafts.get(id);
      if (current !== undefined && current.trim() === this.cache.get(id)?.title) this.titleDrafts.delete(id);
    }
    this.editing.changed();
  }

  /**
   * A rename of document `id` to `draft` was refused: the document is read as it is stored. Gone
   * (archived, in the bin, purged), its unsaved texts are kept in a copy of their own. Renamed
   * elsewhere since the draft began (another device, an agent), nothing is overwritten: the title
   * shows the other title and the person's is kept as a paragraph at the document's start, as a
   * paragraph's draft meets a paragraph changed elsewhere. Refused for another cause (a full disk,
   * a held lock), the draft stays for the next commit. `refusal`, when not told yet, is told unless
   * one of the first two explains it.
   */
  private async reviewTitleRefusal(id: string, draft: string, refusal: unknown): Promise<void> {
    const tellRefusal = () => {
      if (refusal !== null) this.tellAboutDocument(id, commandErrorMessage(refusal, kMainWindowFallback));
    };
    let stored: WorkspaceDocument;
    try {
      stored = await client.getDocument(id);
    } catch (error) {
      if (hasCommandErrorCode(error, "NOT_FOUND")) await this.keepStrandedText(id, "purged");
      else tellRefusal();
      return;
    }
    if (stored.status !== "active") {
      this.acceptDocument(stored, false);
      await this.keepStrandedText(id, stored.status);
      return;
    }
    const began = this.editing.titleBases.get(id);
    if (began === undefined || stored.title === began) {
      tellRefusal();
      return;
    }
    this.acceptDocument(stored, this.openId === id);
    this.editing.titleBases.set(id, stored.title);
    if (stored.title !== draft.trim() && !(await this.storeParagraphAtStart(id, draft.trim()))) return;
    if (this.titleDrafts.get(id) === draft) this.titleDrafts.delete(id);
    if (stored.title !== draft.trim()) this.tellAboutDocument(id, kKeptTitleText);
    this.editing.changed();
  }

  /** Stores `source` as a new paragraph at the start of document `id`; answers whether it is stored. */
  private async storeParagraphAtStart(id: string, source: string): Promise<boolean> {
    const made = await this.runDocumentMutation(id, (document) => client.insertBlock(id, null, null, document.revision, "paragraph"), {
      draft: true,
    });
    const block = made?.focusBlockId === undefined ? undefined : made.document.blocks.find((entry) => entry.id === made.focusBlockId);
    if (!block) return false;
    const saved = await this.runDocumentMutation(id, () => client.updateBlock(id, block.id, source, block.contentHash ?? ""), {
      draft: true,
    });
    return saved !== undefined;
  }

  // ---- Texts of a document that went.

  /** Document `id` went elsewhere while the window held text typed into it: the text goes to a copy of its own. */
  keepStrandedText(id: string, gone: GoneAs): Promise<void> {
    return this.stranded.keep(id, gone);
  }

  /** Keeps the unsaved texts of every document the list shows gone, before the window closes or the application ends. */
  keepStrandedTexts(): Promise<void> {
    return this.stranded.keepAll();
  }

  /** Whether the editor of document `id` holds input typed while one of its operations ran. */
  setHeldInput(id: string, held: boolean): void {
    if (held === this.editing.heldInput.has(id)) return;
    if (held) this.editing.heldInput.add(id);
    else this.editing.heldInput.delete(id);
    this.editing.changed();
  }

  setDirtyBlocks(id: string, blockIds: Iterable<string>): void {
    const set = new Set(blockIds);
    if (set.size === 0) this.dirtyBlocks.delete(id);
    else this.dirtyBlocks.set(id, set);
    this.editing.changed();
  }

  // ---- Lifecycle of documents.

  /** The document to open once `id` leaves: the active one now at its place, or the last. */
  private neighbourOf(id: string): string | null {
    const active = this.documents.filter((document) => document.status === "active" || document.id === id);
    const index = active.findIndex((document) => document.id === id);
    const rest = active.filter((document) => document.id !== id);
    if (rest.length === 0) return null;
    return (rest[Math.min(Math.max(index, 0), rest.length - 1)] ?? rest[rest.length - 1]!).id;
  }

  async leaveDocument(id: string, neighbour: string | null = this.neighbourOf(id)): Promise<void> {
    if (this.openId !== id) return;
    if (neighbour === null) {
      await this.letHeldInputLand();
      if (this.openId === id) this.select(null);
      return;
    }
    await this.openWorkspaceDocument(neighbour, false);
  }

  private async leaveAfterBatch(ids: ReadonlySet<string>): Promise<void> {
    if (this.openId === null || !ids.has(this.openId)) return;
    const next = this.documents.find((document) => document.status === "active" && !ids.has(document.id));
    if (next) await this.openWorkspaceDocument(next.id, false);
    else {
      await this.letHeldInputLand();
      if (this.openId !== null && ids.has(this.openId)) this.select(null);
    }
  }

  /** Everything kept of a document that is gone: its record, revision, undo, save state and drafts. */
  private forgetDocument(id: string): void {
    this.cache.delete(id);
    this.knownRevisions.delete(id);
    this.setUndoId(id, undefined);
    this.failedSaves.delete(id);
    this.titleDrafts.delete(id);
    this.editing.titleBases.delete(id);
    this.dirtyBlocks.delete(id);
    this.editing.heldInput.delete(id);
    this.heldMessages.delete(id);
  }

  private setNotice(notice: ActionNotice | null): void {
    this.activity.setNotice(notice);
  }

  async archiveDocument(id: string): Promise<boolean> {
    const done = await this.withDocumentBusy(id, async () => {
      if (!(await this.settleDocumentEdits(id))) return false;
      const answer = await this.runDocumentMutation(id, () => client.archiveDocument(id), { lifecycle: true });
      if (!answer) return false;
      this.setNotice({ documentId: id, title: answer.document.title, kind: "archived" });
      if (this.openId === id) {
        await this.frame();
        await this.leaveDocument(id);
      }
      return true;
    });
    return done === true;
  }

  async deleteDocument(id: string): Promise<boolean> {
    const done = await this.withDocumentBusy(id, async () => {
      if (!(await this.settleDocumentEdits(id))) return false;
      if (!(await this.shares.withdrawBeforeDeleting([id]))) return false;
      const neighbour = this.neighbourOf(id);
      const answer = await this.runDocumentMutation(id, () => client.deleteDocument(id), { lifecycle: true });
      if (!answer) return false;
      this.setNotice({ documentId: id, title: answer.document.title, kind: "deleted" });
      if (this.openId === id) {
        await this.frame();
        await this.leaveDocument(id, neighbour);
      }
      return true;
    });
    return done === true;
  }

  async restoreDocument(id: string, fromNotice = false): Promise<boolean> {
    const done = await this.withDocumentBusy(id, async () => {
      const token = this.navigationToken;
      const answer = await this.runDocumentMutation(id, () => client.restoreDocument(id), { applyToCurrent: false, lifecycle: true });
      if (!answer) return false;
      if (this.notice?.documentId === id) this.setNotice(null);
      if (!fromNotice && token === this.navigationToken) {
        this.acceptDocument(answer.document, true);
        this.navigationToken += 1;
      }
      return true;
    });
    return done === true;
  }

  dismissNotice(): void {
    this.setNotice(null);
  }

  // ---- Batches.

  private async runBatch(
    ids: readonly string[],
    guardBusy: boolean,
    failurePrefix: string,
    body: () => Promise<boolean>,
  ): Promise<boolean> {
    if (this.batchBusy || ids.length === 0) return false;
    if (guardBusy && ids.some((id) => this.busy.has(id))) return false;
    this.batchBusy = true;
    for (const id of ids) this.busy.add(id);
    this.errorBanner = null;
    this.activity.changed();
    try {
      return await body();
    } catch (error) {
      this.showError(failurePrefix + commandErrorMessage(error, kMainWindowFallback));
      return false;
    } finally {
      this.batchBusy = false;
      for (const id of ids) this.busy.delete(id);
      this.activity.changed();
    }
  }

  private async settleAll(ids: readonly string[]): Promise<boolean> {
    for (const id of ids) if (!(await this.settleDocumentEdits(id))) return false;
    return true;
  }

  private acceptBatch(answer: BatchMutationResult): void {
    for (const result of answer.results) this.acceptDocument(result.document, false);
  }

  archiveDocuments(ids: readonly string[]): Promise<boolean> {
    return this.runBatch(ids, true, "批量归档失败：", async () => {
      if (!(await this.settleAll(ids))) return false;
      this.acceptBatch(await client.archiveDocuments(ids));
      await this.leaveAfterBatch(new Set(ids));
      return true;
    });
  }

  deleteDocuments(ids: readonly string[]): Promise<boolean> {
    return this.runBatch(ids, true, "批量删除失败：", async () => {
      if (!(await this.settleAll(ids))) return false;
      if (!(await this.shares.withdrawBeforeDeleting(ids))) return false;
      this.acceptBatch(await client.deleteDocuments(ids));
      await this.leaveAfterBatch(new Set(ids));
      return true;
    });
  }

  restoreDocuments(ids: readonly string[]): Promise<boolean> {
    return this.runBatch(ids, false, "批量恢复失败：", async () => {
      this.acceptBatch(await client.restoreDocuments(ids));
      return true;
    });
  }

  purgeDocuments(ids: readonly string[]): Promise<boolean> {
    const trashed = ids.filter((id) => this.summary(id)?.status === "deleted");
    return this.runBatch(trashed, false, "永久删除失败：", async () => {
      // A share the service may still serve is withdrawn first, as for a move to the bin.
      if (!(await this.shares.withdrawBeforeDeleting(trashed))) return false;
      await client.purgeDocuments(trashed);
      const gone = new Set(trashed);
      this.list.documents = this.documents.filter((document) => !gone.has(document.id));
      this.list.changed();
      // A purged document can no longer be restored from the notice.
      if (this.notice && gone.has(this.notice.documentId)) this.notice = null;
      for (const id of trashed) this.forgetDocument(id);
      this.editing.changed();
      if (this.openId !== null && gone.has(this.openId)) await this.leaveAfterBatch(gone);
      return true;
    });
  }

  // ---- Notebooks.

  /** The name being typed in a notebook's rename field (null when none is being typed): unsaved like a title. */
  notebookNameDraft: { readonly notebookId: string; readonly name: string } | null = null;

  /** The name typed in `notebookId`'s rename field, or null once that field is done. */
  setNotebookNameDraft(notebookId: string, name: string | null): void {
    if (name !== null) this.notebookNameDraft = { notebookId, name };
    else if (this.notebookNameDraft?.notebookId === notebookId) this.notebookNameDraft = null;
  }

  /** The rename field's name, trimmed, when it is one its notebook could take and does not have yet. */
  private notebookNameToStore(): { readonly notebookId: string; readonly name: string } | null {
    const draft = this.notebookNameDraft;
    if (draft === null) return null;
    const name = draft.name.trim();
    const notebook = this.notebooks.find((entry) => entry.id === draft.notebookId);
    return notebook && name !== "" && name !== notebook.name ? { notebookId: draft.notebookId, name } : null;
  }

  private notebookNameUnsaved(): boolean {
    return this.notebookNameToStore() !== null;
  }

  /** Stores the name being typed in a rename field, as leaving the field does (the application ends). */
  async commitNotebookNameDraft(): Promise<void> {
    const draft = this.notebookNameToStore();
    if (draft === null) return;
    if (await this.renameNotebook(draft.notebookId, draft.name)) {
      if (this.notebookNameDraft?.notebookId === draft.notebookId) this.notebookNameDraft = null;
    }
  }

  async createNotebook(name: string): Promise<Notebook | undefined> {
    const notebook = await this.runWorkspaceOperation(() => client.createNotebook(name));
    if (notebook) {
      this.list.notebooks = [...this.notebooks, notebook];
      this.list.changed();
    }
    return notebook;
  }

  async renameNotebook(id: string, name: string): Promise<boolean> {
    const notebook = await this.runWorkspaceOperation(() => client.renameNotebook(id, name));
    if (!notebook) return false;
    this.list.notebooks = this.notebooks.map((entry) => (entry.id === id ? notebook : entry));
    this.list.changed();
    return true;
  }

  async deleteNotebook(id: string): Promise<boolean> {
    const outcome = await this.runWorkspaceOperation(() => client.deleteNotebook(id));
    if (outcome === undefined) return false;
    this.list.notebooks = this.notebooks.filter((notebook) => notebook.id !== id);
    const uncategorize = <T extends { notebookId?: string }>(record: T): T => {
      if (record.notebookId !== id) return record;
      const copy = { ...record };
      delete copy.notebookId;
      return copy;
    };
    this.list.documents = this.documents.map(uncategorize);
    for (const [documentId, document] of this.cache) this.cache.set(documentId, uncategorize(document));
    if (this.openDocument) this.openDocument = uncategorize(this.openDocument);
    this.list.changed();
    this.editing.changed();
    return true;
  }

  async moveDocumentsToNotebook(ids: readonly string[], notebookId: string | null): Promise<boolean> {
    const outcome = await this.runWorkspaceOperation(() => client.moveDocumentsToNotebook(ids, notebookId));
    if (!outcome) return false;
    const withNotebook = <T extends { notebookId?: string }>(record: T): T => {
      const copy = { ...record };
      if (notebookId === null) delete copy.notebookId;
      else copy.notebookId = notebookId;
      return copy;
    };
    for (const moved of outcome.documents ?? []) {
      const index = this.documents.findIndex((document) => document.id === moved.id);
      if (index >= 0) this.documents[index] = moved;
      const cached = this.cache.get(moved.id);
      if (cached) this.cache.set(moved.id, withNotebook(cached));
      if (this.openDocument?.id === moved.id) this.openDocument = withNotebook(this.openDocument);
    }
    this.documents.sort(byUpdatedAtDescending);
    this.list.changed();
    this.editing.changed();
    return true;
  }

  async setFavorite(id: string, favorite: boolean): Promise<void> {
    await this.withDocumentBusy(id, () => this.runDocumentMutation(id, () => client.setDocumentFavorite(id, favorite)));
  }

  // ---- Undo.

  async undo(id: string): Promise<void> {
    if (this.accountChanging) return;
    // What is typed while the undo runs is held by the editor and lands after it, where the caret was.
    const held = this.openId === id && this.editorDocumentId === id ? this.hooks.holdForWindow?.() : undefined;
    let shown: number | null = null;
    try {
      if (this.openId === id) {
        // What the editor still has on its way (a replacement waiting for a save, a split, what was
        // typed meanwhile, the text left by the blur) is the person's last change: it reaches the
        // chain before the change to undo is taken.
        await this.leaveEditor(id, held);
      }
      await this.waitForChain(id);
      const changeId = this.undoIds.get(id);
      if (changeId === undefined) return;
      let refused = false;
      const answer = await this.runWorkspaceOperation(
        () => client.undoChange(id, changeId),
        (error) => {
          refused = hasCommandErrorCode(error, "NOT_LATEST_CHANGE", "NOTHING_TO_UNDO");
          return refused;
        },
      );
      if (answer) {
        if (this.acceptDocument(answer.document, this.openId === id) && this.openId === id) shown = answer.document.revision;
        // One level: the button waits for the next change. A change stored while the undo was on
        // its way (a save answered meanwhile) stays the one to undo.
        if (this.undoIds.get(id) === changeId) this.setUndoId(id, undefined);
        this.editing.changed();
        return;
      }
      if (!refused) return;
      if (this.undoIds.get(id) === changeId) this.setUndoId(id, undefined);
      this.editing.changed();
      if (this.hasDrafts(id)) return;
      const fresh = await this.runWorkspaceOperation(() => client.getDocument(id));
      if (fresh && this.acceptDocument(fresh, this.openId === id) && this.openId === id) shown = fresh.revision;
    } finally {
      held?.end(shown);
    }
  }

  private setUndoId(id: string, changeId: string | undefined): void {
    this.editing.setUndoId(id, changeId);
  }

  canUndo(): boolean {
    const id = this.openId;
    return (
      id !== null && this.undoIds.has(id) && this.pendingOperations === 0 && !this.busy.has(id) && this.openDocument?.status === "active"
    );
  }

  // ---- Export.

  /**
   * Exports the open document: its pending edits are saved first, then
   * "export_document" runs through the snapshot handshake; the window is
   * blocked only until the native side has taken its snapshot.
   */
  async exportOpenDocument(format: ExportFormat): Promise<void> {
    const opened = this.openDocument;
    if (!opened || this.exportPhase !== "idle") return;
    const id = opened.id;
    this.errorBanner = null;
    // The window is blocked before the banner's readers hear of it.
    this.exportStatus.setPhase("blocking");
    this.exportStatus.showNotice(null);
    this.activity.changed();
    try {
      if (opened.status === "active") {
        await this.commitTitle(id);
        const flushed = this.hooks.flushPendingEdits ? await this.hooks.flushPendingEdits() : true;
        if (!flushed) {
          this.showError(kExportFlushFailed);
          return;
        }
      }
      await this.waitForChain(id);
      if (this.holdsUnsavedText(id)) {
        this.showError(kExportUnsaved);
        return;
      }
      const result = await this.runWorkspaceOperation(async () => {
        const document = this.cache.get(id) ?? (await client.getDocument(id));
        const assets = format === "docx" && this.hooks.buildDiagramAssets ? await this.hooks.buildDiagramAssets(document.blocks) : [];
        const { answer } = await runExportHandshake(
          { documentId: document.id, revision: document.revision },
          (listener) => listenEvent(kDocumentExportSnapshotReady, (event) => listener(event.payload)),
          () => client.exportDocument(document.id, document.revision, format, assets),
        );
        this.exportStatus.setPhase("running");
        return answer;
      });
      if (result && result.status === "saved" && typeof result.fileName === "string" && this.openId === id) {
        this.exportStatus.showNotice(result.fileName);
      }
    } finally {
      this.exportStatus.setPhase("idle");
    }
  }

  // ---- Refresh.

  /** Merges a refreshed list into the local one: a local summary of a higher revision wins. */
  static mergeSummaries(local: readonly DocumentSummary[], answered: readonly DocumentSummary[]): DocumentSummary[] {
    const localById = new Map(local.map((summary) => [summary.id, summary] as const));
    return answered
      .map((summary) => {
        const mine = localById.get(summary.id);
        return mine && mine.revision > summary.revision ? mine : summary;
      })
      .sort(byUpdatedAtDescending);
  }

  private busyForRefresh(): boolean {
    return this.pendingOperations > 0 || this.inFlight.size > 0 || this.busy.size > 0;
  }

  private scheduleRefresh(): void {
    if (this.refreshRetry !== null) return;
    this.refreshRetry = setTimeout(() => {
      this.refreshRetry = null;
      void this.refresh();
    }, 50);
  }

  /**
   * A background round changed the workspace: a refresh that also reads the open document's share
   * state again, since the round may have withdrawn, settled or recorded a share.
   */
  refreshAfterSyncRound(): Promise<void> {
    this.shares.wantRead();
    return this.refresh();
  }

  /**
   * The workspace shows: what a pull did before this window opened (a restart) is told by a refresh,
   * which waits for the start-up's own operations (they clear the banner as they begin).
   */
  tellStartupCopies(): void {
    if (!this.startupCopies) return;
    this.startupCopies = false;
    void this.refresh();
  }

  /** One refresh after the ones before it. */
  refresh(): Promise<void> {
    this.refreshChain = this.refreshChain.then(() => this.refreshOnce()).catch(() => undefined);
    return this.refreshChain;
  }

  private async refreshOnce(): Promise<void> {
    if (!this.ready) return;
    if (this.busyForRefresh()) {
      this.scheduleRefresh();
      return;
    }
    const operationToken = this.operationToken;
    const refreshToken = ++this.refreshToken;
    let data: BootstrapData;
    try {
      data = await client.bootstrap();
    } catch (error) {
      this.showError(commandErrorMessage(error, kMainWindowFallback));
      return;
    }
    if (data.workspace.id !== this.workspaceId) {
      this.hooks.reload?.();
      return;
    }
    if (operationToken !== this.operationToken || refreshToken !== this.refreshToken || this.busyForRefresh()) {
      this.scheduleRefresh();
      return;
    }
    for (const summary of data.documents) {
      if ((this.knownRevisions.get(summary.id) ?? -1) < summary.revision) this.knownRevisions.set(summary.id, summary.revision);
    }
    this.list.documents = WorkspaceStore.mergeSummaries(this.documents, data.documents);
    this.list.followLists(data);
    this.shares.followSharedIds(data.sharedDocumentIds);
    const syncCopies = await this.stranded.follow(data);
    const open = this.openId;
    // The store's copy of what it had stored and not synced shows in the place of a document that went while shown.
    const syncCopy = open === null ? undefined : syncCopies.get(open);
    if (open !== null && syncCopy !== undefined && this.summary(open) && !this.holdsUnsavedText(open)) {
      await this.openWorkspaceDocument(syncCopy, false);
    } else if (open !== null) {
      const listed = this.summary(open);
      if (!listed) {
        // Purged elsewhere. What it held unsaved went to a copy of its own just now; while that was
        // refused it stays shown, its text on the screen, until a later refresh stores it.
        if (this.holdsUnsavedText(open) || this.openId !== open || this.summary(open)) {
          this.editing.changed();
          return;
        }
        this.forgetDocument(open);
        if (syncCopy !== undefined) await this.openWorkspaceDocument(syncCopy, false);
        if (this.openId === open) {
          this.select(null);
          if (data.activeDocument) this.acceptDocument(data.activeDocument, true);
        }
      } else {
        const cached = this.cache.get(open);
        const clean = !this.hasDrafts(open) && !this.inFlight.has(open);
        if ((!cached || listed.revision > cached.revision) && clean) {
          try {
            const fresh = await client.getDocument(open);
            const stillClean = this.openId === open && !this.hasDrafts(open) && !this.inFlight.has(open);
            this.acceptDocument(fresh, stillClean);
          } catch (error) {
            this.showError(commandErrorMessage(error, kMainWindowFallback));
          }
        }
      }
    }
    this.editing.changed();
    await this.shares.followOpenShare();
  }

  // ---- Markdown import.

  async importDroppedFiles(files: readonly (DroppedFileLike & { text(): Promise<string> })[]): Promise<void> {
    if (this.accountChanging) return;
    const file = pickMarkdownFile(files);
    if (!file) {
      this.showError(kMarkdownOnlyMessage);
      return;
    }
    const request = ++this.navigationRequests;
    this.leaveHeldInput();
    await this.letHeldInputLand();
    if (request !== this.navigationRequests) return;
    const token = this.beginNavigation(null);
    const answer = await this.loadForNavigation(
      async () => await client.importMarkdown(importTitleOf(file.name), await file.text()),
      token,
    );
    if (answer) this.showAnswered(answer, token);
  }

  /** Runs the import loop of files opened from the operating system after the ones before it. */
  importPendingMarkdownFiles(): Promise<void> {
    this.importChain = this.importChain.then(() => this.importLoop()).catch(() => undefined);
    return this.importChain;
  }

  private pendingImport(workspaceId: string): Promise<PendingMarkdownOpenBatch | null> {
    if (this.importCall?.workspaceId === workspaceId) return this.importCall.answer;
    const answer = client.importPendingMarkdownFiles(workspaceId);
    const call = { workspaceId, answer };
    this.importCall = call;
    const clear = () => {
      if (this.importCall === call) this.importCall = null;
    };
    answer.then(clear, clear);
    return answer;
  }

  private async importLoop(): Promise<void> {
    if (this.accountChanging || this.workspaceId === null) return;
    const token = this.navigationToken;
    try {
      for (;;) {
        const workspaceId = this.workspaceId;
        if (workspaceId === null) return;
        const batch = await this.pendingImport(workspaceId);
        if (!batch || batch.workspaceId !== workspaceId || (batch.results ?? []).length === 0) return;
        if (batch.results.some((result) => result.document && result.document.workspaceId !== workspaceId))
          throw new Error("Markdown 文件打开结果不属于当前工作区，请重试。");
        let last: WorkspaceDocument | null = null;
        for (const result of batch.results) {
          if (!result.document) continue;
          this.acceptDocument(result.document, false);
          last = result.document;
        }
        // What was typed into the document shown lands there first, as before any other opens.
        if (last && token === this.navigationToken && last.id !== this.openId) await this.letHeldInputLand();
        if (last && token === this.navigationToken) this.openAnsweredDocument(last.id);
        // After the open, which clears the banner.
        const failures = failedFilesMessage(batch.results);
        if (failures !== null) this.showError(failures);
        const acknowledged = await client.acknowledgePendingMarkdownFiles(batch.batchId, workspaceId);
        if (acknowledged === false) throw new Error("Markdown 文件打开结果确认失败，请重试。");
      }
    } catch (error) {
      this.showError("Markdown 文件打开失败：" + commandErrorMessage(error, kMainWindowFallback));
    }
  }

  // ---- Shares.

  /** What the share operations need of the window. */
  private shareHost(): ShareHost {
    // Read when an operation runs, by then the store is whole.
    return {
      openId: () => this.openId,
      knownRevision: (id) => this.knownRevisions.get(id),
      documentStatus: (id) => this.cache.get(id)?.status,
      signedInUserId: () => signedInUserId(this.session),
      requestSignIn: (context) => this.hooks.requestSignIn?.(context),
      withDocumentBusy: (id, operation) => this.withDocumentBusy(id, operation),
      settleBeforePublish: async (id) => {
        await this.commitTitle(id);
        if (this.hooks.flushPendingEdits && !(await this.hooks.flushPendingEdits()))
          throw new Error("文档正文保存失败，已停止发布共享快照。");
        await this.waitForChain(id);
        if (this.hasDrafts(id)) throw new Error("文档仍有未保存内容，已停止发布共享快照。");
      },
      classifyFailure: (error) => this.classifyFailure(error),
      showError: (message) => this.showError(message),
      refresh: () => this.refresh(),
    };
  }

  // ---- What the window has not stored, as the application ends.

  /**
   * Every text the window shows and has not stored: the blocks' drafts and kept texts of every
   * document, the text typed while an operation held the editor, the titles and the notebook name
   * being typed.
   */
  unsavedTexts(): {
    blocks: UnsavedBlockText[];
    titles: { documentId: string; title: string; baseTitle?: string }[];
    notebooks: { notebookId: string; name: string }[];
  } {
    const titles: { documentId: string; title: string; baseTitle?: string }[] = [];
    for (const [documentId, draft] of this.titleDrafts) {
      const title = draft.trim();
      if (title === "" || title === this.cache.get(documentId)?.title) continue;
      // The title it was typed from: one given elsewhere meanwhile is not written over.
      const baseTitle = this.editing.titleBases.get(documentId);
      titles.push(baseTitle === undefined ? { documentId, title } : { documentId, title, baseTitle });
    }
    const notebook = this.notebookNameToStore();
    return {
      blocks: [...this.blockStates.unsavedTexts(), ...(this.hooks.heldTexts?.() ?? [])],
      titles,
      notebooks: notebook ? [notebook] : [],
    };
  }

  /**
   * Hands what the window has not stored to the native side, replacing what it handed before: it
   * strikes off each text the store takes and keeps the rest for the next start, should the
   * application end first (a save waiting for another process's write lock).
   */
  async keepUnsavedTexts(): Promise<void> {
    try {
      await client.keepUnsavedTexts(this.unsavedTexts());
    } catch {
      // Nothing more can be done for them: the saves go on as before.
    }
  }

  // ---- Quick-capture updates.

  /** Whether the quick-capture panel held a draft (its session open) when last asked. */
  quickCaptureDraftOpen = false;

  /** Asks whether the quick-capture panel holds a draft; an unanswered question keeps what was known. */
  async checkQuickCaptureDraft(): Promise<void> {
    try {
      const status = await client.quickCaptureStatus();
      this.quickCaptureDraftOpen = status.sessionActive;
    } catch {
      // Known before, or not known at all.
    }
  }

  /** One check after the ones before it. */
  checkQuickCaptureUpdate(): Promise<void> {
    this.quickCaptureChain = this.quickCaptureChain.then(() => this.quickCaptureCheck()).catch(() => undefined);
    return this.quickCaptureChain;
  }

  private async quickCaptureCheck(): Promise<void> {
    try {
      const update = await client.peekQuickCaptureUpdate();
      if (!update) return;
      const fetched = await client.getDocument(update.documentId);
      if (this.mergeQuickCaptureUpdate(update, fetched)) await client.ackQuickCaptureUpdate(update.documentId, update.documentRevision);
    } catch (error) {
      this.showError(commandErrorMessage(error, kMainWindowFallback));
    }
  }

  /** Applies a document written by the quick-capture window; false leaves the update pending. */
  mergeQuickCaptureUpdate(update: QuickCapturePendingUpdate, fetched: WorkspaceDocument): boolean {
    if (fetched.revision < update.documentRevision) return false;
    const id = fetched.id;
    const open = this.openId === id;
    const openAndClean = open && !this.hasDrafts(id) && !this.inFlight.has(id);
    const wasKnown = (this.knownRevisions.get(id) ?? -1) >= fetched.revision;
    if (!this.acceptDocument(fetched, openAndClean)) return true;
    if (fetched.revision === update.documentRevision) {
      this.setUndoId(id, update.latestUndoableChangeId ?? undefined);
    } else if (!wasKnown) {
      this.setUndoId(id, undefined);
    }
    if (openAndClean) this.failedSaves.delete(id);
    else if (open) this.setUndoId(id, undefined);
    this.editing.changed();
    return true;
  }
}
