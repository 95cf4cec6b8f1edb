// The source state of the main window: the composer's attachment rows, the
// workspace library and its panel, the open document's sources and the
// source locator. Every create, parse and promote of both entry points runs
// on one promise chain, so one file is processed at a time; removals,
// promotions and locator requests do not wait for it. Each started step
// counts in the workspace's pending source work, which holds back the close
// of the window. Late locator answers are dropped by a token.

import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { kMaxSourceFileBytes } from "../../client/sourceFileBody";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import {
  attachmentsFromUnbound,
  kFileTooLarge,
  kParseFailed,
  newClientId,
  upsertSource,
  validateLibraryFiles,
  validateTaskAttachments,
  type AttachmentStatus,
  type SourceAttachment,
  type SourceCitation,
  type SourceFile,
  type SourceLocator,
} from "./sourceRules";
import { VersionedStore } from "../../shared/versionedStore";
import type { CloudLibraryStore, CloudRemoval } from "./cloudLibrary";

/** A file as the picker or a drop gives it. */
export interface SourceInputFile {
  readonly name: string;
  readonly type: string;
  readonly size: number;
  readonly lastModified: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface LocatorTarget {
  readonly sourceFileId: string;
  readonly sourceChunkId?: string;
  readonly fallbackCitation?: SourceCitation;
  readonly fallbackTitle?: string;
  readonly origin?: "workspaceKnowledge";
}

/** What the library needs of the workspace around it. */
export interface SourceLibraryHost {
  /** Counts source work in flight (the close confirmation and client update read it). */
  addPendingSourceWork(by: number): void;
  showError(message: string | null): void;
  /** The overlays the library and the locator close. */
  closeSearch?(): void;
  closeTaskDrawer?(): void;
  closeWorkspaceAgent?(): void;
  nextFrame?(): Promise<void>;
}

const messageOf = (error: unknown) => commandErrorMessage(error, kMainWindowFallback);

export class SourceLibraryStore extends VersionedStore {
  attachments: SourceAttachment[] = [];
  library: SourceFile[] = [];
  /** Whether the library list has been answered once; until then it is no evidence that a source is gone. */
  libraryLoaded = false;
  libraryLoading = false;
  libraryError: string | null = null;
  libraryAdding = false;
  deletingId: string | null = null;
  libraryOpen = false;
  libraryToken = 0;

  locatorTarget: LocatorTarget | null = null;
  locator: SourceLocator | null = null;
  locatorLoading = false;
  reindexing = false;
  locatorError: string | null = null;
  locatorToken = 0;
  locatorReturnFocus: Element | null = null;

  documentSources: SourceFile[] = [];
  documentSourcesLoading = false;
  documentSourcesFor: string | null = null;

  /** The cloud library, when the window has one: its steps join the add and remove flows. */
  cloud: CloudLibraryStore | null = null;

  private chain: Promise<void> = Promise.resolve();
  private libraryListing: Promise<void> | null = null;

  constructor(private readonly host: SourceLibraryHost) {
    super();
  }

  /** The window's cloud library, whose steps join the add and remove flows. */
  attachCloud(cloud: CloudLibraryStore | null): void {
    this.cloud = cloud;
  }

  /** The composer's attachments are spent: a task started with them. */
  clearAttachments(): void {
    this.attachments = [];
    this.changed();
  }

  /** A failure of the library as a whole (the cloud library's, say); null clears it. */
  showLibraryError(message: string | null): void {
    this.libraryError = message;
    this.changed();
  }

  /** Appends a step to the one source chain; it counts as pending work while it runs. */
  private enqueue(step: () => Promise<void>): Promise<void> {
    const run = this.chain.then(async () => {
      this.host.addPendingSourceWork(1);
      try {
        await step();
      } finally {
        this.host.addPendingSourceWork(-1);
      }
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  private async tracked<T>(work: () => Promise<T>): Promise<T> {
    this.host.addPendingSourceWork(1);
    try {
      return await work();
    } finally {
      this.host.addPendingSourceWork(-1);
    }
  }

  // ---- Start-up.

  async start(): Promise<void> {
    try {
      const [unbound, library] = await Promise.all([client.listUnboundSourceFiles(), client.listWorkspaceKnowledgeSources()]);
      this.attachments = attachmentsFromUnbound(unbound);
      this.library = [...library];
      this.libraryLoaded = true;
    } catch (error) {
      this.host.showError(messageOf(error));
    }
    this.changed();
  }

  // ---- Creating one source from a file.

  private async createFrom(file: SourceInputFile): Promise<SourceFile> {
    if (file.size > kMaxSourceFileBytes) throw new Error(kFileTooLarge);
    const bytes = await file.arrayBuffer();
    const modified = file.lastModified > 0 ? file.lastModified : null;
    return await client.createSourceFile(file.name, file.type, bytes, modified);
  }

  // ---- Composer attachments.

  private updateRow(clientId: string, change: (row: SourceAttachment) => SourceAttachment): void {
    this.attachments = this.attachments.map((row) => (row.clientId === clientId ? change(row) : row));
    this.changed();
  }

  attachComposerFiles(files: readonly SourceInputFile[]): Promise<void> {
    const listedBytes = this.attachments.reduce((sum, row) => sum + row.byteSize, 0);
    const refusal = validateTaskAttachments(this.attachments.length, listedBytes, files);
    if (refusal) {
      this.host.showError(refusal);
      return Promise.resolve();
    }
    this.host.showError(null);
    const rows = files.map((file) => ({ clientId: newClientId(), fileName: file.name, byteSize: file.size, status: "uploading" as const }));
    this.attachments = [...this.attachments, ...rows];
    this.changed();
    let last = Promise.resolve();
    files.forEach((file, index) => {
      const clientId = rows[index]!.clientId;
      last = this.enqueue(async () => {
        let created: SourceFile | undefined;
        try {
          created = await this.createFrom(file);
          const source = created;
          this.updateRow(clientId, (row) => ({ ...row, source, status: source.parseStatus as AttachmentStatus }));
          this.updateRow(clientId, (row) => ({ ...row, status: "parsing" }));
          const parsed = await client.parseSourceFile(created.id);
          this.updateRow(clientId, (row) => {
            const next: SourceAttachment = {
              clientId: row.clientId,
              fileName: row.fileName,
              byteSize: row.byteSize,
              source: parsed,
              status: parsed.parseStatus,
            };
            return parsed.parseError === undefined ? next : { ...next, error: parsed.parseError };
          });
        } catch (error) {
          this.updateRow(clientId, (row) => ({ ...row, status: "failed", error: messageOf(error) }));
        }
      });
    });
    return last;
  }

  async removeAttachment(clientId: string): Promise<void> {
    const row = this.attachments.find((entry) => entry.clientId === clientId);
    if (!row) return;
    if (!row.source || row.source.lifecycle === "workspace-knowledge") {
      this.attachments = this.attachments.filter((entry) => entry.clientId !== clientId);
      this.changed();
      return;
    }
    const previous = row.status;
    this.updateRow(clientId, (entry) => {
      const { error: _dropped, ...rest } = entry;
      return { ...rest, status: "removing" };
    });
    try {
      await this.tracked(() => client.deleteSourceFile(row.source!.id));
      this.attachments = this.attachments.filter((entry) => entry.clientId !== clientId);
      this.changed();
    } catch (error) {
      this.updateRow(clientId, (entry) => ({ ...entry, status: previous, error: messageOf(error) }));
    }
  }

  async promoteAttachment(clientId: string): Promise<void> {
    const row = this.attachments.find((entry) => entry.clientId === clientId);
    if (!row?.source || row.source.parseStatus !== "ready" || row.source.lifecycle !== "temporary") return;
    try {
      const promoted = await this.tracked(() => client.promoteSourceFile(row.source!.id));
      this.updateRow(clientId, (entry) => ({ ...entry, source: promoted }));
      this.library = upsertSource(this.library, promoted);
      this.changed();
    } catch (error) {
      this.host.showError(messageOf(error));
    }
  }

  // ---- The library.

  /** Adds files to the library; with an organization each is then queued for a cloud mirror. */
  addLibraryFiles(files: readonly SourceInputFile[], organizationId: string | null = null): Promise<void> {
    if (this.libraryAdding || files.length === 0) return Promise.resolve();
    const refusal = validateLibraryFiles(files);
    if (refusal) {
      this.libraryError = refusal;
      this.changed();
      return Promise.resolve();
    }
    this.libraryAdding = true;
    this.libraryError = null;
    this.changed();
    return this.enqueue(async () => {
      const failures: string[] = [];
      const queueFailures: string[] = [];
      const cloud = organizationId !== null ? this.cloud : null;
      for (const file of files) {
        let created: SourceFile | undefined;
        try {
          created = await this.createFrom(file);
          const parsed = await client.parseSourceFile(created.id);
          created = parsed;
          if (parsed.parseStatus !== "ready") throw new Error(parsed.parseError || kParseFailed);
          const promoted = await client.promoteSourceFile(parsed.id);
          created = promoted;
          this.library = upsertSource(this.library, promoted);
          this.changed();
          if (cloud && organizationId !== null) {
            try {
              await cloud.queueUpload(promoted.id, organizationId);
            } catch (error) {
              queueFailures.push(`“${file.name}”：${messageOf(error)}`);
            }
          }
        } catch (error) {
          let suffix = "";
          if (created && created.lifecycle === "temporary") {
            try {
              await client.deleteSourceFile(created.id);
            } catch {
              suffix = "（临时副本清理失败）";
            }
          }
          failures.push(`“${file.name}”：${messageOf(error)}${suffix}`);
        }
      }
      if (failures.length > 0) {
        this.libraryError = failures.join("；");
      } else if (cloud) {
        if (queueFailures.length > 0) {
          this.libraryError = `资料已保存在 Plen；Cloud 镜像未全部排队：${queueFailures.join("；")}`;
          this.changed();
        }
        const note = await cloud.noteAfterAdding();
        if (note !== null) this.libraryError = note;
      }
    }).finally(() => {
      this.libraryAdding = false;
      this.changed();
    });
  }

  /** Answers whether the source left the library. */
  async removeLibrarySource(sourceFileId: string): Promise<boolean> {
    if (this.deletingId !== null) return false;
    this.deletingId = sourceFileId;
    this.libraryError = null;
    this.changed();
    try {
      const removal = await this.tracked(() => client.removeWorkspaceKnowledgeSource(sourceFileId));
      if (this.locatorTarget?.sourceFileId === sourceFileId && this.locatorTarget.origin === "workspaceKnowledge")
        this.closeSourceLocator(false);
      this.library = this.library.filter((source) => source.id !== sourceFileId);
      this.attachments = this.attachments.filter((row) => row.source?.id !== sourceFileId);
      this.documentSources = removal.retainedForTaskHistory
        ? this.documentSources.map((source) => (source.id === sourceFileId ? { ...source, lifecycle: "temporary" } : source))
        : this.documentSources.filter((source) => source.id !== sourceFileId);
      if (this.cloud && removal.cloudMirror) void this.cloudStepsAfterRemoval(this.cloud, removal);
      return true;
    } catch (error) {
      this.libraryError = messageOf(error);
      return false;
    } finally {
      this.deletingId = null;
      this.changed();
    }
  }

  private async cloudStepsAfterRemoval(cloud: CloudLibraryStore, removal: CloudRemoval): Promise<void> {
    const note = await cloud.noteAfterRemoval(removal, (message) => {
      this.libraryError = message;
      this.changed();
    });
    if (note !== null) {
      this.libraryError = note;
      this.changed();
    }
  }

  async toggleLibrary(): Promise<void> {
    if (this.libraryOpen) {
      this.closeLibrary(true);
      return;
    }
    this.host.closeTaskDrawer?.();
    this.host.closeSearch?.();
    this.host.closeWorkspaceAgent?.();
    this.libraryOpen = true;
    this.libraryLoading = true;
    this.libraryError = null;
    this.changed();
    void this.cloud?.libraryOpened();
    try {
      this.library = [...(await client.listWorkspaceKnowledgeSources())];
      this.libraryLoaded = true;
    } catch (error) {
      this.libraryError = messageOf(error);
    }
    this.libraryLoading = false;
    this.changed();
  }

  /**
   * Loads the library list once when no answer has arrived yet (the editor's
   * "@" targets need it); one request at a time. A failure goes to the banner.
   */
  ensureLibraryList(): Promise<void> {
    if (this.libraryLoaded) return Promise.resolve();
    if (this.libraryListing) return this.libraryListing;
    const listing = (async () => {
      try {
        const library = await client.listWorkspaceKnowledgeSources();
        // A list answered meanwhile (start-up, the panel) is as fresh and may hold later promotions.
        if (this.libraryLoaded) return;
        this.library = [...library];
        this.libraryLoaded = true;
      } catch (error) {
        this.host.showError(messageOf(error));
      } finally {
        this.libraryListing = null;
        this.changed();
      }
    })();
    this.libraryListing = listing;
    return listing;
  }

  closeLibrary(returnFocus: boolean): void {
    this.libraryToken += 1;
    this.cloud?.libraryClosed();
    this.libraryOpen = false;
    if (this.locatorTarget?.origin === "workspaceKnowledge") this.closeSourceLocator(false);
    this.changed();
    if (returnFocus) {
      void (this.host.nextFrame?.() ?? Promise.resolve()).then(() => {
        const trigger = document.getElementById("workspace-knowledge-trigger");
        if (trigger instanceof HTMLButtonElement && !trigger.disabled) trigger.focus();
      });
    }
  }

  // ---- The open document's sources.

  async loadDocumentSources(documentId: string | null): Promise<void> {
    this.documentSources = [];
    this.documentSourcesFor = documentId;
    this.documentSourcesLoading = documentId !== null;
    this.changed();
    if (documentId === null) return;
    try {
      const sources = await client.listDocumentSourceFiles(documentId);
      if (this.documentSourcesFor !== documentId) return;
      this.documentSources = [...sources];
    } catch (error) {
      if (this.documentSourcesFor === documentId) this.host.showError(messageOf(error));
    } finally {
      if (this.documentSourcesFor === documentId) {
        this.documentSourcesLoading = false;
        this.changed();
      }
    }
  }

  // ---- The locator.

  private replaceLibraryEntry(source: SourceFile): void {
    if (source.lifecycle === "workspace-knowledge" && this.library.some((entry) => entry.id === source.id))
      this.library = upsertSource(this.library, source);
  }

  async openSourceLocator(target: LocatorTarget): Promise<void> {
    const fromLibrary = target.origin === "workspaceKnowledge";
    // A locator opened over an open one (not from the library) keeps the first focus to return to.
    if (this.locatorTarget === null || fromLibrary)
      this.locatorReturnFocus = typeof document !== "undefined" ? document.activeElement : null;
    const token = ++this.locatorToken;
    this.host.closeSearch?.();
    if (!fromLibrary && this.libraryOpen) {
      this.libraryToken += 1;
      this.libraryOpen = false;
    }
    this.locatorTarget = target;
    this.locator = null;
    this.locatorError = null;
    this.reindexing = false;
    this.locatorLoading = true;
    this.changed();
    await this.loadLocator(token, target.sourceFileId, target.sourceChunkId);
  }

  /** Reads the locator of one chunk; only the request of `token` may show its answer. */
  private async loadLocator(token: number, sourceFileId: string, sourceChunkId: string | null | undefined): Promise<void> {
    try {
      const answer = await client.getSourceLocator(sourceFileId, sourceChunkId);
      if (token !== this.locatorToken) return;
      this.locator = answer;
      this.replaceLibraryEntry(answer.source);
    } catch (error) {
      if (token === this.locatorToken) this.locatorError = messageOf(error);
    } finally {
      if (token === this.locatorToken) {
        this.locatorLoading = false;
        this.changed();
      }
    }
  }

  /**
   * Shows another chunk of the source the locator shows (the reader pages
   * through its whole text); the locator keeps its origin and the focus it
   * returns to.
   */
  async pageSourceLocator(sourceChunkId: string): Promise<void> {
    const target = this.locatorTarget;
    const source = this.locator?.source;
    if (!target || !source || this.locatorLoading) return;
    const token = ++this.locatorToken;
    this.locatorTarget = { ...target, sourceFileId: source.id, sourceChunkId, fallbackCitation: undefined };
    this.locatorError = null;
    this.locatorLoading = true;
    this.changed();
    await this.loadLocator(token, source.id, sourceChunkId);
  }

  /**
   * Opens the locator for an editor reference to a source, when the source is
   * in the library; answers whether it did (a temporary source is never opened
   * from a reference).
   */
  openSourceReference(sourceFileId: string): boolean {
    const source = this.library.find((entry) => entry.id === sourceFileId);
    if (!source) return false;
    void this.openSourceLocator({ sourceFileId, fallbackTitle: source.fileName });
    return true;
  }

  async reindexSource(source: SourceFile): Promise<void> {
    if (this.reindexing) return;
    const token = ++this.locatorToken;
    this.reindexing = true;
    this.locatorError = null;
    this.changed();
    this.host.addPendingSourceWork(1);
    try {
      const parsed = await client.parseSourceFile(source.id);
      this.replaceLibraryEntry(parsed);
      const answer = await client.getSourceLocator(source.id);
      if (token !== this.locatorToken) return;
      this.locator = answer;
      if (this.locatorTarget) {
        const { sourceChunkId: _dropped, ...rest } = this.locatorTarget;
        this.locatorTarget = rest;
      }
    } catch (error) {
      if (token !== this.locatorToken) return;
      this.locatorError = messageOf(error);
      try {
        const current = await client.getSourceLocator(source.id);
        if (token === this.locatorToken) this.locator = current;
      } catch {
        // The error already shown stays.
      }
    } finally {
      this.host.addPendingSourceWork(-1);
      if (token === this.locatorToken) {
        this.reindexing = false;
        this.changed();
      }
    }
  }

  closeSourceLocator(returnFocus: boolean): void {
    const focus = this.locatorReturnFocus;
    this.locatorTarget = null;
    this.locator = null;
    this.locatorError = null;
    this.locatorLoading = false;
    this.reindexing = false;
    this.locatorReturnFocus = null;
    this.locatorToken += 1;
    this.changed();
    if (!returnFocus) return;
    const frame = this.host.nextFrame ?? (() => Promise.resolve());
    void frame()
      .then(() => frame())
      .then(() => {
        if (focus instanceof HTMLElement && focus.isConnected) focus.focus();
        else document.querySelector<HTMLElement>(".composer-instruction")?.focus();
      });
  }
}
